#include "platform/interrupt.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::interrupt {

namespace {

struct WorkFileList {
  int lockFd;
  int count;
  char paths[kMaxWorkFiles][kMaxPathLength];
};
// Read by signal handlers, so it cannot live in an object the program hands around.
WorkFileList gList{-1, 0, {}};

// The signals whose handlers read the list.
constexpr int kReaders[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kReaders) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

void SetFolderLock(int fd) {
  SignalsBlocked blocked;
  gList.lockFd = fd;
}

void SetWorkFiles(const std::vector<std::string>& paths) {
  SignalsBlocked blocked;
  gList.count = 0;
  for (const std::string& p : paths) {
    if (gList.count == kMaxWorkFiles) break;
    if (p.empty() || p.size() >= static_cast<size_t>(kMaxPathLength)) continue;
    std::memcpy(gList.paths[gList.count], p.c_str(), p.size() + 1);
    ++gList.count;
  }
}

std::vector<std::string> WorkFiles() {
  SignalsBlocked blocked;
  std::vector<std::string> out;
  for (int i = 0; i < gList.count; ++i) out.emplace_back(gList.paths[i]);
  return out;
}

void DeleteWorkFiles() {
  int saved = errno;
  if (gList.lockFd >= 0) {
    // Succeeds at once when this process holds the lock already.
    if (flock(gList.lockFd, LOCK_EX | LOCK_NB) != 0) {
      errno = saved;
      return;
    }
  }
  for (int i = 0; i < gList.count; ++i) unlink(gList.paths[i]);
  errno = saved;
}

}  // namespace platform::interrupt
