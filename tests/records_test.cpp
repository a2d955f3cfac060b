/*
 * Checks a record's four-byte head (big-endian 24-bit time, then a count) and the six-digit length
 * field where they run out of room: the time wraps, the count warns, the length saturates.
 */
#include "midi/records.h"

#include <gtest/gtest.h>

#include "console_fixture.h"

TEST(PackRecordHead, Examples) {
  HeadlessConsole hc;
  uint8_t head[4];
  midifile::PackRecordHead(hc.host, head, 1193046, 7);
  EXPECT_EQ(std::vector<uint8_t>(head, head + 4), (std::vector<uint8_t>{0x12, 0x34, 0x56, 7}));
  // 16777216 is 2^24, one more than three bytes hold, so the time becomes 0 while the count stays
  // intact.
  midifile::PackRecordHead(hc.host, head, 16777216, 9);
  EXPECT_EQ(std::vector<uint8_t>(head, head + 4), (std::vector<uint8_t>{0, 0, 0, 9}));
  EXPECT_EQ(midifile::UnpackTime24(head), 0u);
  const uint8_t ff[] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(midifile::UnpackTime24(ff), 16777215u);
}

TEST(PackRecordHead, CountAbove255WarnsAndStoresTheLowByte) {
  std::string shown;
  HeadlessConsole hc([&](const platform::Screen& screen) { shown = screen.RowText(8); });
  uint8_t head[4];
  midifile::PackRecordHead(hc.host, head, 5, 256);
  // 256 is 0x100, whose low byte is 0.
  EXPECT_EQ(head[3], 0);
  EXPECT_NE(shown.find("Event Length Overflow"), std::string::npos);
  EXPECT_EQ(hc.keys.ExhaustedCount(), 1);
}

TEST(LengthField, ZeroPaddedAndSaturating) {
  struct Case {
    uint32_t length;
    const char* want;
  };
  const Case cases[] = {{0, "000000"},      {512, "000512"},     {5120, "005120"},
                        {999999, "999999"}, {1000000, "999999"}, {4294967295u, "999999"}};
  for (const Case& c : cases) {
    // Exactly six digits with no room for a terminating zero, hence the explicit length below.
    char out[6];
    midifile::FormatLengthField(c.length, out);
    EXPECT_EQ(std::string(out, 6), c.want) << c.length;
  }
}
