#include "shell/workfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dosnames.h"

namespace shell {

using midifile::Slot;

WorkFolder::WorkFolder(const platform::DosDir& dir, std::string outputName)
    : dir_(dir), output_(std::move(outputName)) {}

std::string_view WorkFolder::Name(Slot s) const {
  switch (s) {
    case Slot::kEvents:
      return kSontraBin;
    case Slot::kTempo:
      return kTempoBin;
    case Slot::kMerged:
      return kMergeBin;
    case Slot::kRetimed:
      return kNewSontraBin;
    case Slot::kCompressed:
      // Under one name, Create would delete the older output before the new one is complete. The
      // choice follows the current output, so SetOutput must come before the slot is created.
      return platform::SameDosName(output_, kZipperTmp) ? kAltZipperTmp : kZipperTmp;
  }
  return kSontraBin;
}

midifile::Store* WorkFolder::Create(Slot s) {
  auto& store = stores_[Index(s)];
  store.reset();
  std::string path = dir_.Resolve(Name(s));
  // Made anew, never through a link planted in the folder (a symbolic one is not followed, a
  // hard one goes with the older file) and never into what is no regular file.
  if (!path.empty()) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  }
  int fd = path.empty()
               ? -1
               : open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = errno;
    return nullptr;
  }
  store = std::make_unique<midifile::Store>(fd);
  return store.get();
}

midifile::Store* WorkFolder::Get(Slot s) {
  auto& store = stores_[Index(s)];
  store.reset();
  std::string path = dir_.Resolve(Name(s));
  // Only the regular file under the name, never what a link planted there since points at,
  // nor a FIFO or a device (opened without waiting, to be refused).
  int fd = path.empty() ? -1 : open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    error_ = errno;
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  store = std::make_unique<midifile::Store>(fd, true);
  return store.get();
}

void WorkFolder::Drop(Slot s) {
  stores_[Index(s)].reset();
  dir_.Delete(Name(s));
}

bool WorkFolder::Move(Slot from, Slot to) {
  if (auto& target = stores_[Index(to)]) target->Finish();
  stores_[Index(to)].reset();
  if (!dir_.Rename(Name(from), Name(to))) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  // The open store follows its renamed file, which leaves the source slot empty.
  stores_[Index(to)] = std::move(stores_[Index(from)]);
  return true;
}

bool WorkFolder::Deliver(Slot s) {
  // What Get refuses is not put in the output's place either.
  midifile::Store* store = Get(s);
  if (store == nullptr) return false;
  if (!store->Finish()) {
    error_ = store->Error();
    return false;
  }
  // Renaming replaces an older output only once the new file is complete.
  errno = 0;
  if (!dir_.Rename(Name(s), output_)) {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  stores_[Index(s)].reset();
  return true;
}

}  // namespace shell
