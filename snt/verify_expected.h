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
#include "snt/verify_lanes.h"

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
      if (PackedExpected::Unpack(at_, x, tempo)) {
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
  static constexpr size_t kHead = PackedExpected::kHead;
  static_assert(kHead + Message::kMax <= Pipe::kBlockSize);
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

// The expected messages for the lanes: the song's tracks read in parts, each on a thread of its
// own, each part's records handed range by range to the lanes (Lanes::Claim), which merge them.
class ExpectedRanges {
 public:
  // The parts the lanes are to be started with.
  static unsigned PartsOf(const smfreader::Outline& o);
  // Starts the parts' threads once the lanes have started; Started tells whether they all did
  // (else the lanes are gone).
  ExpectedRanges(smfreader::Source& in, const smfreader::Outline& o, const Settings& s,
                 Lanes& lanes);
  ExpectedRanges(const ExpectedRanges&) = delete;
  ExpectedRanges& operator=(const ExpectedRanges&) = delete;
  ~ExpectedRanges();
  bool Started() const { return started_; }

 private:
  // How many parts at most, and how many tracks at least make one. Beside the conversion's
  // threads and the lanes, six parts keep the song's reading ahead of the comparison: eight
  // crowd the cores (4% slower on the bench's largest song), four fall behind (8%).
  static constexpr uint32_t kParts = 6, kTracksAPart = 8;
  struct Part;
  void Make(Part& part);

  Lanes& lanes_;
  std::vector<std::unique_ptr<Part>> parts_;
  bool started_ = false;
};

}  // namespace snt::verify
