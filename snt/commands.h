// The subcommands of snt. Each Add function registers one subcommand on the program's
// CLI::App, with its options and the callback that runs it; main calls them in turn.
//
// A callback that fails ends with throw CLI::RuntimeError(status) (status 1 for a failed file,
// after its own "snt: NAME: reason" lines on stderr); main turns that into the exit status.
#pragma once

#include <CLI/CLI.hpp>

namespace snt {

void AddInfo(CLI::App& app);
void AddDump(CLI::App& app);
void AddPack(CLI::App& app);  // pack and unpack
void AddMidi(CLI::App& app);
void AddConvert(CLI::App& app);
void AddVerify(CLI::App& app);
void AddRoll(CLI::App& app);
void AddRender(CLI::App& app);

}  // namespace snt
