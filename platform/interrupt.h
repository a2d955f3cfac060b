// What a signal that ends the program must not leave behind: the work files of the folder
// (a stopped conversion's files, the listing). The program names them here as its work goes
// on; the terminal backend's signal handlers delete them before they restore the terminal.
//
// A signal handler gets no argument, so the list lives in storage of this file; it is written
// only with the handled signals blocked, and read only by DeleteWorkFiles.
#pragma once

#include <string>
#include <vector>

namespace platform::interrupt {

constexpr int kMaxWorkFiles = 12;
constexpr int kMaxPathLength = 1024;

// The folder lock to respect: the files are deleted only when this descriptor holds the folder
// lock or can take it (another converter's work files are left to it). -1: no lock is
// consulted.
void SetFolderLock(int fd);
// Replaces the list of work files (host paths; a longer list or a longer path than the limits
// above is cut, those names are then left alone).
void SetWorkFiles(const std::vector<std::string>& paths);
// The list as it stands, for tests.
std::vector<std::string> WorkFiles();
// Deletes the listed files, with async-signal-safe calls only. Callable from a handler.
void DeleteWorkFiles();

}  // namespace platform::interrupt
