// snt verify's expected side: the messages of the MIDI file that the settings keep, read by
// verify's own reader (snt/smfreader) and timed exactly, one at a time in the order the song
// plays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "snt/smfreader.h"
#include "snt/verify_internal.h"

namespace snt::verify {

// What the settings make of one event: false when they drop it.
bool Shape(const smfreader::Event& e, const Settings& s, Message& out);

// What a MIDI file holds for the comparison, one at a time in the order the song plays it (a
// format-1 file's tracks merged by tick, equal ticks in track order): the messages the
// settings keep, and the tempo changes that time them.
class SongMessages {
 public:
  enum Item { kMessage, kTempo, kEnd };

  // Of a format-1 file the tracks [first, end) alone; kReadBuffers / parts is theirs to read
  // through.
  SongMessages(smfreader::Source& in, const smfreader::Outline& o, const Settings& s,
               uint32_t parts = 1, uint32_t first = 0, uint32_t end = UINT32_MAX)
      : song_(in, o, kReadBuffers / parts, kSysexKept, first, end), settings_(s) {}

  // A message into x (its time aside), or a tempo change at x.tick (of track x.track).
  Item Next(Expected& x, uint32_t& tempo) {
    while (const smfreader::Event* e = song_.Next()) {
      x.tick = song_.Tick();
      x.track = e->track;
      if (smfreader::TempoOf(*e, tempo)) return kTempo;
      if (Shape(*e, settings_, x.bytes)) return kMessage;
    }
    return kEnd;
  }

 private:
  // What the tracks are read through, in all.
  static constexpr size_t kReadBuffers = 8 << 20;
  smfreader::SongReader song_;
  Settings settings_;
};

// The expected messages, each with its exact time. The tracks of a format-1 file are merged
// in parts on threads of their own, while the comparison takes the messages (and merges the
// parts); where no thread can be started the whole file is read as the messages are asked for.
class ExpectedFeed {
 public:
  ExpectedFeed(smfreader::Source& in, const smfreader::Outline& o, const Settings& s);
  ExpectedFeed(const ExpectedFeed&) = delete;
  ExpectedFeed& operator=(const ExpectedFeed&) = delete;
  ~ExpectedFeed();

  // The next message into x; false after the last.
  bool Next(Expected& x) {
    // (The messages the merger made, while they last, here: the rest of the way out of line.)
    uint32_t tempo = 0;
    while (merging_ && at_ != end_) {
      if (Unpack(at_, x, tempo) == SongMessages::kMessage) {
        x.time = clock_.At(x.tick);
        return true;
      }
      clock_.AddTempo(x.tick, tempo);
    }
    return NextOtherwise(x);
  }

 private:
  // How many parts at most, and how many tracks at least make one.
  static constexpr uint32_t kParts = 4, kTracksAPart = 16;
  // Packed: the tick, the track, the size (kTempoMark for a tempo change), then the bytes
  // (or the tempo).
  static constexpr size_t kHead = 14;
  static constexpr uint16_t kTempoMark = 0xFFFF;
  static_assert(kHead + Message::kMax <= Pipe::kBlockSize && Message::kMax < kTempoMark);
  struct Part;

  bool NextOtherwise(Expected& x);
  static void Make(Part& part);
  void Merge();
  void Stop();
  static bool Ready(Part& p);
  // A part's next record as one number that orders them: by tick, equal ticks in track
  // order; kNoRecord once it has none.
  using Key = unsigned __int128;
  static constexpr Key kNoRecord = ~Key{0};
  static Key KeyOf(Part& p);
  template <typename Use>
  bool NextPart(Use&& use);

  // The record at `at` into x (its time aside), or its tempo change, and `at` past it.
  static SongMessages::Item Unpack(const uint8_t*& at, Expected& x, uint32_t& tempo) {
    uint16_t size = 0;
    std::memcpy(&x.tick, at, sizeof x.tick);
    std::memcpy(&x.track, at + 8, sizeof x.track);
    std::memcpy(&size, at + 12, sizeof size);
    at += kHead;
    if (size == kTempoMark) {
      std::memcpy(&tempo, at, sizeof tempo);
      at += sizeof tempo;
      return SongMessages::kTempo;
    }
    x.bytes.Assign(at, size);
    at += size;
    return SongMessages::kMessage;
  }

  std::vector<std::unique_ptr<Part>> parts_;
  std::vector<Key> keys_;                // of each part's next record, once the first is asked for
  std::unique_ptr<SongMessages> whole_;  // read here, without threads
  smfreader::Clock clock_;
  // The parts merged on a thread of their own, and the taker's place in what it made.
  Pipe merged_;
  std::thread merger_;
  bool merging_ = false;  // the merger runs
  const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace snt::verify
