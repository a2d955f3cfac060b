/*
 * Wraps filesystem calls so that their errors come back as return values, through the error_code
 * overloads.
 */
#include "platform/hostfs.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace platform {

namespace fs = std::filesystem;

std::string MakeScratchDirectory(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

bool RemoveTree(const std::string& path) {
  std::error_code ec;
  // A path that does not exist counts as removed.
  fs::remove_all(path, ec);
  return !ec;
}

bool CopyHostFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace platform
