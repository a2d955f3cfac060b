// What the pieces of snt verify share: the settings it checks by, a message as both sides hold
// it, the two sides' messages, the report, and the pipe that carries packed messages from one
// thread to another. The pieces: the expected side (verify_expected), the found side
// (verify_found), the comparison (verify_compare), the report's forms (verify_report) and the
// command (verify).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "midi/diagnostics.h"
#include "midi/pipeline.h"
#include "snt/smfreader.h"
#include "snt/sntio.h"

namespace snt::verify {

constexpr size_t kSysexKept = 253;  // the converter keeps F0 and 251 data bytes, then F7
constexpr size_t kMismatchesShown = 10;
constexpr size_t kLookAhead = 32;  // how far a lost message is searched for, to resynchronise

struct Settings {
  int compliancy = 1;
  bool filter = false;
  size_t chunk =
      SIZE_MAX;  // messages a chunk of the lanes (verify_lanes): 0 none, else the default
};

// Copies n bytes, most often a channel message's few: those without a loop, which the
// compiler would make a call to memcpy.
inline void CopyBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n <= 3) {
    if (n == 0) return;
    to[0] = from[0];  // the first, the middle and the last of 1 to 3
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  } else {
    std::memcpy(to, from, n);
  }
}

// The bytes of one message, the status always standing (a record holds at most 255, and a
// running status may be added).
struct Message {
  static constexpr size_t kMax = 256;
  uint16_t size = 0;
  uint8_t bytes[kMax] = {};

  void Assign(const uint8_t* p, size_t n) {
    size = static_cast<uint16_t>(n);
    CopyBytes(bytes, p, n);
  }
  bool operator==(const Message& o) const {
    if (size != o.size) return false;
    if (size > 3) return std::memcmp(bytes, o.bytes, size) == 0;
    for (size_t i = 0; i < size; ++i)
      if (bytes[i] != o.bytes[i]) return false;
    return true;
  }
};

// The kinds a report counts.
constexpr size_t kKinds = 7;
constexpr const char* kKindNames[kKinds] = {"sysex",          "note_off",   "note_on", "controller",
                                            "program_change", "pitch_bend", "other"};

inline size_t KindOf(const Message& m) {
  const uint8_t s = m.bytes[0];
  if (s == 0xF0) return 0;
  switch (s >> 4) {
    case 0x8:
      return 1;
    case 0x9:
      return 2;
    case 0xB:
      return 3;
    case 0xC:
      return 4;
    case 0xE:
      return 5;
    default:
      return 6;
  }
}

// (The fields a comparison reads stand first, with a short message's bytes.)
struct Expected {
  smfreader::ExactTime time;
  uint64_t tick = 0;  // on the song's time line
  uint32_t track = 0;
  Message bytes;
};

struct Found {
  uint64_t time = 0;
  Message bytes;  // running status resolved
};

// An expected message or tempo change as the expected side's threads hand them on: the tick,
// the track, the size (kTempoMark for a tempo change), then the bytes (or the tempo).
struct PackedExpected {
  static constexpr size_t kHead = 14;
  static constexpr uint16_t kTempoMark = 0xFFFF;
  static_assert(Message::kMax < kTempoMark);

  // The record at `at` into x (its time aside), or its tempo change (false), and `at` past it.
  static bool Unpack(const uint8_t*& at, Expected& x, uint32_t& tempo) {
    uint16_t size = 0;
    std::memcpy(&x.tick, at, sizeof x.tick);
    std::memcpy(&x.track, at + 8, sizeof x.track);
    std::memcpy(&size, at + 12, sizeof size);
    at += kHead;
    if (size == kTempoMark) {
      std::memcpy(&tempo, at, sizeof tempo);
      at += sizeof tempo;
      return false;
    }
    x.bytes.Assign(at, size);
    at += size;
    return true;
  }
  // Whether the record at `at` is a tempo change, and its length.
  static bool IsTempo(const uint8_t* at) { return SizeField(at) == kTempoMark; }
  static size_t Length(const uint8_t* at) {
    const uint16_t size = SizeField(at);
    return kHead + (size == kTempoMark ? sizeof(uint32_t) : size);
  }

