// The DOS file layer, rooted at a directory it is given. Every name handed to it is resolved
// the DOS way: to an existing file whose name matches case-insensitively or whose short name
// (alias) matches; a new file takes the name as given.
#pragma once

#include <string>
#include <string_view>

#include "platform/dosfile.h"

namespace platform {

enum class ListingLayout { kLong, kBare };

class DosDir {
 public:
  explicit DosDir(std::string root);

  const std::string& root() const { return root_; }

  // Opens a file by DOS name with a DOS mode (see File::OpenHost).
  File Open(std::string_view name, const char* mode) const;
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
  // The host path a DOS name resolves to (an existing match, else root/name as given).
  std::string Resolve(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace platform
