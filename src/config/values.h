// Option value types that read and write their own text: StringSlice,
// StringChoose, Version and TagDelimiters. Each is a plain value; the
// registry binds options to them through their Set/String members.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zi::config {

// A comma-separated list. Set drops empty items and does not trim; a text with
// no items is refused with "empty list". The text form joins with ",".
class StringSlice {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  base::Result<void> Set(std::string_view text);
  std::string String() const;

  const std::vector<std::string>& Items() const { return items_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const StringSlice&) const = default;

 private:
  std::vector<std::string> items_;
};

// One word of a fixed set, each word with an integer code. A word outside the
// set is refused with "value not allowed".
class StringChoose {
 public:
  // A default outside `choices` is a programming error: base::Fault
  // "Invalid StringChoose map default option [<word>]".
  StringChoose(std::map<std::string, int64_t> choices, std::string default_word);

  base::Result<void> Set(std::string_view text);
  std::string String() const { return current_; }
  // The current word's code.
  int64_t Int() const { return choices_.at(current_); }
  bool Is(std::string_view word) const { return current_ == word; }

 private:
  std::map<std::string, int64_t> choices_;
  std::string current_;
};

// A program version: any text, kept as is.
class Version {
 public:
  Version() = default;
  explicit Version(std::string v) : v_(std::move(v)) {}
  base::Result<void> Set(std::string_view text) {
    v_.assign(text);
    return {};
  }
  std::string String() const { return v_; }

 private:
  std::string v_;
};

// The syntax of query-comment tags: 0, 2 or 4 bytes. The first byte separates
// a tag's name from its value, the second separates tags. Set stores one byte
// x as x followed by a space, 0, 2 or 4 bytes unchanged, and refuses any other
// length with "invalid number of delimiters".
class TagDelimiters {
 public:
  TagDelimiters() = default;
  explicit TagDelimiters(std::string v) : v_(std::move(v)) {}
  base::Result<void> Set(std::string_view text);
  std::string String() const { return v_; }

 private:
  std::string v_;
};

}  // namespace zi::config
