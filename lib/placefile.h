// Putting a written file in place, the one way every writer of the project does it: the file is
// written in its target's folder without a name (O_TMPFILE) and linked to the target's name once
// complete, so nothing half-written ever stands under that name and a process that ends halfway,
// however it ends, leaves nothing. Where the folder's file system has no files without names,
// the file is written under a temporary name beside the target and renamed once complete.
//
// A new file gets 0666 less the umask (which is applied, never read: it is the process's, and
// threads write side by side); a file that replaces another keeps the other's permissions, as
// cp leaves them. No exception leaves a PendingFile or RemoveAllAndHold; a failure sets errno.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace placefile {

// The temporary names that exist for the moment, for a program that removes them when a signal
// ends it (the thread that takes the signals calls RemoveAllAndHold). Safe from any thread.
class Temporaries {
 public:
  // Removes every name noted and keeps the lock for good: the process is about to end. A file
  // being named or renamed meanwhile is waited for, and none is after.
  void RemoveAllAndHold() noexcept;

 private:
  friend class PendingFile;
  // Held (shared) by a writer around each change to its names, the noting and the system call
  // together, so that RemoveAllAndHold (exclusive) finds every name that exists.
  std::shared_mutex changing_;
  std::mutex mutex_;  // over paths_
  std::set<std::string> paths_;
};

struct Options {
  // Where the temporary names are noted while they exist (nullptr: nowhere).
  Temporaries* names = nullptr;
  // false: a temporary name from the start, as on a file system without files without names.
  bool unnamed = true;
};

enum class Placed {
  kPlaced,  // the file has the target's name
  kExists,  // a file of that name appeared meanwhile and stays (only when not replacing)
  kFailed,  // errno says why
};

// One file being written for a target. Whatever happens, the descriptor and any temporary name
// are gone once the object is (unless the file was placed: then it is the target).
class PendingFile {
 public:
  explicit PendingFile(Options options = {}) : options_(options) {}
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the file in target's folder, empty and open for reading and writing; false (errno
  // set) when none can be made there.
  bool Open(const std::string& target) noexcept;
  int Descriptor() const { return fd_; }
  // The file's temporary name, "" while it has none (the unnamed form).
  const std::string& TemporaryName() const { return temp_; }

  // Gives the complete file the target's name and closes it. An older file of that name is
  // replaced when replace is set (and its permissions kept); otherwise it stays, and so does
  // one that appeared while the file was written: kExists. On kFailed and kExists the file is
  // gone.
  Placed Place(bool replace) noexcept;

 private:
  // Makes a temporary name beside the target that nothing has (the named form: the file
  // itself; the unnamed form: a link to it), noted in options_.names; false, errno set, when
  // none could be made.
  // Called with Hold held.
  bool MakeTemporary(bool linkFile);
  // Gives the new file the permissions of the file at target, where one stands there.
  void KeepPermissions() const;
  Placed PlaceUnnamed(bool replace);
  Placed PlaceNamed(bool replace);
  // Removes the temporary name, where one exists.
  void DropTemporary() noexcept;
  // The names' shared lock, held around each change to a name of ours (none without names).
  std::shared_lock<std::shared_mutex> Hold() const;
  void Note(const std::string& name);
  void Forget(const std::string& name);

  Options options_;
  std::string target_;
  std::string temp_;  // the temporary name, where one exists now
  int fd_ = -1;
};

// A name for a temporary file beside target: ".NAME.XXXXXX" in target's folder, NAME cut (at a
// character) so that the whole fits a folder entry, XXXXXX from the number given.
std::string TemporaryNameFor(const std::string& target, unsigned long long unique);

}  // namespace placefile