 private:
  static uint16_t SizeField(const uint8_t* at) {
    uint16_t size = 0;
    std::memcpy(&size, at + 12, sizeof size);
    return size;
  }
};

// The outcome of checking one MIDI file. The mismatches' texts and the report's forms are
// verify_report's.
struct Report {
  std::string name;
  std::string failure;  // the check could not be made
  size_t expected = 0, found = 0, mismatches = 0;
  std::map<std::string, uint64_t> matched;  // by kind
  double largest = 0.0;                     // units, signed: found - exact
  std::vector<std::string> shown;
  // What the conversion found wrong in the file, which mismatches may come from.
  midifile::Diagnostics diagnostics;

  bool Ok() const { return failure.empty() && mismatches == 0; }
  // An expected message not found, a found message not expected, and an expected message found
  // more than a unit off its exact time.
  void Missing(const Expected& x);
  void Extra(const Found& f);
  void OffTime(const Expected& x, const Found& f);  // (or early)

 private:
  void Mismatch(std::string text);
};

// The report as text on stdout (nothing for a file not checked: that is on stderr), and as one
// JSON object's text.
void PrintText(const Report& r);
std::string JsonLine(const Report& r);

// Packed messages handed from a thread that makes them to the thread that takes them, in
// blocks of bytes so that the two share little memory: at most kBlocks blocks are in flight,
// the maker waits while all are full and the taker while all are empty.
class Pipe {
 public:
  static constexpr size_t kBlockSize = 1 << 16, kBlocks = 8;
  // What the two threads each change stands this far apart, so that neither slows the other.
  static constexpr size_t kCacheLine = 64;

  Pipe() : blocks_(kBlocks) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The maker's side: room for a record of n bytes, n <= kBlockSize (a full block is handed
  // over first); nullptr once the taker has gone.
  uint8_t* Room(size_t n) {
    if (block_ != nullptr && used_ + n > kBlockSize) {
      Hand(false);
      block_ = nullptr;
    }
    if (block_ == nullptr && !Claim()) return nullptr;
    uint8_t* p = block_->bytes.get() + used_;
    used_ += n;
    return p;
  }
  // Hands over the last block; failed: memory ran out on the way.
  void Close(bool failed) {
    if (block_ != nullptr || Claim()) Hand(failed);
    blocks_.End();
  }

  // The taker's side: the records of the next block; empty after the last. Memory that ran
  // out on the maker's side is thrown here.
  std::span<const uint8_t> Take() {
    if (holding_) {
      holding_ = false;
      blocks_.GiveBack(held_);
    }
    const Block* b = blocks_.Take(held_);
    if (b == nullptr) return {};
    holding_ = true;
    if (b->failed) throw std::bad_alloc();
    return {b->bytes.get(), b->used};
  }
  // The taker goes: the maker stops at the next block it would wait for.
  void Leave() { blocks_.Leave(); }

 private:
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;  // (made once, at the first claim of its slot)
    size_t used = 0;
    bool failed = false;
  };

  bool Claim() {
    block_ = blocks_.Claim(number_);
    if (block_ == nullptr) return false;
    if (!block_->bytes) block_->bytes = std::make_unique<uint8_t[]>(kBlockSize);
    used_ = 0;
    return true;
  }
  void Hand(bool failed) {
    block_->used = used_;
    block_->failed = failed;
    blocks_.Hand(number_);
  }

  pipeline::Handover<Block> blocks_;
  // The maker's block being filled, on a cache line of its own: it changes with every record.
  alignas(kCacheLine) Block* block_ = nullptr;
  size_t used_ = 0;
  size_t number_ = 0;
  // The taker's.
  alignas(kCacheLine) bool holding_ = false;
  size_t held_ = 0;
};

}  // namespace snt::verify
