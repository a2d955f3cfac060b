// The DOS file layer, rooted at a directory it is given. Names handed to it are DOS names in
// code page 437; host names are UTF-8. Every name is resolved the DOS way: to an existing file
// whose CP437 form (cp437::FromUtf8) matches it case-insensitively or whose short name (alias)
// matches; a new file takes the name as given, in UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/dosfile.h"

namespace platform {

enum class ListingLayout { kLong, kBare };

class DosDir {
 public:
  explicit DosDir(std::string root);
  // A folder that holds only files named by the program itself, as a private work folder
  // does: names are taken exactly as given, without looking for another spelling.
  static DosDir Private(std::string root) {
    DosDir d(std::move(root));
    d.exact_ = true;
    return d;
  }

  const std::string& root() const { return root_; }

  // Opens a file by DOS name with a DOS mode (see File::OpenHost).
  File Open(std::string_view name, const char* mode) const;
  // Reads a short file whole by DOS name (see ReadSmallFile); a name that cannot be resolved
  // is refused.
  SmallRead ReadSmall(std::string_view name, size_t limit, std::string& bytes) const;
  bool Delete(std::string_view name) const;
  // Renames, replacing an existing target.
  bool Rename(std::string_view from, std::string_view to) const;
  // Copies byte for byte, replacing an existing target.
  bool Copy(std::string_view from, std::string_view to) const;
  // Size in bytes, or -1 when there is no such file.
  long Size(std::string_view name) const;
  bool Exists(std::string_view name) const;
  // Writes the listing of the regular files matching pattern, sorted by name, to the text file
  // listingName (CR LF on disk). The listing file itself is not listed unless it matches.
  bool WriteListing(std::string_view pattern, std::string_view listingName,
                    ListingLayout layout) const;
  // The host path a DOS name resolves to: a name with a '/' (or "..") literally below the root;
  // else an existing file: the one whose name or CP437 form is exactly the name, else the first
  // in name order of those whose form matches without regard to case, else the one it is the
  // alias of; else root/name, converted to UTF-8.
  std::string Resolve(std::string_view name) const;

 private:
  std::string root_;
  bool exact_ = false;
};

}  // namespace platform
