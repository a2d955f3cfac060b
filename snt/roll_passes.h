// snt roll's two passes over the event file, record by record. The first finds the song's end
// and the keys in the window, and cuts the song into parts about a megabyte of the body apart,
// noting at each cut what the reading and the pairing hold there; the second reads the parts
// again, side by side on threads of their own, each paired from the notes sounding at its start
// and drawn into a layer of the picture of its own, and lays the layers over the picture in the
// song's order. So only the picture, its layers and the parts being drawn are held in memory,
// whatever the size of the song.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compress/unzipper.h"
#include "format/sontrafile.h"
#include "snt/roll_draw.h"
#include "snt/roll_internal.h"
#include "snt/sntio.h"
#include "snt/struck_keys.h"

namespace snt::roll {

// The event file opened for both passes: the first reads it in order, the second in parts
// at their offsets, side by side.
struct Passes {
  Input first;
  int fd = -1;  // the same file, for the second pass
  Passes() = default;
  Passes(const Passes&) = delete;
  Passes& operator=(const Passes&) = delete;
  ~Passes() {
    if (fd >= 0) close(fd);
  }
};

// The second pass draws the song in parts of about this many bytes of the body, side by side.
constexpr uint64_t kPartBytes = 1 << 20;
// Where a part of the second pass begins: a record, with what the reading and the pairing hold
// there.
struct Resume {
  uint64_t offset = 0;      // of the record, in the body
  uint64_t wraps = 0;       // the steps back of the 24-bit time before it
  uint32_t lastTime24 = 0;  // the time in the head before it
  uint8_t running = 0;      // the running status at it
  size_t mark = 0;          // a compressed body: the decoding's mark to resume from
};

// Where the decoding of a compressed body can resume: its place and table there, and where that
// is in the file and in the body.
struct DecodingMark {
  uint64_t input = 0, body = 0;
  unzipper::Decoder::Place place;
  std::unique_ptr<uint8_t[]> table;
};

// The first pass's record of where the second may begin its parts: about every kPartBytes of
// the body, at the first record from there on. Block is called where the body is read (which
// may be a thread of its own, decoding ahead), Begin and At where its records are taken.
class Cuts {
 public:
  // What Block returns for a block at which no part is due.
  static constexpr uint64_t kNoCut = ~uint64_t{0};

  // Before each block of the file is read: input bytes read so far, body bytes fed so far, and
  // the decoding (nullptr for a plain body). The body offset from which a part is due, or
  // kNoCut, for Begin.
  uint64_t Block(uint64_t input, uint64_t body, const unzipper::Decoder* decoder,
                 const uint8_t* table) {
    if (body < next_) return kNoCut;
    next_ = body + kPartBytes;
    if (decoder == nullptr) return body;
    DecodingMark m;
    m.input = input;
    m.body = body;
    m.place = decoder->Where();
    m.table = std::make_unique<uint8_t[]>(zipper::kTableSize);
    std::memcpy(m.table.get(), table, zipper::kTableSize);
    marks_.push_back(std::move(m));
    return body;
  }
  // Before the records of each block, with what Block returned for it.
  void Begin(uint64_t due) {
    if (due == kNoCut) return;
    due_ = true;
    from_ = due;
    ++dues_;
  }
  // Before each record, with the running status at it: whether a part begins there.
  bool At(const sontrafile::Record& rec, uint8_t running) {
    const bool cut = due_ && rec.offset >= from_;
    if (cut) {
      due_ = false;
      resumes_.push_back(
          {rec.offset, lastTime_ / sontrafile::kTimeWrap, lastTime24_, running, dues_ - 1});
    }
    lastTime_ = rec.time;
    lastTime24_ = rec.time24;
    return cut;
  }

  const std::vector<Resume>& Resumes() const { return resumes_; }
  const std::vector<DecodingMark>& Marks() const { return marks_; }

 private:
  // Block's.
  std::vector<DecodingMark> marks_;
  uint64_t next_ = 0;
  // Begin's and At's.
  std::vector<Resume> resumes_;
  uint64_t from_ = 0;
  size_t dues_ = 0;  // blocks begun so far at which a part was due (each has its mark when
                     // the body is compressed)
  bool due_ = false;
  uint64_t lastTime_ = 0;
  uint32_t lastTime24_ = 0;
};

// What the first pass learns: the song's end and the keys the window holds, how the reading
// ended, where the second pass may begin its parts, and the notes sounding at each of those
// places and after the last record.
struct FirstPass {
  Extent extent;
  ReadResult read;
  Cuts cuts;
  std::vector<StruckKeys::Sounding> sounding;
};

// Reads p.first for the window win (whose end, unless given, is the song's); false, with
// out.read's reason, when the file could not be read.
bool ReadFirstPass(Passes& p, const Window& win, FirstPass& out);

// Draws the notes and changes in the window into roll (between its BeginNotes and EndNotes),
// reading p again in the parts that the first pass cut it into, on up to `threads` threads into
// layers of layerBytes each; false, with the reason, when the file could not be read again.
bool DrawSecondPass(Roll& roll, const Window& win, const Passes& p, const FirstPass& first,
                    unsigned threads, size_t layerBytes, std::string& reason);

}  // namespace snt::roll
