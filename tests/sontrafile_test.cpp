// The event file as bytes: the header, the record walker fed in pieces, the unwrapping of 24-bit
// times, and messages with running status carried across records.
#include "format/sontrafile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace sontrafile {
namespace {

using Bytes = std::vector<uint8_t>;

// 32 characters, the whole header: six digits of length, the digit of the compression mark,
// thirteen fixed digits and the name. Tests cut it short or append to it.
const std::string kTemplate = "00000000000000000000ZOLT STUDIOS";

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// One record: the low 24 bits of time, the count, the bytes.
void Put(Bytes& body, uint32_t time, const Bytes& midi) {
  body.push_back(static_cast<uint8_t>(time >> 16));
  body.push_back(static_cast<uint8_t>(time >> 8));
  body.push_back(static_cast<uint8_t>(time));
  // The count is one byte, so midi may hold at most 255 bytes; a longer one would be written whole
  // after a count that is too small, and the reader would lose its place.
  body.push_back(static_cast<uint8_t>(midi.size()));
  body.insert(body.end(), midi.begin(), midi.end());
}

// A record copied out with its bytes in a vector of its own, so that it outlives the reader and
// whole walks can be compared field by field.
struct Seen {
  uint64_t time;
  uint32_t time24;
  uint64_t offset;
  Bytes bytes;
  uint8_t running;
  bool operator==(const Seen&) const = default;
};

struct Walk {
  std::vector<Seen> records;
  BodyEnd end;
};

// Feeds the body piece by piece and draws out the finished records after each Feed. Next returns
// false when no whole record is at hand, and what is left waits for the following piece. piece
// must not be 0, or the loop would never advance; an empty body is never fed and goes straight to
// End.
Walk WalkInPieces(const Bytes& body, size_t piece) {
  Walk w;
  RecordReader reader;
  for (size_t at = 0; at < body.size(); at += piece) {
    reader.Feed(std::span<const uint8_t>(body).subspan(at, std::min(piece, body.size() - at)));
    for (Record r; reader.Next(r);)
      w.records.push_back(
          {r.time, r.time24, r.offset, Bytes(r.bytes.begin(), r.bytes.end()), r.runningStatus});
  }
  w.end = reader.End();
  return w;
}

TEST(SontraHeader, ParsesTheLengthAndTheMarkOfAPlausibleHeader) {
  Header h;
  ASSERT_TRUE(ParseHeader(Text("01451210000000000000ZOLT STUDIOS"), h));
  EXPECT_EQ(h.length, 14512u);
  EXPECT_TRUE(h.compressed);
  ASSERT_TRUE(ParseHeader(Text(kTemplate + "trailing records"), h));
  EXPECT_EQ(h.length, 0u);
  EXPECT_FALSE(h.compressed);
}

TEST(SontraHeader, RefusesWhatNoWriterProduces) {
  const std::string bad[] = {
      "",
      kTemplate.substr(0, 31),                    // shorter than 32 bytes
      "00 51200000000000000ZOLT STUDIOS",         // a space in the length field
      "00051220000000000000ZOLT STUDIOS",         // mark "2"
      "00051200000000000010ZOLT STUDIOS",         // the fixed digits changed
      "00051200000000000000ZOLT STUDIOs",         // the name changed
      "MThd\0\0\0\6\0\0\0\1\0\x60 ZOLT STUDIOS",  // a MIDI file
  };
  for (const std::string& s : bad) {
    // The values preset here let the check below show that a refused header leaves the caller's
    // length as it was.
    Header h{77, true};
    EXPECT_FALSE(ParseHeader(Text(s), h)) << s;
    EXPECT_EQ(h.length, 77u);
  }
}

TEST(SontraHeader, FormatsWhatParseReadsAndSaturatesLongSongs) {
  uint8_t out[kHeaderSize];
  FormatHeader({512, false}, out);
  EXPECT_EQ(std::string(out, out + kHeaderSize), "00051200000000000000ZOLT STUDIOS");
  // Seven digits do not fit the field of six, so 1234567 is written as 999999. The cap keeps the
  // mark in its place: it is the 1 after the nines.
  FormatHeader({1234567, true}, out);
  EXPECT_EQ(std::string(out, out + kHeaderSize), "99999910000000000000ZOLT STUDIOS");
  Header h;
  ASSERT_TRUE(ParseHeader(out, h));
  EXPECT_EQ(h.length, kLengthFieldMax);
  EXPECT_TRUE(h.compressed);
}

TEST(RecordReader, GivesTheSameRecordsForPiecesOfEverySize) {
  Bytes body;
  Put(body, 0, {0xC0, 0x05, 0x90, 0x3C, 0x64});
  Put(body, 512, {0x3C, 0x00});
  Put(body, 512, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7});
  Bytes big(255, 0x40);
  big[0] = 0x91;
  Put(body, 0x123456, big);
  Put(body, 0x123457, {0xF8});
  Walk whole = WalkInPieces(body, body.size());
  ASSERT_EQ(whole.records.size(), 5u);
  // The first record takes 4 bytes of time and count and 5 of messages, so the second starts at 9:
  // offsets count from the start of the body and point at the time field.
  EXPECT_EQ(whole.records[1].offset, 9u);
  EXPECT_EQ(whole.records[3].time, 0x123456u);
  EXPECT_EQ(whole.records[3].bytes.size(), 255u);
  EXPECT_TRUE(whole.end.wholeRecords);
  // From single bytes up to the whole body of 289, so cuts fall inside the time, before the count
  // and among the message bytes.
  for (size_t piece = 1; piece <= body.size(); ++piece) {
    Walk w = WalkInPieces(body, piece);
    EXPECT_EQ(w.records, whole.records) << "pieces of " << piece;
    EXPECT_TRUE(w.end.wholeRecords) << "pieces of " << piece;
  }
}

