// The keys a whole song strikes, for snt roll: marked in batches on threads, they must be the
// keys a plain walk of every message finds, however the records come in pieces and batches.
#include "snt/struck_keys.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Records of random MIDI bytes: channel messages with and without their status, note ons of
// velocity 0, all notes off, system exclusives and real time bytes between them, messages cut by
// the record's end (running status carries over from one record to the next). The 24-bit time in
// the heads runs past its end now and then.
Bytes RandomBody(std::mt19937& rng, size_t records) {
  Bytes body;
  std::uniform_int_distribution<int> byte(0, 255), data(0, 127), size(0, 12);
  for (size_t r = 0; r < records; ++r) {
    Bytes midi;
    for (int n = size(rng); n > 0; --n) {
      const int pick = byte(rng);
      if (pick < 48) {
        midi.push_back(static_cast<uint8_t>(0x90 | pick % 8));  // note on, on channels 1-8
      } else if (pick < 52) {  // all notes off (123), on channels 1-8
        midi.insert(midi.end(), {static_cast<uint8_t>(0xB0 | pick % 8), 123, 0});
      } else if (pick < 112) {
        const int status = 0x80 | byte(rng) % 0x70;  // any other channel status
        midi.push_back(static_cast<uint8_t>((status & 0xF0) == 0x90 ? status + 0x10 : status));
      } else if (pick < 116) {
        midi.push_back(static_cast<uint8_t>(0xF0 + byte(rng) % 16));  // system bytes
      } else if (pick < 124) {
        midi.push_back(0);  // velocity 0
      } else {
        midi.push_back(static_cast<uint8_t>(data(rng)));
      }
    }
    const uint32_t time = static_cast<uint32_t>(r * 40000) & 0xFFFFFF;
    body.push_back(static_cast<uint8_t>(time >> 16));
    body.push_back(static_cast<uint8_t>(time >> 8));
    body.push_back(static_cast<uint8_t>(time));
    body.push_back(static_cast<uint8_t>(midi.size()));
    body.insert(body.end(), midi.begin(), midi.end());
  }
  return body;
}

// Every complete note on of a velocity above 0, by the message splitter; sounding, the notes
// sounding before every cut-th record and after the last: a note begins at a note on of a
// velocity above 0 and ends at a note off, a note on of its key, or the all-notes-off
// controllers (120, 123 to 127) of its channel.
snt::StruckKeys::Table Walked(const Bytes& body, size_t cut,
                              std::vector<snt::StruckKeys::Sounding>& sounding) {
  snt::StruckKeys::Table t{};
  snt::StruckKeys::Sounding now;
  sounding.clear();
  sontrafile::RecordReader reader;
  reader.Feed(body);
  size_t n = 0;
  for (sontrafile::Record rec; reader.Next(rec); ++n) {
    if (n % cut == 0) sounding.push_back(now);
    sontrafile::MessageSplitter split(rec);
    for (sontrafile::Message m; split.Next(m);) {
      if (m.kind != sontrafile::MessageKind::kChannel || !m.complete) continue;
      const int ch = m.status & 0x0F, kind = m.status & 0xF0;
      if (kind == 0x90 && m.data[1] > 0) t[ch][m.data[0]] = 1;
      if (kind == 0x80 || kind == 0x90) {
        now.velocity[ch][m.data[0]] = kind == 0x90 ? m.data[1] : 0;
        now.start[ch][m.data[0]] = rec.time;
      } else if (kind == 0xB0 && (m.data[0] == 120 || m.data[0] >= 123)) {
        now.velocity[ch].fill(0);
      }
    }
  }
  sounding.push_back(now);
  return t;
}

// The same notes sound where they sound at all.
bool SameSounding(const snt::StruckKeys::Sounding& a, const snt::StruckKeys::Sounding& b) {
  for (size_t ch = 0; ch < 16; ++ch)
    for (size_t k = 0; k < 128; ++k)
      if (a.velocity[ch][k] != b.velocity[ch][k] ||
          (a.velocity[ch][k] > 0 && a.start[ch][k] != b.start[ch][k]))
        return false;
  return true;
}

TEST(StruckKeysTest, MarksInBatchesOnThreadsWhatAWalkOfTheMessagesFinds) {
  std::mt19937 rng(7);
  const Bytes body = RandomBody(rng, 3000);
  std::vector<snt::StruckKeys::Sounding> wantSounding;
  constexpr size_t kCut = 250;
  const snt::StruckKeys::Table want = Walked(body, kCut, wantSounding);
  ASSERT_EQ(wantSounding.size(), 3000 / kCut + 1);
  size_t struck = 0;
  for (const auto& channel : want)
    for (uint8_t k : channel) struck += k;
  ASSERT_GT(struck, 100u);
  ASSERT_LT(struck, 6u * 128u);  // (most keys stay unstruck, so a key marked wrongly shows)
  struct Case {
    unsigned threads;
    size_t batch, piece;
  } cases[] = {{0, 1 << 20, 1 << 16}, {1, 64, 1000}, {3, 100, 7}, {4, 4096, 1}, {2, 1, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.threads << " threads, batches of " << c.batch << ", pieces of " << c.piece);
    snt::StruckKeys striking(c.threads, c.batch);
    sontrafile::RecordReader reader;
    size_t n = 0;
    for (size_t at = 0; at < body.size(); at += c.piece) {
      // Each piece in memory of its own, gone once it is read.
      const Bytes piece(body.begin() + at, body.begin() + std::min(at + c.piece, body.size()));
      reader.Feed(piece);
      bool first = true;
      for (sontrafile::Record rec; reader.Next(rec); first = false, ++n) {
        if (n % kCut == 0) striking.Cut();
        striking.Add(rec, first);
      }
      striking.Moved();
    }
    std::vector<snt::StruckKeys::Sounding> sounding;
    EXPECT_TRUE(striking.Finish(&sounding) == want);
    ASSERT_EQ(sounding.size(), wantSounding.size());
    for (size_t k = 0; k < sounding.size(); ++k)
      EXPECT_TRUE(SameSounding(sounding[k], wantSounding[k])) << "at cut " << k;
  }
}

}  // namespace
