// The Standard MIDI File writer: variable-length quantities, chunks, running status and the
// events that end it, and draining a track in pieces.
#include "format/smfwriter.h"

#include <gtest/gtest.h>

#include <string>

namespace smfwriter {
namespace {

// Starts from an empty buffer because AppendVarLen adds to whatever the vector already holds.
Bytes VarLen(uint32_t v) {
  Bytes out;
  AppendVarLen(out, v);
  return out;
}

// The values sit on both sides of each length boundary: 0x7F still fits one byte, 0x80 needs two.
// 0x2000 is 64 * 128 + 0, so it becomes 0x40 with the continuation bit set (0xC0), then 0x00.
TEST(SmfVarLen, EncodesSevenBitsPerByteMostSignificantFirst) {
  struct Case {
    uint32_t value;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {0x40, {0x40}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x00}},
      {0x2000, {0xC0, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {kMaxVarLen, {0xFF, 0xFF, 0xFF, 0x7F}},
      {0x10000000, {0x81, 0x80, 0x80, 0x80, 0x00}},  // beyond a MIDI file: five bytes
  };
  for (const Case& c : cases) EXPECT_EQ(VarLen(c.value), c.want) << c.value;
}

TEST(SmfChunks, WriteTheHeaderAndATrackWithItsLength) {
  Bytes file = HeaderChunk(1, 3, 0xE728);
  EXPECT_EQ(file, (Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 3, 0xE7, 0x28}));
  // 300 is 0x012C, so the length fills two bytes and a wrong byte order would show.
  Bytes body(300, 0x11);
  AppendTrackChunk(file, body);
  ASSERT_EQ(file.size(), 14u + 8 + 300);
  EXPECT_EQ(Bytes(file.begin() + 14, file.begin() + 22),
            (Bytes{'M', 'T', 'r', 'k', 0, 0, 0x01, 0x2C}));
  Bytes be;
  // The last argument is the number of bytes written, here three, so no leading zero byte appears.
  AppendBe(be, 0x123456, 3);
  EXPECT_EQ(be, (Bytes{0x12, 0x34, 0x56}));
}

TEST(SmfTrackWriter, DropsRepeatedStatusOnlyWithRunningStatusOn) {
  TrackWriter on(true), off(false);
  for (TrackWriter* w : {&on, &off}) {
    w->Channel(0, 0x90, 60, 100);
    w->Channel(96, 0x90, 60, 0);
    w->Channel(0, 0xC0, 5);
    // The delta 0x80 takes two bytes, 0x81 0x00. The data byte 0xFF must become 0x7F, since a set
    // high bit would make it read as a status.
    w->Channel(0x80, 0xC0, 0xFF);  // data bytes keep their low seven bits
  }
  EXPECT_EQ(on.Pending(),
            (Bytes{0x00, 0x90, 60, 100, 0x60, 60, 0, 0x00, 0xC0, 5, 0x81, 0x00, 0x7F}));
  EXPECT_EQ(off.Pending(),
            (Bytes{0x00, 0x90, 60, 100, 0x60, 0x90, 60, 0, 0x00, 0xC0, 5, 0x81, 0x00, 0xC0, 0x7F}));
}

TEST(SmfTrackWriter, EndsRunningStatusAtSysexEscapeAndMetaEvents) {
  struct Case {
    const char* name;
    void (*between)(TrackWriter&);
    Bytes middle;
  } cases[] = {
      {"sysex",
       [](TrackWriter& w) {
         // The payload leaves out 0xF0 but includes the closing 0xF7, which the length of 2
         // counts.
         w.Sysex(0, Bytes{0x7E, 0xF7});
       },
       {0, 0xF0, 2, 0x7E, 0xF7}},
      {"escape", [](TrackWriter& w) { w.Escape(0, Bytes{0xF8}); }, {0, 0xF7, 1, 0xF8}},
      {"tempo", [](TrackWriter& w) { w.Tempo(0, 500000); }, {0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20}},
      {"text", [](TrackWriter& w) { w.Text(0, 0x03, "ab"); }, {0, 0xFF, 0x03, 2, 'a', 'b'}},
      {"time signature",
       [](TrackWriter& w) { w.TimeSignature(0, 3, 2); },
       {0, 0xFF, 0x58, 4, 3, 2, 24, 8}},
  };
  for (const Case& c : cases) {
    TrackWriter w(true);
    w.Channel(0, 0x91, 1, 2);
    c.between(w);
    // Same status as the first event, so running status would drop it here had the event between
    // not ended it.
    w.Channel(0, 0x91, 3, 4);
    Bytes want = {0, 0x91, 1, 2};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {0, 0x91, 3, 4});
    EXPECT_EQ(w.Pending(), want) << c.name;
  }
}

TEST(SmfTrackWriter, DrainsInPiecesAndCountsEverything) {
  TrackWriter w;
  w.Channel(0, 0x90, 60, 100);
  Bytes sunk;
  auto sink = [&](std::span<const uint8_t> b) {
    sunk.insert(sunk.end(), b.begin(), b.end());
    return true;
  };
  EXPECT_TRUE(w.Drain(sink));
  // Unlike AppendVarLen, which spends five bytes on 0x10000000, the track writer keeps the low 28
  // bits.
  w.EndOfTrack(kMaxVarLen + 1);  // masked to what a delta can hold: 0
  EXPECT_TRUE(w.Drain(sink));
  EXPECT_TRUE(w.Pending().empty());
  // Size still counts drained bytes: four of the note and four of the End-of-Track.
  EXPECT_EQ(w.Size(), 8u);
  EXPECT_EQ(sunk, (Bytes{0, 0x90, 60, 100, 0, 0xFF, 0x2F, 0}));
}

// The bytes go out unchecked, even without a status byte, so running status is the caller's
// concern. The delta 300 is 2 * 128 + 44, giving 0x82 0x2C.
TEST(SmfFreeFunctions, AppendEventsAsGiven) {
  Bytes b;
  AppendEvent(b, 300, Bytes{0x3C, 0x40});
  AppendTempo(b, 0, 1000000);
  AppendEndOfTrack(b, 1);
  EXPECT_EQ(b,
            (Bytes{0x82, 0x2C, 0x3C, 0x40, 0, 0xFF, 0x51, 3, 0x0F, 0x42, 0x40, 1, 0xFF, 0x2F, 0}));
}

}  // namespace
}  // namespace smfwriter
