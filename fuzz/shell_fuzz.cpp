// Arbitrary bytes as the settings file and as the directory listing: the settings dialog
// (answered Y 3 2, so the file is rewritten) and the file-list reader of both builds must
// cope, and the settings must stay in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/mainscreen.h"
#include "shell/run.h"
#include "shell/settings.h"

namespace {

struct Scratch {
  std::string path = platform::MakeScratchDirectory("shell_fuzz.");
  ~Scratch() { platform::RemoveTree(path); }
};

void WriteAll(const platform::DosDir& dir, std::string_view name, const uint8_t* data,
              size_t size) {
  platform::File f = dir.Open(name, "wb+");
  f.Write(data, size);
  if (!f.Close()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;  // one work directory for the whole fuzzing run
  platform::DosDir dir(scratch.path);
  for (bool earlier : {false, true}) {
    const shell::BuildProfile profile = earlier ? shell::EarlierBuild() : shell::CurrentBuild();
    WriteAll(dir, profile.settingsFile, data, size);
    WriteAll(dir, shell::kListingFile, data, size);
    platform::HeadlessBackend keys([] {}, 1 << 20);
    keys.Type("Y32");
    platform::Console con(keys);
    auto run = std::make_unique<shell::Run>(con, dir);
    run->profile = profile;
    shell::OpenWindows(*run);
    shell::EditSettings(*run);
    if (run->MidiCompliancy != 3 || run->FileCompression != 2) std::abort();
    shell::ReadFileList(*run);
    if (run->FileList.size() > (earlier ? 101u : 61u)) std::abort();
    for (const shell::FileEntry& e : run->FileList)
      if (e.LongName.size() > (earlier ? 19u : 97u) || e.ShortName.size() > 8) std::abort();
  }
  return 0;
}
