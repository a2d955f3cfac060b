#include "lib/placefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

namespace placefile {

namespace {

// The longest name a folder entry takes (NAME_MAX on Linux).
constexpr size_t kLongestName = 255;
constexpr size_t kSuffix = 6;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path that opens a descriptor's file again, as a link's source.
std::string SelfPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// A number that another writer (a thread here, another process) is unlikely to choose at the
// same moment; a name that is taken all the same is chosen again.
unsigned long long Unique(const void* self, unsigned attempt) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t x = (static_cast<uint64_t>(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(self) ^
               (static_cast<uint64_t>(now.tv_sec) << 30) ^ static_cast<uint64_t>(now.tv_nsec) ^
               (static_cast<uint64_t>(attempt) * 0x9E3779B97F4A7C15u);
  // (the finish of splitmix64: every bit of x reaches every bit of the result)
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

}  // namespace

std::string TemporaryNameFor(const std::string& target, unsigned long long unique) {
  static constexpr char kDigits[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const size_t slash = target.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // "." NAME "." XXXXXX; a character of several bytes is kept whole or dropped.
  size_t keep = std::min(target.size() - start, kLongestName - 2 - kSuffix);
  while (keep > 0 && start + keep < target.size() &&
         (static_cast<unsigned char>(target[start + keep]) & 0xC0) == 0x80)
    --keep;
  std::string name = target.substr(0, start) + "." + target.substr(start, keep) + ".";
  for (size_t i = 0; i < kSuffix; ++i, unique /= 62) name += kDigits[unique % 62];
  return name;
}

void Temporaries::RemoveAllAndHold() noexcept {
  changing_.lock();
  std::lock_guard<std::mutex> hold(mutex_);
  for (const std::string& p : paths_) unlink(p.c_str());
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) close(fd_);
  DropTemporary();
}

bool PendingFile::Open(const std::string& target) noexcept {
  try {
    target_ = target;
#ifdef O_TMPFILE
    if (options_.unnamed) {
      fd_ = open(FolderOf(target).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      // (Linked later through /proc, which a chroot may lack: the named form then.)
      if (fd_ >= 0 && access(SelfPath(fd_).c_str(), F_OK) == 0) return true;
      if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
      } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return false;  // (a kernel or file system without such files says one of these)
      }
    }
#endif
    auto hold = Hold();
    return MakeTemporary(false);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

std::shared_lock<std::shared_mutex> PendingFile::Hold() const {
  if (options_.names == nullptr) return {};
  return std::shared_lock<std::shared_mutex>(options_.names->changing_);
}

void PendingFile::Note(const std::string& name) {
  if (options_.names == nullptr) return;
  std::lock_guard<std::mutex> hold(options_.names->mutex_);
  options_.names->paths_.insert(name);
}

void PendingFile::Forget(const std::string& name) {
  if (options_.names == nullptr) return;
  std::lock_guard<std::mutex> hold(options_.names->mutex_);
  options_.names->paths_.erase(name);
}

bool PendingFile::MakeTemporary(bool linkFile) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryNameFor(target_, Unique(this, attempt));
    Note(name);
    bool made;
    if (linkFile) {
      made =
          linkat(AT_FDCWD, SelfPath(fd_).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    } else {
      // Created as any file the user makes (the umask applies), never through a link.
      int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      made = fd >= 0;
      if (made) fd_ = fd;
    }
    if (made) {
      temp_ = std::move(name);
      return true;
    }
    const int error = errno;
    Forget(name);
    errno = error;
    if (error != EEXIST) return false;  // (a name another writer has: another one)
  }
  return false;
}

void PendingFile::DropTemporary() noexcept {
  if (temp_.empty()) return;
  const int error = errno;
  auto hold = Hold();
  unlink(temp_.c_str());
  Forget(temp_);
  temp_.clear();
  errno = error;
}

void PendingFile::KeepPermissions() const {
  struct stat st;
  if (lstat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 0777);
}

Placed PendingFile::PlaceUnnamed(bool replace) {
  // A new link refuses an existing name. Where none stands there, it alone puts the file in
  // place: one change to the folder, not two (a link and a rename), which matters where many
  // writers share a folder and take turns at its lock.
  if (linkat(AT_FDCWD, SelfPath(fd_).c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return Placed::kPlaced;
  if (errno != EEXIST) return Placed::kFailed;
  if (!replace) return Placed::kExists;
  // An older file is replaced at once: by a temporary link, renamed over it.
  KeepPermissions();
  auto hold = Hold();
  if (!MakeTemporary(true) || std::rename(temp_.c_str(), target_.c_str()) != 0)
    return Placed::kFailed;
  Forget(temp_);
  temp_.clear();
  return Placed::kPlaced;
}

Placed PendingFile::PlaceNamed(bool replace) {
  if (replace) KeepPermissions();
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return Placed::kFailed;  // (the writes it held failed)
  auto hold = Hold();
  bool placed = false;
  if (replace) {
    placed = std::rename(temp_.c_str(), target_.c_str()) == 0;
  } else {
    // The rename refuses an existing target; a file system without the flag is asked for a new
    // link, which refuses one as well.
#ifdef RENAME_NOREPLACE
    placed = renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0;
    if (!placed && errno != EINVAL && errno != ENOSYS)
      return errno == EEXIST ? Placed::kExists : Placed::kFailed;
#endif
    if (!placed) {
      if (link(temp_.c_str(), target_.c_str()) != 0)
        return errno == EEXIST ? Placed::kExists : Placed::kFailed;
      unlink(temp_.c_str());
      placed = true;
    }
  }
  if (!placed) return Placed::kFailed;
  Forget(temp_);
  temp_.clear();
  return Placed::kPlaced;
}

Placed PendingFile::Place(bool replace) noexcept {
  if (fd_ < 0) {
    errno = EBADF;
    return Placed::kFailed;
  }
  Placed placed = Placed::kFailed;
  try {
    placed = temp_.empty() ? PlaceUnnamed(replace) : PlaceNamed(replace);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  int error = errno;
  if (fd_ >= 0) {
    // Linked already: a local file system has nothing left to report here.
    if (close(fd_) != 0 && placed == Placed::kPlaced) {
      placed = Placed::kFailed;
      error = errno;
    }
    fd_ = -1;
  }
  if (placed != Placed::kPlaced) DropTemporary();
  errno = error;
  return placed;
}

}  // namespace placefile
