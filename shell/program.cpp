#include "shell/program.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/interrupt.h"
#include "platform/terminal.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

namespace shell {

int RunProgram(const char* name, bool earlierBuild) {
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
    run->earlierBuild = earlierBuild;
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
