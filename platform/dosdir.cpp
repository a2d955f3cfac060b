#include "platform/dosdir.h"

#include <chrono>
#include <climits>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cp437.h"
#include "platform/dosnames.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string Join(const std::string& root, std::string_view name) {
  std::string path = root;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool IsRegular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A name the user gave as a path is taken literally below the root: it reaches only what the
// user could open by that path anyway.
bool IsPathLike(std::string_view name) {
  return name.find('/') != std::string_view::npos || name == "..";
}

// The host name a DOS name takes when it names no existing file: DOS names are CP437, host
// names UTF-8, so a new file never gets a name of raw CP437 bytes that no listing would show
// as it was typed.
std::string NewHostName(std::string_view name) {
  return cp437::IsAscii(name) ? std::string(name) : cp437::ToUtf8(name);
}

// The regular files of root (symbolic links to regular files count; directories never do).
// Size and time are read only when asked, since resolving a name needs neither.
bool ScanRegularFiles(const std::string& root, bool withDetails, std::vector<DosEntry>& out) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code entryEc;
    if (!it->is_regular_file(entryEc)) continue;
    DosEntry e;
    e.longName = it->path().filename().string();
    if (withDetails) {
      uintmax_t size = it->file_size(entryEc);
      e.size = entryEc ? 0 : static_cast<uint64_t>(size);
      fs::file_time_type when = it->last_write_time(entryEc);
      if (!entryEc) {
        auto sys = std::chrono::file_clock::to_sys(when);
        e.mtime = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
      }
    }
    out.push_back(std::move(e));
  }
  return !ec;
}

// A name that cannot stand on one line of a listing is left out of it.
bool FitsOnListingLine(const std::string& name) {
  return name.find('\n') == std::string::npos && name.find('\r') == std::string::npos;
}

}  // namespace

DosDir::DosDir(std::string root) : root_(root.empty() ? std::string(".") : std::move(root)) {}

std::string DosDir::Resolve(std::string_view name) const {
  try {
    if (IsPathLike(name) || exact_) return Join(root_, name);
    // An ASCII name is its own CP437 form, so a host file of exactly that name is the best
    // match. A name with bytes from 0x80 up is CP437 and is never taken as host bytes.
    const bool ascii = cp437::IsAscii(name);
    if (ascii) {
      std::string asGiven = Join(root_, name);
      if (IsRegular(asGiven)) return asGiven;
    }

    // The host names whose CP437 form is the name, else those whose form matches it without
    // regard to case; of several, the first in name order (as listed).
    std::string exact, folded;
    bool exactFound = false, foldedFound = false;
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::string entryName = it->path().filename().string();
      std::string form = cp437::FromUtf8(entryName);
      const bool isExact = form == name;
      if (!isExact && !SameDosName(form, name)) continue;
      std::string& best = isExact ? exact : folded;
      bool& found = isExact ? exactFound : foldedFound;
      if (found && !DosNameLess(entryName, best)) continue;
      std::error_code entryEc;
      if (!it->is_regular_file(entryEc)) continue;
      best = std::move(entryName);
      found = true;
    }
    if (exactFound) return Join(root_, exact);
    if (foldedFound) return Join(root_, folded);

    // Every short name that is not an upper-cased long name (which the pass above would have
    // found) is an alias and holds a '~', so only such names need the aliases worked out.
    if (IsValid83(name) && name.find('~') != std::string_view::npos) {
      std::vector<DosEntry> entries;
      ScanRegularFiles(root_, false, entries);
      for (const DosEntry& e : AssignShortNames(std::move(entries)))
        if (SameDosName(e.ShortName(), name)) return Join(root_, e.longName);
    }
    return Join(root_, NewHostName(name));
  } catch (const std::exception&) {
    return std::string();  // opens nothing
  }
}

File DosDir::Open(std::string_view name, const char* mode) const {
  std::string path = Resolve(name);
  if (path.empty()) return File();
  return File::OpenHost(path, mode);
}

