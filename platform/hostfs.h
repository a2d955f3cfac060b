// Host file helpers for the batch tools and tests (never used by the programs themselves).
#pragma once

#include <string>

namespace platform {

// Creates a new empty directory below the system's temporary directory; "" on failure.
std::string MakeScratchDirectory(const std::string& prefix);
// Removes a directory tree; false on failure.
bool RemoveTree(const std::string& path);
// Copies a host file byte for byte, replacing the target.
bool CopyHostFile(const std::string& from, const std::string& to);

}  // namespace platform
