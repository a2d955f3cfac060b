// The subcommands of snt. Each Add function registers one subcommand on the program's
// CLI::App, with its options and the callback that runs it; main calls them in turn. The
// program (sntio.h) is the run's, for the outputs' temporary names and the text rule.
//
// A callback that fails ends with throw CLI::RuntimeError(status) (status 1 for a failed file,
// after its own "snt: NAME: reason" lines on stderr); main turns that into the exit status.
#pragma once

#include <CLI/CLI.hpp>

namespace snt {

class Program;

void AddInfo(CLI::App& app, Program& program);
void AddDump(CLI::App& app, Program& program);
void AddPack(CLI::App& app, Program& program);  // pack and unpack
void AddMidi(CLI::App& app, Program& program);
void AddConvert(CLI::App& app, Program& program);
void AddVerify(CLI::App& app, Program& program);
void AddCheck(CLI::App& app, Program& program);
void AddRoll(CLI::App& app, Program& program);
void AddRender(CLI::App& app, Program& program);

}  // namespace snt