// The reader takes a step back in the low 24 bits as one wrap and adds it to this and later times.
// Here 0xFFFFF0 to 0x10 is the first wrap, 0x10 to 0xFFFFFF is none, and 0xFFFFFF to 0 is the
// second.
TEST(RecordReader, UnwrapsATimeThatStepsBackPast24Bits) {
  Bytes body;
  Put(body, 0xFFFFF0, {0xFE});
  Put(body, 0xFFFFF0, {0xFE});  // equal times are no wrap
  Put(body, 0x000010, {0xFE});
  Put(body, 0xFFFFFF, {0xFE});
  Put(body, 0x000000, {0xFE});
  Walk w = WalkInPieces(body, 3);
  ASSERT_EQ(w.records.size(), 5u);
  EXPECT_EQ(w.records[1].time, 0xFFFFF0u);
  EXPECT_EQ(w.records[2].time, kTimeWrap + 0x10);
  EXPECT_EQ(w.records[2].time24, 0x10u);
  EXPECT_EQ(w.records[3].time, kTimeWrap + 0xFFFFFF);
  EXPECT_EQ(w.records[4].time, 2 * kTimeWrap);
}

TEST(RecordReader, ReportsARecordCutShortAndHowMuchOfItIsThere) {
  Bytes body;
  Put(body, 0, {0x90, 0x3C, 0x64});
  Bytes whole = body;
  Put(whole, 5, {0x80, 0x3C, 0x40, 0xC0, 0x01});
  struct Case {
    size_t keep;  // bytes of the second record left
    // The size of the whole record once its count byte is there, 4 + 5 = 9 here; 0 while the count
    // is still missing.
    size_t needed;
  } cases[] = {{1, 0}, {3, 0}, {4, 9}, {8, 9}};
  for (const Case& c : cases) {
    Bytes cut(whole.begin(), whole.begin() + static_cast<long>(body.size() + c.keep));
    for (size_t piece : {size_t{1}, size_t{2}, cut.size()}) {
      Walk w = WalkInPieces(cut, piece);
      EXPECT_EQ(w.records.size(), 1u);
      EXPECT_FALSE(w.end.wholeRecords);
      EXPECT_EQ(w.end.leftover, c.keep);
      EXPECT_EQ(w.end.needed, c.needed);
    }
  }
  EXPECT_TRUE(WalkInPieces({}, 1).end.wholeRecords);
}

