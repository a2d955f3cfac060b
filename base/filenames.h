// The rules of file names that every layer shares: patterns such as "*.mid" and the order in
// which names are listed, both without regard to the case of ASCII letters, as DOS takes them.
// Pure functions on names; the DOS file layer (platform/dosnames.h) and snt use them alike.
#pragma once

#include <string_view>

namespace filenames {

inline char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether two names are the same without regard to the case of ASCII letters.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

// Name order, as DOS lists names: without regard to the case of ASCII letters, and names that
// differ only in case in byte order, so that the order is total.
bool NameLess(std::string_view a, std::string_view b);

// "*.mid"-style matching with * and ?, without regard to case; a trailing ".*" also matches a
// name without an extension ("*.*" is every file).
bool MatchesPattern(std::string_view pattern, std::string_view name);

}  // namespace filenames
