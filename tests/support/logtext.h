// Log lines as tests compare them: the logger puts the process id into
// every line (" pid[N]"), which differs from run to run.
#pragma once

#include <string>
#include <vector>

namespace zi::testing {

// `text` without any " pid[N]" part.
inline std::string NoPid(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, " pid[") == 0) {
      size_t j = i + 5;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') j++;
      if (j > i + 5 && j < text.size() && text[j] == ']') {
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// Captured lines as tests compare them: without the process id and without
// the trailing line break.
inline std::vector<std::string> BareLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    std::string s = NoPid(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace zi::testing
