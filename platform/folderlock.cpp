/*
 * Holds one descriptor on a directory for the object's lifetime and takes or drops a non-blocking
 * flock on it.
 */
#include "platform/folderlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

FolderLock::FolderLock(const std::string& folder) {
  fd_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

bool FolderLock::TryLock() {
  if (held_) return true;
  if (fd_ < 0) return false;
  int r;
  // A signal can interrupt flock, so EINTR is retried; another failure leaves held_ false.
  do r = flock(fd_, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  held_ = r == 0;
  return held_;
}

void FolderLock::Unlock() {
  if (!held_) return;
  flock(fd_, LOCK_UN);
  held_ = false;
}

}  // namespace platform
