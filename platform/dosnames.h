// DOS name rules as pure functions: pattern matching, 8.3 validity, short-name aliases and
// the two directory-listing layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/filenames.h"

namespace platform {

// DOS names compare without regard to the case of ASCII letters, list in the order of
// base/filenames.h and match its patterns.
using filenames::AsciiUpper;
using filenames::MatchesPattern;
inline bool SameDosName(std::string_view a, std::string_view b) {
  return filenames::SameName(a, b);
}
inline bool DosNameLess(std::string_view a, std::string_view b) {
  return filenames::NameLess(a, b);
}

// Whether name is a valid 8.3 DOS name as it stands: a base of 1 to 8 and an optional
// extension of 1 to 3 valid characters, at most one dot.
bool IsValid83(std::string_view name);

// One directory entry with its short name.
struct DosEntry {
  std::string longName;   // the name as stored on the host
  std::string shortBase;  // short name, base part, upper case (at most 8)
  std::string shortExt;   // short name, extension, upper case (at most 3)
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since the epoch, local time is used for the listing
  std::string ShortName() const {
    return shortExt.empty() ? shortBase : shortBase + "." + shortExt;
  }
};

// Gives every name its short name: a valid 8.3 name is its own, upper-cased; any other gets
// the first six valid characters of its base, upper-cased, "~" and a number, numbered in name
// order and skipping numbers whose alias is taken. Entries come back sorted in name order.
std::vector<DosEntry> AssignShortNames(std::vector<DosEntry> entries);

// Where a long-listing line holds the long name: from its 45th character (offset 44).
constexpr size_t kListingLongNameOffset = 44;

// The long layout: header and summary lines begin with a blank; a file line has the short
// base in columns 1-8, the extension in columns 10-12, then size, date and time, and the long
// name from column 45. Lines end with '\n' (the file layer writes CR LF). Both layouts show the
// long name in its code-page-437 form (cp437::FromUtf8), the form the file layer resolves.
std::string FormatLongListing(const std::vector<DosEntry>& sortedEntries,
                              std::string_view dirLabel);
// The bare layout: one long name a line.
std::string FormatBareListing(const std::vector<DosEntry>& sortedEntries);

}  // namespace platform
