// The program around snt's subcommands: the command line, --version, and the exit status.
#pragma once

#include <CLI/CLI.hpp>
#include <initializer_list>
#include <string>
#include <vector>

#include "midi/settings.h"

namespace snt {

class Program;
using AddCommand = void (*)(CLI::App&, Program&);

// Refuses a number that is not finite (nan, inf), which every range check lets through or
// cannot mean.
CLI::Validator Finite();

// text broken into lines of at most width columns (a longer word stands alone), each after
// indent spaces, each ended by a newline.
std::string Wrapped(const std::string& text, size_t indent, size_t width = 90);

// What --compliancy changes, for a command's help: each setting and its words.
std::string CompliancyHelp();

// Refuses a value the option does not take: neither one of the library's words for it nor its
// number.
CLI::Validator SettingOf(midifile::Option option);

// Parses argv for the given subcommands and runs the one named; with no argument at all, prints
// the usage (the commands, a line each). Returns the exit status: 0 success, 1 a file failed
// (each reported on stderr as "snt: NAME: reason"), 2 a usage error.
int RunApp(int argc, char** argv, std::initializer_list<AddCommand> commands,
           const char* footer = nullptr);

}  // namespace snt
