#include "config/values.h"

namespace zi::config {

base::Result<void> StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items.empty()) return base::Fail("empty list", base::ErrorKind::kInvalidArgument);
  items_ = std::move(items);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += items_[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int64_t> choices, std::string default_word)
    : choices_(std::move(choices)), current_(std::move(default_word)) {
  if (!choices_.contains(current_)) {
    throw base::Fault("Invalid StringChoose map default option [" + current_ + "]");
  }
}

base::Result<void> StringChoose::Set(std::string_view text) {
  auto it = choices_.find(std::string(text));
  if (it == choices_.end())
    return base::Fail("value not allowed", base::ErrorKind::kInvalidArgument);
  current_ = it->first;
  return {};
}

base::Result<void> TagDelimiters::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
      v_.clear();
      return {};
    case 1:
      v_ = std::string(text) + " ";
      return {};
    case 2:
    case 4:
      v_.assign(text);
      return {};
    default:
      return base::Fail("invalid number of delimiters", base::ErrorKind::kInvalidArgument);
  }
}

}  // namespace zi::config
