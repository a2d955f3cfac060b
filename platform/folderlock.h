// One conversion per folder at a time. Both programs keep their work files under fixed names
// in the folder they work in, so two of them there at once would mix up each other's files.
// Whoever uses the work files holds an exclusive advisory lock on the folder itself (flock on
// the directory); the lock ends with the process, however it ends.
#pragma once

#include <string>

namespace platform {

class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting. True when this object holds it now (also when it held it
  // already); false when another holder has it or the folder cannot be opened.
  bool TryLock();
  void Unlock();
  bool Held() const { return held_; }
  // The folder's descriptor, on which the lock is taken (-1 when the folder did not open).
  int Descriptor() const { return fd_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace platform
