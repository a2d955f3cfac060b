// What both programs do: take over the terminal, run the main procedure in the current
// directory, give the terminal back.
#pragma once

#include "shell/profile.h"

namespace shell {

// Runs the build that profile describes. Returns the process's exit status: 0, or 1 when there is
// no usable terminal (a message on standard error says why). The programs take no arguments but
// --help and --version, which print and end without opening the screen; any other argument is a
// usage error (status 2).
int RunProgram(const char* name, const BuildProfile& profile, int argc, char** argv);

}  // namespace shell
