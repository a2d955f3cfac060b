#include "platform/dosnames.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <utility>

#include "platform/cp437.h"

namespace platform {

namespace {

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// The characters a DOS name may hold besides letters and digits. Bytes of 128 and above are
// refused: host names are UTF-8, and a short name must be plain ASCII to be typed back.
bool IsValidNameChar(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// Up to max valid characters of part, upper-cased; blanks and invalid characters are skipped.
std::string ValidChars(std::string_view part, size_t max) {
  std::string out;
  for (char c : part) {
    if (out.size() == max) break;
    if (IsValidNameChar(c)) out += AsciiUpper(c);
  }
  return out;
}

std::string WithThousands(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string RightAlign(const std::string& s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

std::string LeftAlign(const std::string& s, size_t width) {
  return s.size() >= width ? s.substr(0, width) : s + std::string(width - s.size(), ' ');
}

// Column layout of a long-listing file line; the reader of the listing finds the long name by
// its offset, so every field before it has a fixed width.
constexpr size_t kSizeWidth = 14;  // offsets 12-25, right-aligned

std::string SizeField(uint64_t size) {
  std::string s = WithThousands(size);
  if (s.size() > kSizeWidth) s = std::to_string(size);
  if (s.size() > kSizeWidth) s = std::string(kSizeWidth, '9');  // beyond any real file
  return RightAlign(s, kSizeWidth);
}

// "MM-DD-YY  hh:mmx" in local time, 16 characters; a time the host cannot convert shows as the
// DOS epoch.
std::string DateTimeField(int64_t mtime) {
  std::tm tm{};
  std::time_t t = static_cast<std::time_t>(mtime);
  int mon = 1, day = 1, year = 80, hour = 0, min = 0;
  if (localtime_r(&t, &tm)) {
    mon = tm.tm_mon + 1;
    day = tm.tm_mday;
    year = tm.tm_year % 100;
    if (year < 0) year += 100;
    hour = tm.tm_hour;
    min = tm.tm_min;
  }
  int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%02d  %2d:%02d%c", mon, day, year, hour12, min,
                hour < 12 ? 'a' : 'p');
  return buf;
}

}  // namespace

bool IsValid83(std::string_view name) {
  size_t dot = name.find('.');
  std::string_view base = name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8) return false;
  if (dot != std::string_view::npos && (ext.empty() || ext.size() > 3)) return false;
  auto valid = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), IsValidNameChar);
  };
  return valid(base) && valid(ext);  // a second dot is not a valid character
}

std::vector<DosEntry> AssignShortNames(std::vector<DosEntry> entries) {
  // Name order works on the names as stored on the host, not on their CP437 forms, which
  // may be alike for different names; it is the same on every host whatever its locale.
  std::stable_sort(entries.begin(), entries.end(), [](const DosEntry& a, const DosEntry& b) {
    return DosNameLess(a.longName, b.longName);
  });

  // Valid 8.3 names keep their own name first, so that an alias never takes it. On a
  // case-sensitive host two such names may differ only in case; the first in name order
  // keeps the name and the others get aliases.
  std::set<std::string> taken;
  std::vector<bool> needsAlias(entries.size(), true);
  for (size_t i = 0; i < entries.size(); ++i) {
    DosEntry& e = entries[i];
    if (!IsValid83(e.longName)) continue;
    std::string upper = UpperCase(e.longName);
    if (!taken.insert(upper).second) continue;
    size_t dot = upper.find('.');
    e.shortBase = upper.substr(0, dot);
    e.shortExt = dot == std::string::npos ? std::string() : upper.substr(dot + 1);
    needsAlias[i] = false;
  }

  // Aliases are numbered per six-character prefix in name order; a number whose alias (with
  // its extension) is already taken is skipped.
  std::map<std::string, int> nextNumber;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!needsAlias[i]) continue;
    DosEntry& e = entries[i];
    size_t lastDot = e.longName.rfind('.');
    std::string_view whole(e.longName);
    std::string_view base = whole.substr(0, lastDot);
    std::string_view ext =
        lastDot == std::string::npos ? std::string_view() : whole.substr(lastDot + 1);
    std::string prefix = ValidChars(base, 6);
    if (prefix.empty()) prefix = "FILE";  // e.g. ".hidden" or a name of blanks and symbols
    std::string shortExt = ValidChars(ext, 3);
    int& number = nextNumber.try_emplace(prefix, 1).first->second;
    for (;; ++number) {
      // "~" and the number; large numbers shorten the prefix so that the base stays within
      // eight characters. (Appended piece by piece: g++ 12 at -O3 warns of an overlap that
      // cannot happen when the pieces are joined with operator+.)
      const std::string digits = std::to_string(number);
      std::string shortBase;
      shortBase.reserve(8 + digits.size());
      shortBase.append(prefix, 0, std::min(prefix.size(), 7 - std::min<size_t>(7, digits.size())));
      shortBase.push_back('~');
      shortBase.append(digits);
      std::string full = shortBase;
      if (!shortExt.empty()) {
        full.push_back('.');
        full.append(shortExt);
      }
      if (taken.insert(full).second) {
        e.shortBase = std::move(shortBase);
        e.shortExt = shortExt;
        ++number;
        break;
      }
    }
  }
  return entries;
}

std::string FormatLongListing(const std::vector<DosEntry>& sortedEntries,
                              std::string_view dirLabel) {
  std::string out;
  out += " Volume in drive C has no label\n";
  out += " Directory of ";
  out += dirLabel;
  out += "\n\n";
  uint64_t total = 0;
  for (const DosEntry& e : sortedEntries) {
    std::string line = LeftAlign(e.shortBase, 8) + ' ' + LeftAlign(e.shortExt, 3);
    line += SizeField(e.size);
    line += ' ';
    line += DateTimeField(e.mtime);
    line = LeftAlign(line, kListingLongNameOffset);
    line += cp437::FromUtf8(e.longName);
    line += '\n';
    out += line;
    total += e.size;
  }
  out += ' ' + RightAlign(std::to_string(sortedEntries.size()), 8) + " file(s) " +
         RightAlign(WithThousands(total), 14) + " bytes\n";
  out += ' ' + RightAlign("0", 8) + " dir(s)\n";
  return out;
}

std::string FormatBareListing(const std::vector<DosEntry>& sortedEntries) {
  std::string out;
  for (const DosEntry& e : sortedEntries) {
    out += cp437::FromUtf8(e.longName);
    out += '\n';
  }
  return out;
}

}  // namespace platform
