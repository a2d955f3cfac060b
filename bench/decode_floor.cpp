// The decoding floor: the least any converter has to do with a Standard MIDI File, timed
// without the converter's code. Each file is read through a 1 MiB buffer and every event of
// every track chunk is decoded once: the variable-length delta, the status (or the running
// status), a channel message's one or two data bytes, a meta event's type and length and a
// system exclusive's length (their bodies skipped). Only a count and a checksum of what was
// decoded are kept, so that nothing can be left out; nothing is written.
//
//   decode_floor [-j N] FILES-OR-FOLDERS...
//
// -j N decodes N files at once (a folder stands for its *.mid files). Prints the files, the
// events decoded, the seconds from the first read to the last event, and the checksum.
#include <cstring>
#include <stdexcept>

#include "bench/floor.h"

namespace {

// One file through the worker's buffer; offset() counts the bytes consumed so far.
class Input {
 public:
  Input(const std::string& path, std::uint8_t* buffer)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), buf_(buffer) {
    if (fd_ < 0) throw std::runtime_error(std::strerror(errno));
  }
  ~Input() { ::close(fd_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::uint64_t offset() const { return base_ + pos_; }
  bool AtEnd() { return pos_ == end_ && !Fill(); }
  unsigned Byte() {
    if (pos_ == end_ && !Fill()) throw std::runtime_error("cut short");
    return buf_[pos_++];
  }
  void Skip(std::uint64_t n) {
    while (n > end_ - pos_) {
      n -= end_ - pos_;
      pos_ = end_;
      if (!Fill()) throw std::runtime_error("cut short");
    }
    pos_ += n;
  }
  std::uint32_t Number(int bytes) {  // big-endian
    std::uint32_t v = 0;
    while (bytes-- > 0) v = v << 8 | Byte();
    return v;
  }
  std::uint32_t Vlq() {  // up to four bytes of seven bits, the high bit set on all but the last
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned b = Byte();
      v = v << 7 | (b & 0x7F);
      if (b < 0x80) return v;
    }
    throw std::runtime_error("a variable-length number of more than four bytes");
  }

 private:
  bool Fill() {
    base_ += end_;
    pos_ = end_ = 0;
    long got = floors::ReadSome(fd_, buf_, floors::kBuffer);
    if (got < 0) throw std::runtime_error(std::strerror(errno));
    end_ = static_cast<std::size_t>(got);
    return got > 0;
  }

  int fd_;
  std::uint8_t* buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t base_ = 0;
};

struct alignas(64) Tally {
  std::uint64_t files = 0, events = 0, sum = 0;
  bool failed = false;
};

void Decode(Input& in, Tally& t) {
  if (in.Number(4) != 0x4D546864) throw std::runtime_error("no MThd header");  // "MThd"
  std::uint32_t length = in.Number(4);
  if (length < 6) throw std::runtime_error("a header shorter than 6 bytes");
  std::uint64_t sum = in.Number(2);  // format
  sum = sum * 31 + in.Number(2);     // tracks
  sum = sum * 31 + in.Number(2);     // division
  in.Skip(length - 6);
  std::uint64_t events = 0;
  while (!in.AtEnd()) {
    std::uint32_t id = in.Number(4);
    length = in.Number(4);
    std::uint64_t end = in.offset() + length;
    if (id != 0x4D54726B) {  // not "MTrk": skipped whole
      in.Skip(length);
      continue;
    }
    unsigned status = 0;
    std::uint64_t time = 0;
    while (in.offset() < end) {
      time += in.Vlq();
      unsigned b = in.Byte(), first;
      if (b < 0x80) {  // running status: b is the first data byte
        if (status == 0) throw std::runtime_error("a data byte with no status before it");
        first = b;
        b = status;
      } else if (b < 0xF0) {
        status = b;
        first = in.Byte();
      } else if (b == 0xFF) {  // meta: type, length, body
        unsigned type = in.Byte();
        std::uint32_t n = in.Vlq();
        in.Skip(n);
        sum = sum * 31 + (time ^ (std::uint64_t{type} << 32 | n));
        ++events;
        continue;
      } else if (b == 0xF0 || b == 0xF7) {  // system exclusive: length, body
        std::uint32_t n = in.Vlq();
        in.Skip(n);
        sum = sum * 31 + (time ^ (std::uint64_t{b} << 32 | n));
        ++events;
        continue;
      } else {
        throw std::runtime_error("a system common or real-time status in a track");
      }
      // Program change and channel pressure (0xC0-0xDF) have one data byte, the others two.
      unsigned second = (b & 0xE0) == 0xC0 ? 0 : in.Byte();
      sum = sum * 31 + (time ^ (b << 16 | first << 8 | second));
      ++events;
    }
    if (in.offset() != end) throw std::runtime_error("an event past the end of its track");
  }
  t.events += events;
  t.sum += sum;  // the files' sums added: the same whatever the order the jobs took them in
  ++t.files;
}

}  // namespace

int main(int argc, char** argv) {
  floors::Args args = floors::Parse(argc, argv, false, "decode_floor [-j N] FILES-OR-FOLDERS...");
  std::vector<Tally> tallies(args.jobs);
  auto start = std::chrono::steady_clock::now();
  floors::ForEach(args.jobs, args.files,
                  [&](unsigned worker, const std::string& file, std::uint8_t* buffer) {
                    try {
                      Input in(file, buffer);
                      Decode(in, tallies[worker]);
                    } catch (const std::exception& e) {
                      std::fprintf(stderr, "decode_floor: %s: %s\n", file.c_str(), e.what());
                      tallies[worker].failed = true;
                    }
                  });
  double seconds = floors::Since(start);
  Tally all;
  for (const Tally& t : tallies) {
    all.files += t.files;
    all.events += t.events;
    all.sum += t.sum;
    all.failed = all.failed || t.failed;
  }
  std::printf("files %llu events %llu seconds %.4f checksum %016llx\n",
              static_cast<unsigned long long>(all.files),
              static_cast<unsigned long long>(all.events), seconds,
              static_cast<unsigned long long>(all.sum));
  return all.failed ? 1 : 0;
}
