#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_error.h"

namespace zi::config {
namespace {

using Json = nlohmann::ordered_json;

// Deeper nesting is refused rather than walked recursively.
constexpr int kMaxDepth = 256;

// False when the value nests deeper than kMaxDepth.
bool AppendText(const Json& v, std::string& out, int depth = 0) {
  if (depth > kMaxDepth) return false;
  switch (v.type()) {
    case Json::value_t::null:
      out += "<nil>";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += base::FormatFloat(v.get<double>());
      return true;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(' ');
        first = false;
        if (!AppendText(item, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      std::map<std::string, const Json*> sorted;
      for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : sorted) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        if (!AppendText(*item, out, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    default:
      out += "<nil>";
      return true;
  }
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Operators know the lower-case forms ("no such file or directory").
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

base::Result<std::vector<ConfigMember>> ParseConfigFile(std::string_view path,
                                                        std::string_view content) {
  Json doc;
  try {
    doc = Json::parse(content.begin(), content.end());
  } catch (const Json::exception& e) {
    return base::Fail(std::string(path) + ": " + base::JsonErrorText(e.what()),
                      base::ErrorKind::kInvalidArgument);
  }
  if (!doc.is_object()) {
    return base::Fail(std::string(path) + ": configuration is not a JSON object",
                      base::ErrorKind::kInvalidArgument);
  }
  std::vector<ConfigMember> members;
  members.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string text;
    if (!AppendText(it.value(), text)) {
      return base::Fail(std::string(path) + ": value of " + it.key() + " is nested too deeply",
                        base::ErrorKind::kInvalidArgument);
    }
    members.emplace_back(it.key(), std::move(text));
  }
  return members;
}

ConfigFileText ReadConfigFileText(const std::string& path) {
  ConfigFileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    out.status = ConfigFileText::Status::kOpenFailed;
    out.error = base::Error("open " + path + ": " + ErrnoText(err), base::ErrorKind::kIo, err);
    return out;
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      out.status = ConfigFileText::Status::kReadFailed;
      out.error = base::Error("read " + path + ": " + ErrnoText(err), base::ErrorKind::kIo, err);
      out.text.clear();
      break;
    }
    if (n == 0) break;
    out.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zi::config
