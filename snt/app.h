// The program around snt's subcommands: the command line, --version, and the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <initializer_list>

namespace snt {

class Program;
using AddCommand = void (*)(CLI::App&, Program&);

// Refuses a number that is not finite (nan, inf), which every range check lets through or
// cannot mean.
CLI::Validator Finite();

// Parses argv for the given subcommands and runs the one named. Returns the exit status: 0
// success, 1 a file failed (each reported on stderr as "snt: NAME: reason"), 2 a usage error.
int RunApp(int argc, char** argv, std::initializer_list<AddCommand> commands,
           const char* footer = nullptr);

}  // namespace snt