TEST(RecordReader, CarriesRunningStatusAcrossRecordsAsAPlayerDoes) {
  struct Case {
    Bytes first;
    uint8_t running;  // in force at the second record
  } cases[] = {
      {{0x90, 0x3C, 0x64}, 0x90},
      {{0x90, 0x3C, 0x64, 0xF8, 0xFA, 0xFB, 0xFC, 0xFE}, 0x90},  // real time keeps it
      {{0x90, 0x3C, 0x64, 0xFF}, 0x90},
      {{0x90, 0x3C, 0x64, 0xF0, 0x01, 0xF7}, 0},  // sysex ends it
      {{0x90, 0x3C, 0x64, 0xF6}, 0},              // system common
      {{0x90, 0x3C, 0x64, 0xF2, 0x01, 0x02}, 0},
      {{0x90, 0x3C, 0x64, 0xF9}, 0},  // other bytes
      {{0x90, 0x3C, 0x64, 0xFD}, 0},
      {{0x90, 0x3C, 0x64, 0xF4}, 0},
      {{0xB3, 0x07, 0x64, 0xC1, 0x05}, 0xC1},
  };
  for (const Case& c : cases) {
    Bytes body;
    Put(body, 0, c.first);
    // The second record opens with a data byte, so its meaning hangs on the status carried over; 0
    // means none is in force.
    Put(body, 1, {0x3E, 0x50});
    Walk w = WalkInPieces(body, 2);
    ASSERT_EQ(w.records.size(), 2u);
    EXPECT_EQ(w.records[0].running, 0);
    EXPECT_EQ(w.records[1].running, c.running) << testing::PrintToString(c.first);
  }
}

// The names are picked by the number of the kind, so kNames must keep the order of MessageKind. A
// message under running status shows the status in force, but its size counts only the bytes
// present: 3C 00 under 90 gives channel:90/2r.
std::string Kinds(const Bytes& bytes, uint8_t running) {
  static const char* kNames[] = {"channel", "sysex", "common", "realtime", "other"};
  std::string out;
  MessageSplitter split(bytes, running);
  for (Message m; split.Next(m);) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", m.status);
    out += std::string(out.empty() ? "" : " ") + kNames[static_cast<int>(m.kind)] + ":" + hex +
           "/" + std::to_string(m.bytes.size()) + (m.runningStatus ? "r" : "") +
           (m.complete ? "" : "!");
  }
  return out;
}

// In 90 3C F8 64 the real-time byte ends the note message at two bytes; then 64 opens a new one
// under the 90 still in force and runs out of bytes: 90/2!, F8/1, 90/1r!. F6 cancels the status
// instead, and the data bytes after it come out one by one as other.
TEST(MessageSplitter, SplitsTheBytesOfARecordIntoMessages) {
  struct Case {
    Bytes bytes;
    uint8_t running;
    std::string want;  // kind:status/size, r running status, ! incomplete
  } cases[] = {
      {{0xC0, 0x05, 0x90, 0x3C, 0x64}, 0, "channel:C0/2 channel:90/3"},
      {{0x3C, 0x00, 0x3E, 0x00}, 0x90, "channel:90/2r channel:90/2r"},
      {{0x3C, 0x00}, 0, "other:3C/1 other:00/1"},  // no status in force
      {{0xD2, 0x40, 0x41}, 0, "channel:D2/2 channel:D2/1r"},
      {{0xF0, 0x43, 0x10, 0xF7, 0x90, 0x3C, 0x64}, 0x90, "sysex:F0/4 channel:90/3"},
      {{0xF0, 0x43, 0x10}, 0, "sysex:F0/3!"},
      {{0xF0, 0x43, 0x90, 0x3C, 0x64}, 0, "sysex:F0/2! channel:90/3"},
      {{0xF1, 0x11, 0xF2, 0x01, 0x02, 0xF3, 0x04, 0xF6},
       0,
       "common:F1/2 common:F2/3 common:F3/2 common:F6/1"},
      {{0x90, 0x3C, 0xF8, 0x64}, 0, "channel:90/2! realtime:F8/1 channel:90/1r!"},
      {{0xF6, 0x3C, 0x40}, 0x90, "common:F6/1 other:3C/1 other:40/1"},
      {{0xF9, 0xFD, 0xF4, 0xF5, 0xF7}, 0, "other:F9/1 other:FD/1 other:F4/1 other:F5/1 other:F7/1"},
      {{0xE0, 0x00, 0x40, 0xFE, 0x7F, 0x7F}, 0, "channel:E0/3 realtime:FE/1 channel:E0/2r"},
      {{0x90, 0x3C}, 0, "channel:90/2!"},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(c.bytes, c.running), c.want);
}

