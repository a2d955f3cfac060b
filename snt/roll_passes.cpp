#include "snt/roll_passes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "midi/pipeline.h"

namespace snt::roll {

namespace {

// A full length field only says that the song is longer.
constexpr uint32_t kFullField = 999999;
// The threads that draw them, at most, and the memory of the layers they draw into.
constexpr unsigned kMostDrawing = 16;
constexpr size_t kLayerBytes = 64 << 20;

// The time of the last record, or the header's length if later.
uint64_t SongEnd(uint64_t last, const ReadResult& r) {
  uint64_t end = last;
  if (r.header.length != kFullField && r.header.length > end) end = r.header.length;
  return end;
}

// ReadEventBlocks for the first pass, which tells cuts where each block begins; a compressed
// body is decoded ahead, on a thread of its own.
ReadResult ReadFirst(Input& in, sontrafile::RecordReader& reader, Cuts& cuts,
                     const std::function<void()>& onFed) {
  return ReadEventBlocks(
      in, reader,
      [&](uint64_t due) {
        cuts.Begin(due);
        onFed();
      },
      [&cuts](const BlockStart& at) { return cuts.Block(at.input, at.body, at.decoder, at.table); },
      true);
}

// Reads up to n bytes at offset of fd: how many came, or 0, with the reason, when none could
// be read (the file ending there included: it was shorter when the first pass read it).
size_t ReadSomeAt(int fd, uint64_t offset, uint8_t* buf, size_t n, std::string& reason) {
  for (;;) {
    const ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && errno == EINTR) continue;
    reason = got < 0 ? std::string("cannot read: ") + std::strerror(errno)
                     : "the file changed while it was read";
    return 0;
  }
}

// Reads n bytes at offset of fd; false, with the reason, when they are not all there.
bool ReadAt(int fd, uint64_t offset, uint8_t* buf, size_t n, std::string& reason) {
  while (n > 0) {
    const size_t got = ReadSomeAt(fd, offset, buf, n, reason);
    if (got == 0) return false;
    buf += got;
    offset += got;
    n -= got;
  }
  return true;
}

// The second pass: the notes and changes in the window, the song read again in the parts the
// first pass cut it into, each part paired from the notes sounding at its start and drawn on a
// thread of its own into a layer of the picture; the layers are laid over the picture in the
// song's order, so that each pixel shows what the last note drawn there in a walk of the whole
// song would leave. Then the notes still sounding at the end.
class SecondPass {
 public:
  SecondPass(Roll& roll, const Window& win, int fd, bool compressed, const Cuts& cuts,
             const std::vector<StruckKeys::Sounding>& sounding, uint64_t bodyEnd, uint64_t songEnd,
             unsigned threads, size_t layerBytes)
      : roll_(roll),
        win_(win),
        fd_(fd),
        compressed_(compressed),
        resumes_(cuts.Resumes()),
        marks_(cuts.Marks()),
        sounding_(sounding),
        bodyEnd_(bodyEnd),
        songEnd_(songEnd),
        layers_(std::max<size_t>(1, kLayerBytes / std::max<size_t>(layerBytes, 1))),
        drawing_(static_cast<unsigned>(std::max<size_t>(
            1, std::min<size_t>({threads, resumes_.size(), kMostDrawing, layers_})))),
        parts_(std::min<size_t>({layers_, resumes_.size(), size_t{drawing_} + 2}),
               resumes_.size()) {}

