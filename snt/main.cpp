// snt: looks into, converts and repacks SONTRA event files.
//
//   snt info FILE...         snt dump FILE         snt pack IN OUT     snt unpack IN OUT
//   snt midi IN OUT.mid      snt convert ...      snt verify FILE.mid...   snt check FILE...
//   snt roll IN [OUT.png]    snt render IN OUT.wav     (IN, FILE: an event file or a MIDI file)
//
// render and roll are programs of their own (snt-render, snt-roll) that snt runs: the sound and
// drawing libraries they need would otherwise load with every conversion (some 70 shared
// libraries, 9 MB of memory).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "snt/app.h"
#include "snt/commands.h"
#include "snt/sntio.h"

namespace {

// The folder this program was started from.
std::string OwnFolder() {
  std::vector<char> path(4096);
  ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return ".";
  std::string self(path.data(), static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// Runs snt-NAME, beside snt in a build, in libexec/mid2snt once installed.
int RunHelper(const std::string& name, char** argv) {
  const std::string own = OwnFolder();
  for (const std::string& path : {own + "/snt-" + name, own + "/../libexec/mid2snt/snt-" + name}) {
    if (access(path.c_str(), X_OK) != 0) continue;
    execv(path.c_str(), argv);
    snt::Fail(name, "cannot run " + path + ": " + std::strerror(errno));
    return 1;
  }
  snt::Fail(name, "snt-" + name + " is not installed");
  return 1;
}

// render and roll as snt lists them; RunHelper runs them before the command line is read.
void AddRenderEntry(CLI::App& app, snt::Program&) {
  app.add_subcommand("render",
                     "play an event file or a MIDI file through FluidSynth into a WAV file");
}
void AddRollEntry(CLI::App& app, snt::Program&) {
  app.add_subcommand("roll", "draw a piano-roll picture of an event file or a MIDI file as a PNG");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::string command = argv[1];
    if (command == "render" || command == "roll") return RunHelper(command, argv);
  }
  return snt::RunApp(argc, argv,
                     {snt::AddConvert, snt::AddInfo, snt::AddDump, snt::AddPack, snt::AddMidi,
                      snt::AddVerify, snt::AddCheck, AddRenderEntry, AddRollEntry});
}