TEST(MessageSplitter, GivesTheDataBytesOfEachMessage) {
  Bytes bytes = {0xF0, 0x43, 0x10, 0xF7, 0x3C, 0x7F};
  MessageSplitter split(bytes, 0x92);
  Message m;
  ASSERT_TRUE(split.Next(m));
  EXPECT_EQ(Bytes(m.data.begin(), m.data.end()), (Bytes{0x43, 0x10}));
  ASSERT_TRUE(split.Next(m));  // running status was cancelled by the sysex
  EXPECT_EQ(m.kind, MessageKind::kOther);
  EXPECT_EQ(split.RunningStatus(), 0);
}

TEST(DataLength, CountsTheDataBytesOfEveryStatus) {
  // Indexed by the upper four bits of the status: 0 to 7 are data bytes, C and D take one data
  // byte. F is 0 because the length of a system message depends on the full status, and
  // SystemDataLength answers for it.
  const int want[16] = {0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 1, 1, 2, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(kDataLength[i], want[i]) << i;
  EXPECT_EQ(SystemDataLength(0xF1), 1);
  EXPECT_EQ(SystemDataLength(0xF2), 2);
  EXPECT_EQ(SystemDataLength(0xF3), 1);
  EXPECT_EQ(SystemDataLength(0xF6), 0);
  EXPECT_EQ(SystemDataLength(0xF8), 0);
}

// The complete channel messages of records walked in order, as MessageSplitter finds them
// (running status carried from record to record as RecordReader carries it) and as
// ForEachChannelMessage does: "90 3C 64" each, ", " between messages, " | " between records.
std::string SplitterMessages(const std::vector<Bytes>& records) {
  std::string out;
  uint8_t running = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    if (r > 0) out += " |";
    MessageSplitter split(records[r], running);
    for (Message m; split.Next(m);) {
      if (m.kind != MessageKind::kChannel || !m.complete) continue;
      char text[16];
      std::snprintf(text, sizeof text, " %02X", m.status);
      out += text;
      for (uint8_t d : m.data) {
        std::snprintf(text, sizeof text, " %02X", d);
        out += text;
      }
      out += ",";
    }
    running = split.RunningStatus();
  }
  return out;
}

std::string WalkerMessages(const std::vector<Bytes>& records, std::vector<uint8_t>* after) {
  std::string out;
  uint8_t running = 0;
  for (size_t r = 0; r < records.size(); ++r) {
    if (r > 0) out += " |";
    // The walker updates running in place, so unlike in SplitterMessages nothing is assigned at
    // the end of the loop, and after receives the status each record leaves behind.
    ForEachChannelMessage(records[r], running, [&](uint8_t status, uint8_t d1, uint8_t d2) {
      char text[16];
      // True for C0 to DF, program change and channel pressure, which have one data byte: D2 & E0
      // is C0, while E3 & E0 is E0. The unused d2 comes as 0.
      if ((status & 0xE0) == 0xC0) {
        EXPECT_EQ(d2, 0);
        std::snprintf(text, sizeof text, " %02X %02X,", status, d1);
      } else {
        std::snprintf(text, sizeof text, " %02X %02X %02X,", status, d1, d2);
      }
      out += text;
    });
    if (after != nullptr) after->push_back(running);
  }
  return out;
}

