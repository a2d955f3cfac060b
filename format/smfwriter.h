// Writes Standard MIDI Files: the header chunk, track chunks, and the events of a track with
// their delta times (variable-length quantities).
//
// The free functions append to a byte buffer and keep no state; TrackWriter adds the running
// status of a track and can hand its bytes on in pieces, for files written in constant memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace smfwriter {

using Bytes = std::vector<uint8_t>;

// The largest delta time or length a MIDI file can hold: four bytes of seven bits.
constexpr uint32_t kMaxVarLen = 0x0FFFFFFF;
constexpr size_t kChunkHeadSize = 8;

// v in `bytes` bytes, most significant first (bytes 1..4).
void AppendBe(Bytes& out, uint32_t v, int bytes);
// v as a variable-length quantity, all of its 32 bits: from 2^28 on that takes five bytes, which
// no reader accepts (kept: tests build such broken files with it). Writers of valid files keep
// within kMaxVarLen; TrackWriter masks its numbers to it.
void AppendVarLen(Bytes& out, uint32_t v);

// "MThd", length 6, format, track count and division.
Bytes HeaderChunk(uint16_t format, uint16_t tracks, uint16_t division);
// "MTrk" and a length; for a chunk written in pieces, whose length is filled in at the end.
void AppendTrackHead(Bytes& out, uint32_t length);
// "MTrk", the body's length, the body.
void AppendTrackChunk(Bytes& out, std::span<const uint8_t> body);

// One event as given: the delta time, then the bytes unchanged.
void AppendEvent(Bytes& out, uint32_t delta, std::span<const uint8_t> bytes);
// A meta event: FF, type, length, data.
void AppendMeta(Bytes& out, uint32_t delta, uint8_t type, std::span<const uint8_t> data);
// Set tempo (FF 51 03 and three bytes of microseconds per quarter note).
void AppendTempo(Bytes& out, uint32_t delta, uint32_t microsPerQuarter);
// End of track (FF 2F 00).
void AppendEndOfTrack(Bytes& out, uint32_t delta);

// The events of one track chunk. Channel messages drop their status byte when it repeats the
// previous one and running status is on; sysex, escape and meta events end the running status,
// as MIDI files require. Numbers beyond a variable-length quantity are masked to kMaxVarLen.
class TrackWriter {
 public:
  explicit TrackWriter(bool runningStatus = false) : running_(runningStatus) {}

  void SetRunningStatus(bool on) {
    running_ = on;
    if (!on) last_ = 0;
  }

  // A channel message with one data byte (Cn, Dn) or two; data bytes keep their low 7 bits.
  void Channel(uint32_t delta, uint8_t status, uint8_t d1);
  void Channel(uint32_t delta, uint8_t status, uint8_t d1, uint8_t d2);
  // F0, length, body: body is everything after F0, normally ending with F7.
  void Sysex(uint32_t delta, std::span<const uint8_t> body);
  // F7, length, bytes: any bytes sent as they are (a sysex continued, real time, system common).
  void Escape(uint32_t delta, std::span<const uint8_t> bytes);
  void Meta(uint32_t delta, uint8_t type, std::span<const uint8_t> data);
  void Text(uint32_t delta, uint8_t type, std::string_view text);
  void Tempo(uint32_t delta, uint32_t microsPerQuarter);
  // FF 58 04: numerator, denominator as a power of two, MIDI clocks per click, 32nds per quarter.
  void TimeSignature(uint32_t delta, uint8_t numerator, uint8_t denominatorPow2,
                     uint8_t clocksPerClick = 24, uint8_t thirtySecondsPerQuarter = 8);
  void EndOfTrack(uint32_t delta);

  // Everything written, drained or not.
  uint64_t Size() const { return drained_ + buf_.size(); }
  // The bytes not yet drained.
  const Bytes& Pending() const { return buf_; }

  // Hands the gathered bytes to sink (a callable taking std::span<const uint8_t>, returning
  // bool) and forgets them; returns what sink returned.
  template <typename Sink>
  bool Drain(Sink&& sink) {
    const bool ok = sink(std::span<const uint8_t>(buf_));
    drained_ += buf_.size();
    buf_.clear();
    return ok;
  }

 private:
  void PutDelta(uint32_t delta);
  void PutStatus(uint8_t status);
  void PutBlock(uint8_t lead, std::span<const uint8_t> bytes);

  Bytes buf_;
  uint64_t drained_ = 0;
  uint8_t last_ = 0;
  bool running_;
};

}  // namespace smfwriter
