// Inputs that once broke the converter (found by fuzzing) and the fuzzer's seeds, through every
// setting: each must convert or be refused cleanly (no output left), and an output must be
// whole records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "compress/coder.h"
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
        SCOPED_TRACE(path.filename().string() + ", compliancy " + std::to_string(compliancy) +
                     ", compression " + std::to_string(compression));
        ConversionFixture f;
        f.hc.keys.OnWait({});
        f.run->MidiCompliancy = static_cast<int16_t>(compliancy);
        f.run->FileCompression = static_cast<int16_t>(compression);
        f.hc.keys.Type("nxxx");  // sysex question, message boxes, the report
        int result = f.Convert(midi, false);
        // A refused input leaves no output behind; a converted one is whole records, once
        // unpacked where its mark says it is packed.
        if (result != 1) {
          EXPECT_FALSE(f.Exists("TEST.SNT"));
          continue;
        }
        Bytes out = f.Read("TEST.SNT");
        if (out.size() > sontrafile::kMarkOffset && out[sontrafile::kMarkOffset] == '1')
          out = zipper::DecompressBytes(out);
        bool ok = false;
        Records(out, &ok);
        EXPECT_TRUE(ok);
      }
    }
  }
}

}  // namespace