  // Draws it all; false, with the reason, when the file could not be read again.
  bool Draw(std::string& reason) {
    std::vector<std::thread> threads;
    try {
      for (unsigned k = 0; k < drawing_; ++k) threads.emplace_back([this] { Work(); });
    } catch (const std::system_error& e) {
      if (threads.empty()) {
        reason = std::string("cannot start a thread: ") + e.what();
        return false;
      }
    }
    // The parts in the song's order, up to the first that could not be read.
    bool ok = true;
    size_t k = 0;
    while (Part* part = parts_.Take(k)) {
      if (!part->ok) {
        ok = false;
        reason = part->failure;
        parts_.Leave();  // no part is begun now
        break;
      }
      roll_.Overlay(part->canvas);
      parts_.GiveBack(k);
    }
    for (std::thread& t : threads) t.join();
    if (!ok) return false;
    // The notes still sounding at the end last to it.
    Canvas picture = roll_.Picture();
    Pairing last(
        [&](const Note& n, bool ended) {
          if (ended && win_.Shows(n)) roll_.DrawNote(n, picture);
        },
        [](int, bool, uint64_t) {});
    last.Resume(sounding_.back());
    last.Finish(songEnd_);
    roll_.Drawn(picture);
    return true;
  }

 private:
  // A part drawn into a layer of its own, or why it could not be.
  struct Part {
    std::vector<uint32_t> pixels;
    Canvas canvas;
    bool ok = false;
    std::string failure;
  };

  void Work() {
    std::vector<uint8_t> bytes;
    Canvas* canvas = nullptr;
    Pairing pair(
        [&](const Note& n, bool ended) {
          if (ended && win_.Shows(n)) roll_.DrawNote(n, *canvas);
        },
        [&](int ch, bool program, uint64_t t) {
          if (win_.Shows(t) && t <= win_.to) roll_.DrawChange(ch, program, t, *canvas);
        });
    size_t k = 0;
    while (Part* part = parts_.Claim(k)) {
      part->ok = false;
      try {
        if (part->canvas.pixels == nullptr) part->canvas = roll_.Layer(part->pixels);
        canvas = &part->canvas;
        size_t skip = 0;
        part->ok = Read(k, bytes, skip, part->failure);
        if (part->ok) {
          pair.Resume(sounding_[k]);
          part->ok = Walk(k, bytes, skip, pair, part->failure);
        }
      } catch (const std::bad_alloc&) {
        part->failure = "Out of memory";
      }
      parts_.Hand(k);
    }
  }

  // The body bytes of part k into bytes, from its first record on (skipped: those before it).
  bool Read(size_t k, std::vector<uint8_t>& bytes, size_t& skip, std::string& reason) {
    const Resume& at = resumes_[k];
    const uint64_t end = k + 1 < resumes_.size() ? resumes_[k + 1].offset : bodyEnd_;
    const size_t need = static_cast<size_t>(end - at.offset);
    if (!compressed_) {
      bytes.resize(need);
      skip = 0;
      return ReadAt(fd_, sontrafile::kHeaderSize + at.offset, bytes.data(), need, reason);
    }
    const DecodingMark& m = marks_[at.mark];
    uint8_t table[zipper::kTableSize];
    std::memcpy(table, m.table.get(), sizeof table);
    unzipper::Decoder decoder(table, m.place);
    constexpr size_t kBlock = 1 << 16;
    skip = static_cast<size_t>(at.offset - m.body);
    uint8_t in[kBlock];
    uint64_t input = m.input;
    size_t have = 0;
    bytes.resize(skip + need + unzipper::Decoder::MaxPieceOutput(kBlock));
    while (have < skip + need) {
      const size_t got = ReadSomeAt(fd_, input, in, kBlock, reason);
      if (got == 0) return false;
      input += got;
      if (bytes.size() < have + unzipper::Decoder::MaxPieceOutput(kBlock))
        bytes.resize(have + unzipper::Decoder::MaxPieceOutput(kBlock));
      have += decoder.Put(in, got, bytes.data() + have);
    }
    bytes.resize(skip + need);
    return true;
  }