SmallRead DosDir::ReadSmall(std::string_view name, size_t limit, std::string& bytes) const {
  bytes.clear();
  std::string path = Resolve(name);
  if (path.empty()) return SmallRead::kRefused;
  return ReadSmallFile(path, limit, bytes);
}

bool DosDir::Delete(std::string_view name) const {
  try {
    std::string path = Resolve(name);
    std::error_code ec;
    if (path.empty() || fs::is_directory(fs::symlink_status(path, ec))) return false;
    return fs::remove(path, ec) && !ec;
  } catch (const std::exception&) {
    return false;
  }
}

bool DosDir::Rename(std::string_view from, std::string_view to) const {
  try {
    std::string source = Resolve(from);
    if (!IsRegular(source)) return false;
    std::string target = Resolve(to);
    if (target.empty()) return false;
    std::error_code ec;
    // A target that resolves to the source itself is a change of case (or nothing at all):
    // the file takes the new name as given, in UTF-8.
    if (!IsPathLike(to) && fs::equivalent(source, target, ec))
      target = Join(root_, NewHostName(to));
    fs::rename(source, target, ec);
    return !ec;
  } catch (const std::exception&) {
    return false;
  }
}

bool DosDir::Copy(std::string_view from, std::string_view to) const {
  try {
    std::string source = Resolve(from);
    if (!IsRegular(source)) return false;
    std::string target = Resolve(to);
    if (target.empty()) return false;
    std::error_code ec;
    if (fs::equivalent(source, target, ec)) return true;  // opening it for writing would empty it

    File in = File::OpenHost(source, "rb");
    if (!in.IsOpen()) return false;
    File out = File::OpenHost(target, "wb");
    if (!out.IsOpen()) return false;
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (size_t n; ok && (n = in.Read(buf.data(), buf.size())) > 0;)
      ok = out.Write(buf.data(), n) == n;
    ok = out.Close() && ok;
    // A half-written copy is worse than none.
    if (!ok) fs::remove(target, ec);
    return ok;
  } catch (const std::exception&) {
    return false;
  }
}

long DosDir::Size(std::string_view name) const {
  try {
    std::string path = Resolve(name);
    if (!IsRegular(path)) return -1;
    std::error_code ec;
    uintmax_t size = fs::file_size(path, ec);
    if (ec) return -1;
    return size > static_cast<uintmax_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(size);
  } catch (const std::exception&) {
    return -1;
  }
}

bool DosDir::Exists(std::string_view name) const {
  try {
    return IsRegular(Resolve(name));
  } catch (const std::exception&) {
    return false;
  }
}

bool DosDir::WriteListing(std::string_view pattern, std::string_view listingName,
                          ListingLayout layout) const {
  try {
    // The listing file is created before the directory is read, as an output redirection
    // would: it is part of the directory whose short names are worked out, so the aliases in
    // the listing are the ones Resolve finds afterwards.
    File out = Open(listingName, "wt+");
    if (!out.IsOpen()) return false;
    std::vector<DosEntry> all;
    bool scanned = ScanRegularFiles(root_, true, all);
    std::vector<DosEntry> shown;
    // The pattern is matched against the name as listed, so that "?" stands for one
    // character, as the user sees it, and not for one byte of its UTF-8 form.
    for (DosEntry& e : AssignShortNames(std::move(all)))
      if (MatchesPattern(pattern, cp437::FromUtf8(e.longName)) && FitsOnListingLine(e.longName))
        shown.push_back(std::move(e));

    std::string text;
    if (layout == ListingLayout::kLong) {
      std::error_code ec;
      fs::path label = fs::absolute(root_, ec);
      std::string dirLabel = ec ? root_ : label.lexically_normal().string();
      if (dirLabel.size() > 1 && dirLabel.back() == '/') dirLabel.pop_back();
      text = FormatLongListing(shown, dirLabel);
    } else {
      text = FormatBareListing(shown);
    }
    bool ok = out.Write(text);
    return out.Close() && ok && scanned;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace platform
