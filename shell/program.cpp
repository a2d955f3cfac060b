#include "shell/program.h"

#include <cstdio>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/terminal.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

namespace shell {

int RunProgram(const char* name, bool earlierBuild) {
  std::string error;
  std::unique_ptr<platform::TerminalBackend> terminal = platform::TerminalBackend::Start(error);
  if (!terminal) {
    std::fprintf(stderr, "%s: %s\n", name, error.c_str());
    return 1;
  }
  {
    platform::Console con(*terminal);
    platform::DosDir dir(".");
    auto run = std::make_unique<Run>(con, dir);
    run->earlierBuild = earlierBuild;
    MainProcedure(*run);
  }
  terminal.reset();  // the terminal is given back before the program ends
  return 0;
}

}  // namespace shell