  // Pairs and draws the records of part k.
  template <class Pair>
  bool Walk(size_t k, const std::vector<uint8_t>& bytes, size_t skip, Pair& pair,
            std::string& reason) {
    const Resume& at = resumes_[k];
    uint64_t wraps = at.wraps;
    uint32_t last24 = at.lastTime24;
    uint8_t running = at.running;
    const uint8_t* p = bytes.data() + skip;
    const uint8_t* const end = bytes.data() + bytes.size();
    while (p < end) {
      if (end - p < static_cast<ptrdiff_t>(sontrafile::kRecordHeadSize) ||
          end - p < static_cast<ptrdiff_t>(sontrafile::kRecordHeadSize + p[3])) {
        reason = "the file changed while it was read";
        return false;
      }
      const uint32_t t24 = sontrafile::UnpackTime24(p);
      wraps += t24 < last24;  // as the record reader unwraps the time
      last24 = t24;
      const uint64_t time = wraps * sontrafile::kTimeWrap + t24;
      const size_t n = p[sontrafile::kRecordHeadSize - 1];
      sontrafile::ForEachChannelMessage({p + sontrafile::kRecordHeadSize, n}, running,
                                        [&](uint8_t status, uint8_t data1, uint8_t data2) {
                                          pair.Take(time, status, data1, data2);
                                        });
      p += sontrafile::kRecordHeadSize + n;
    }
    return true;
  }

  Roll& roll_;
  const Window& win_;
  const int fd_;
  const bool compressed_;
  const std::vector<Resume>& resumes_;
  const std::vector<DecodingMark>& marks_;
  const std::vector<StruckKeys::Sounding>& sounding_;  // at each part's start, then at the end
  const uint64_t bodyEnd_, songEnd_;
  const size_t layers_;     // that the memory allows
  const unsigned drawing_;  // threads
  // The parts, numbered from the first, handed from the threads that draw them to the one that
  // lays them over the picture.
  pipeline::Handover<Part> parts_;
};

}  // namespace

bool ReadFirstPass(Passes& p, const Window& win, FirstPass& out) {
  // Where the song ends and which keys the window holds, and where the second pass may begin
  // its parts, with the notes sounding there. A window from the start to the end shows every
  // note, and every note on begins one: its keys are those of the note ons, without pairing.
  Extent& e = out.extent;
  Cuts& cuts = out.cuts;
  std::vector<StruckKeys::Sounding>& sounding = out.sounding;
  const auto noChange = [](int, bool, uint64_t) {};
  Pairing first(
      [&](const Note& n, bool ended) {
        if (ended && win.Shows(n)) e.Add(n.channel, n.key);
      },
      noChange);
  const bool whole = win.from == 0 && !win.toGiven;
  uint64_t last = 0;
  if (whole) {
    // Which keys each channel strikes, marked on threads of their own while this one reads,
    // then added to the extent at the end.
    sontrafile::RecordReader reader;  // (the marking needs the running status at a record)
    StruckKeys striking;
    out.read = ReadFirst(p.first, reader, cuts, [&] {
      bool first = true;
      for (sontrafile::Record rec; reader.Next(rec); first = false) {
        last = rec.time;
        if (cuts.At(rec, rec.runningStatus)) striking.Cut();
        striking.Add(rec, first);
      }
      striking.Moved();
    });
    const StruckKeys::Table struck = striking.Finish(&sounding);
    for (int ch = 0; ch < 16; ++ch)
      for (int k = 0; k < 128; ++k)
        if (struck[ch][k]) e.Add(ch, k);
  } else {
    // (The pairing carries the running status over the bytes it walks anyway.)
    sontrafile::RecordReader reader(false);
    out.read = ReadFirst(p.first, reader, cuts, [&] {
      for (sontrafile::Record rec; reader.Next(rec);) {
        if (cuts.At(rec, first.Running())) sounding.push_back(first.Notes());
        first.Add(rec);
      }
    });
    sounding.push_back(first.Notes());
  }
  if (!out.read.ok) return false;
  e.end = SongEnd(whole ? last : first.Last(), out.read);
  first.Finish(e.end);
  return true;
}

bool DrawSecondPass(Roll& roll, const Window& win, const Passes& p, const FirstPass& first,
                    unsigned threads, size_t layerBytes, std::string& reason) {
  SecondPass second(roll, win, p.fd, first.read.header.compressed, first.cuts, first.sounding,
                    first.read.bodyBytes, first.extent.end, threads, layerBytes);
  return second.Draw(reason);
}

}  // namespace snt::roll
