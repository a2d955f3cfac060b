// Inputs that once broke the converter (found by fuzzing) and the fuzzer's seeds, through every
// setting: each must convert or be refused cleanly, and an output must be whole records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "conversion_fixture.h"

namespace {

std::vector<std::filesystem::path> Inputs() {
  std::vector<std::filesystem::path> out;
  for (const char* dir : {REGRESSIONS_DIR, CORPUS_DIR})
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Regressions, EveryInputUnderEverySetting) {
  auto inputs = Inputs();
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    Bytes midi((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int compliancy = 0; compliancy < 4; ++compliancy) {
      for (int compression = 0; compression < 2; ++compression) {
        ConversionFixture f;
        f.hc.keys.OnWait({});
        platform::HeadlessBackend quiet;  // unused; answers come from the script below
        f.conv().MidiCompliancy = static_cast<int16_t>(compliancy);
        f.conv().FileCompression = static_cast<int16_t>(compression);
        f.hc.keys.Type("nxxx");  // sysex question, message boxes, the report
        int result = f.Convert(midi, false);
        if (result == 1 && compression == 0) {
          bool ok = false;
          Records(f.Read("TEST.SNT"), &ok);
          EXPECT_TRUE(ok) << path << " compliancy " << compliancy;
        }
      }
    }
  }
}

}  // namespace
