// The converter program (the current build). It works in the current directory and takes no
// arguments.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/terminal.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

int main() {
  std::string error;
  std::unique_ptr<platform::TerminalBackend> terminal = platform::TerminalBackend::Start(error);
  if (!terminal) {
    std::fprintf(stderr, "mid2snt: %s\n", error.c_str());
    return 1;
  }
  {
    platform::Console con(*terminal);
    platform::DosDir dir(".");
    auto run = std::make_unique<shell::Run>(con, dir);
    shell::MainProcedure(*run);
  }
  terminal.reset();  // the terminal is given back before the program ends
  return 0;
}
