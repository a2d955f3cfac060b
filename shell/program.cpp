#include "shell/program.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

#ifndef MID2SNT_VERSION
#define MID2SNT_VERSION "0.0.0"
#endif

namespace shell {

namespace {

// --help and --version; -1 when the program is to run.
int Arguments(const char* name, const BuildProfile& profile, int argc, char** argv) {
  if (argc <= 1) return -1;
  std::string arg = argv[1];
  if (argc == 2 && (arg == "--version" || arg == "-V")) {
    std::printf("%s %s\n", name, MID2SNT_VERSION);
    return 0;
  }
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::printf(
        "Usage: %s\n"
        "Converts the Standard MIDI Files (*.mid) of the current folder into SONTRA event\n"
        "files (*.SNT), one at a time, on an 80x24 or larger terminal. Choose a file with\n"
        "the arrow keys or type its name, Enter converts, Tab changes the settings, Esc ends.\n"
        "The settings are kept in %.*s in the folder. For whole folders and scripts, see\n"
        "`snt convert --help`.\n",
        name, static_cast<int>(profile.settingsFile.size()), profile.settingsFile.data());
    return 0;
  }
  std::fprintf(stderr, "%s: takes no arguments but --help and --version (got %s)\n", name,
               arg.c_str());
  return 2;
}

}  // namespace

int RunProgram(const char* name, const BuildProfile& profile, int argc, char** argv) {
  if (int status = Arguments(name, profile, argc, argv); status >= 0) return status;
  // A file grown past the process's size limit is a write that fails ("Cannot write"), not the
  // end of the program.
  std::signal(SIGXFSZ, SIG_IGN);
  std::string error;
  std::unique_ptr<platform::TerminalBackend> terminal = platform::TerminalBackend::Start(error);
  if (!terminal) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 1;
  }
  bool failed = false;
  try {
    platform::Console con(*terminal);
    platform::DosDir dir(".");
    auto run = std::make_unique<Run>(con, dir);
    run->profile = profile;
    // The screen and the keys stay on this thread; the conversion may use the other cores.
    run->threads = std::max(1u, std::thread::hardware_concurrency());
    MainProcedure(*run);
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
  } catch (...) {
    failed = true;
    error = "unknown error";
  }
  if (failed) platform::interrupt::DeleteWorkFiles();  // as a signal would
  terminal.reset();  // the terminal is given back before the program ends
  if (!failed) return 0;
  std::fprintf(stderr, "%s: stopped by an internal error: %s\n", name, error.c_str());
  return 1;
}

}  // namespace shell