// The splitter is held to the text in the table, then the walker to the splitter, so a failure
// shows which of the two is off. In 90 3C F8 64 3E 50 the 3C is lost with its message, 64 3E make
// a full one under 90, and the 50 is left without a partner.
TEST(ForEachChannelMessage, FindsTheCompleteChannelMessagesTheSplitterFinds) {
  struct Case {
    std::vector<Bytes> records;
    std::string want;
  } cases[] = {
      {{{0x90, 0x3C, 0x64, 0x3E, 0x00}, {0x40, 0x70}}, " 90 3C 64, 90 3E 00, | 90 40 70,"},
      // Real time between data bytes cuts the message short and keeps the running status.
      {{{0x90, 0x3C, 0xF8, 0x64, 0x3E, 0x50}}, " 90 64 3E,"},
      {{{0x90, 0x3C, 0x64, 0xFE}, {0x3E, 0x50}}, " 90 3C 64, | 90 3E 50,"},
      // A message cut off by the end of its record is lost; the running status goes on.
      {{{0x92, 0x3C}, {0x64}, {0x3E, 0x50}}, " | | 92 3E 50,"},
      {{{0xC1}, {0x05}}, " | C1 05,"},
      // Sysex, system common and the undefined statuses cancel it, data bytes and all.
      {{{0x90, 0x3C, 0x64, 0xF0, 0x43, 0x10, 0xF7, 0x3E, 0x50}}, " 90 3C 64,"},
      {{{0xF0, 0x43, 0x90, 0x3C, 0x64}}, " 90 3C 64,"},  // a sysex left open
      {{{0x90, 0x3C, 0x64, 0xF0}, {0x3C, 0x64}}, " 90 3C 64, |"},
      {{{0x90, 0x3C, 0x64, 0xF2, 0x01, 0x02, 0x3C, 0x64}}, " 90 3C 64,"},
      {{{0xB0, 0x07, 0x64, 0xF1, 0x11, 0xF3, 0x04, 0xF6, 0x40}}, " B0 07 64,"},
      {{{0x90, 0x3C, 0x64, 0xF9, 0x3C}, {0xFD}, {0x3C, 0x64}}, " 90 3C 64, | |"},
      {{{0x90, 0x3C, 0x64, 0xF4, 0x3C, 0x64, 0xF5, 0xF7, 0x10}}, " 90 3C 64,"},
      // Data bytes with no status in force are passed over one at a time.
      {{{0x3C, 0x64, 0x3E}, {0xD2, 0x40, 0x41, 0x42}}, " | D2 40, D2 41, D2 42,"},
      // A status in place of a data byte ends the message before it, unfinished.
      {{{0x90, 0x3C, 0x80, 0x3C, 0x40, 0xE0, 0xC0, 0x01, 0xE3, 0x00, 0x40}},
       " 80 3C 40, C0 01, E3 00 40,"},
      {{{0xA5, 0x3C, 0x20, 0xB5, 0x7B, 0x00}, {0xFF, 0x7C, 0x00}},
       " A5 3C 20, B5 7B 00, | B5 7C 00,"},
      {{{}, {0x90}, {}, {0x3C, 0x64}}, " | | | 90 3C 64,"},
  };
  for (const Case& c : cases) {
    const std::string splitter = SplitterMessages(c.records);
    EXPECT_EQ(splitter, c.want);
    EXPECT_EQ(WalkerMessages(c.records, nullptr), splitter) << c.want;
  }
}

TEST(ForEachChannelMessage, AgreesWithTheSplitterOnBytesOfAnyKind) {
  // Records of random bytes, a third of them status bytes of every kind: the same messages, and
  // the same running status after every record as RecordReader carries.
  uint32_t seed = 12345;
  // The seed is fixed, so a failing round comes up again on the next run. The upper half is used
  // since the low bits of such a generator repeat after short periods.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<Bytes> records(1 + next() % 6);
    Bytes body;
    for (Bytes& r : records) {
      // 0 to 11 bytes, so empty records are among them, which must carry the status through
      // unchanged.
      r.resize(next() % 12);
      for (uint8_t& b : r)
        b = static_cast<uint8_t>(next() % 3 == 0 ? 0x80 | next() : next() & 0x7F);
      Put(body, 0, r);
    }
    std::vector<uint8_t> after;
    ASSERT_EQ(WalkerMessages(records, &after), SplitterMessages(records)) << round;
    const Walk w = WalkInPieces(body, body.size() + 1);
    ASSERT_EQ(w.records.size(), records.size());
    // The reader gives the status in force before a record, so record r is compared with what the
    // walker left after r - 1; the first record has nothing before it.
    for (size_t r = 1; r < records.size(); ++r) ASSERT_EQ(after[r - 1], w.records[r].running);
  }
}

// Built with false, the reader reports 0 for both records, though the 90 of the first would be in
// force at the second. Times and the check for whole records work as usual.
TEST(RecordReader, LeavesTheRunningStatusToACallerThatCarriesIt) {
  Bytes body;
  Put(body, 5, {0x90, 0x3C, 0x64});
  Put(body, 7, {0x3E, 0x50});
  RecordReader reader(false);
  reader.Feed(body);
  std::vector<std::pair<uint64_t, uint8_t>> seen;
  for (Record r; reader.Next(r);) seen.emplace_back(r.time, r.runningStatus);
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, uint8_t>>{{5, 0}, {7, 0}}));
  EXPECT_TRUE(reader.End().wholeRecords);
}

}  // namespace
}  // namespace sontrafile
