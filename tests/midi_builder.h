// Builds small MIDI files byte by byte for tests, and reads SONTRA files back. The bytes come
// from the project's MIDI file writer and the records from its record walker; this file only
// keeps the short names the tests use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "format/smfwriter.h"
#include "format/sontrafile.h"

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}
inline void Append(Bytes& b, const Bytes& v) {
  b.insert(b.end(), v.begin(), v.end());
}

// All 32 bits of v: five bytes from 2^28 on, for files that are broken on purpose.
inline Bytes VarLen(uint32_t v) {
  Bytes out;
  smfwriter::AppendVarLen(out, v);
  return out;
}

inline Bytes Be(uint32_t v, int bytes) {
  Bytes out;
  smfwriter::AppendBe(out, v, bytes);
  return out;
}

// A track's events: delta times and raw event bytes.
struct Track {
  Bytes data;
  Track& Event(uint32_t delta, std::initializer_list<int> bytes) {
    Bytes raw;
    Append(raw, bytes);
    smfwriter::AppendEvent(data, delta, raw);
    return *this;
  }
  Track& Raw(const Bytes& bytes) {
    Append(data, bytes);
    return *this;
  }
  Track& Tempo(uint32_t delta, uint32_t tempo) {
    smfwriter::AppendTempo(data, delta, tempo);
    return *this;
  }
  Track& End(uint32_t delta = 0) {
    smfwriter::AppendEndOfTrack(data, delta);
    return *this;
  }
};

inline Bytes Header(int format, int tracks, int division) {
  return smfwriter::HeaderChunk(static_cast<uint16_t>(format), static_cast<uint16_t>(tracks),
                                static_cast<uint16_t>(division));
}

inline Bytes Chunk(const Track& t) {
  Bytes b;
  smfwriter::AppendTrackChunk(b, t.data);
  return b;
}

inline Bytes MidiFile(int format, int division, std::initializer_list<Track> tracks) {
  Bytes b = Header(format, static_cast<int>(tracks.size()), division);
  for (const Track& t : tracks) Append(b, Chunk(t));
  return b;
}

struct Record {
  uint32_t time;  // as stored: the low 24 bits
  Bytes data;
  bool operator==(const Record&) const = default;
};

// Splits a SONTRA file's body into records (a cut record at the end is reported by ok=false).
inline std::vector<Record> Records(const Bytes& file, bool* ok = nullptr) {
  std::vector<Record> out;
  bool good = file.size() >= sontrafile::kHeaderSize;
  if (good) {
    sontrafile::RecordReader reader;
    reader.Feed(std::span<const uint8_t>(file).subspan(sontrafile::kHeaderSize));
    for (sontrafile::Record r; reader.Next(r);)
      out.push_back(Record{r.time24, Bytes(r.bytes.begin(), r.bytes.end())});
    good = reader.End().wholeRecords;
  }
  if (ok) *ok = good;
  return out;
}

inline std::string HeaderText(const Bytes& file) {
  return std::string(file.begin(), file.begin() + std::min<size_t>(32, file.size()));
}
