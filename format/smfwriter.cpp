/*
 * Builds the bytes of Standard MIDI Files in memory: chunk heads, and events led by their delta
 * times. The free functions encode the numbers as given, while TrackWriter's events pass through
 * PutDelta and then PutStatus or PutBlock, which share the running status in last_. Events must be
 * appended in the order they play, since only the time between neighbours is stored.
 */
#include "format/smfwriter.h"

namespace smfwriter {

// Works down from the highest byte asked for: 0x1234 in 2 bytes gives 12 34. Bits above those
// bytes are dropped.
void AppendBe(Bytes& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Groups of seven bits are gathered lowest first, then pushed in reverse, because the file wants
// the highest first. The lowest group alone has bit 7 clear, which marks the end: 200 becomes 81
// 48, and 0 the single byte 00.
void AppendVarLen(Bytes& out, uint32_t v) {
  uint8_t tmp[5];
  int n = 0;
  tmp[n++] = static_cast<uint8_t>(v & 0x7F);
  while ((v >>= 7) != 0) tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
  while (n > 0) out.push_back(tmp[--n]);
}

Bytes HeaderChunk(uint16_t format, uint16_t tracks, uint16_t division) {
  Bytes out{'M', 'T', 'h', 'd'};
  AppendBe(out, 6, 4);
  AppendBe(out, format, 2);
  AppendBe(out, tracks, 2);
  AppendBe(out, division, 2);
  return out;
}

void AppendTrackHead(Bytes& out, uint32_t length) {
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  AppendBe(out, length, 4);
}

void AppendTrackChunk(Bytes& out, std::span<const uint8_t> body) {
  AppendTrackHead(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

void AppendEvent(Bytes& out, uint32_t delta, std::span<const uint8_t> bytes) {
  AppendVarLen(out, delta);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendMeta(Bytes& out, uint32_t delta, uint8_t type, std::span<const uint8_t> data) {
  AppendVarLen(out, delta);
  out.push_back(0xFF);
  out.push_back(type);
  AppendVarLen(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

void AppendTempo(Bytes& out, uint32_t delta, uint32_t microsPerQuarter) {
  // Only the low 24 bits fit: 500000 microseconds, or 120 quarters a minute, give 07 A1 20.
  const uint8_t d[3] = {static_cast<uint8_t>(microsPerQuarter >> 16),
                        static_cast<uint8_t>(microsPerQuarter >> 8),
                        static_cast<uint8_t>(microsPerQuarter)};
  AppendMeta(out, delta, 0x51, d);
}

void AppendEndOfTrack(Bytes& out, uint32_t delta) {
  AppendMeta(out, delta, 0x2F, {});
}

void TrackWriter::PutDelta(uint32_t delta) {
  // A delta of 2^28 thus becomes 0 instead of taking a fifth byte.
  AppendVarLen(buf_, delta & kMaxVarLen);
}

void TrackWriter::PutStatus(uint8_t status) {
  // With running status on, 90 90 writes the byte once, while 90 80 90 writes all three. With it
  // off last_ stays 0, so the first message after it is switched on writes its status.
  if (!running_ || status != last_) buf_.push_back(status);
  last_ = running_ ? status : 0;
}

void TrackWriter::PutBlock(uint8_t lead, std::span<const uint8_t> bytes) {
  buf_.push_back(lead);
  AppendVarLen(buf_, static_cast<uint32_t>(bytes.size()) & kMaxVarLen);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  // No channel status is 0, so the next channel message is sure to write its own.
  last_ = 0;
}

void TrackWriter::Channel(uint32_t delta, uint8_t status, uint8_t d1) {
  PutDelta(delta);
  PutStatus(status);
  buf_.push_back(d1 & 0x7F);
}

void TrackWriter::Channel(uint32_t delta, uint8_t status, uint8_t d1, uint8_t d2) {
  // The shorter form puts the delta, the status and the first data byte, so only the second is
  // left to add.
  Channel(delta, status, d1);
  buf_.push_back(d2 & 0x7F);
}

void TrackWriter::Sysex(uint32_t delta, std::span<const uint8_t> body) {
  PutDelta(delta);
  PutBlock(0xF0, body);
}

void TrackWriter::Escape(uint32_t delta, std::span<const uint8_t> bytes) {
  PutDelta(delta);
  PutBlock(0xF7, bytes);
}

void TrackWriter::Meta(uint32_t delta, uint8_t type, std::span<const uint8_t> data) {
  PutDelta(delta);
  buf_.push_back(0xFF);
  // With FF already out, the type serves as the lead byte; the length and data follow it as in a
  // sysex.
  PutBlock(type, data);
}

void TrackWriter::Text(uint32_t delta, uint8_t type, std::string_view text) {
  Meta(delta, type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void TrackWriter::Tempo(uint32_t delta, uint32_t microsPerQuarter) {
  const uint8_t d[3] = {static_cast<uint8_t>(microsPerQuarter >> 16),
                        static_cast<uint8_t>(microsPerQuarter >> 8),
                        static_cast<uint8_t>(microsPerQuarter)};
  Meta(delta, 0x51, d);
}

void TrackWriter::TimeSignature(uint32_t delta, uint8_t numerator, uint8_t denominatorPow2,
                                uint8_t clocksPerClick, uint8_t thirtySecondsPerQuarter) {
  const uint8_t d[4] = {numerator, denominatorPow2, clocksPerClick, thirtySecondsPerQuarter};
  Meta(delta, 0x58, d);
}

void TrackWriter::EndOfTrack(uint32_t delta) {
  Meta(delta, 0x2F, {});
}

}  // namespace smfwriter
