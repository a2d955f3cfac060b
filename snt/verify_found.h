// snt verify's found side: the messages of the event file that the conversion made, running
// status resolved, one at a time in the file's order. They are read from the file, or taken as
// the converter makes the file, on a thread other than the comparison's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "format/sontrafile.h"
#include "midi/pipeline.h"
#include "snt/sntio.h"
#include "snt/verify_internal.h"
#include "snt/verify_lanes.h"

namespace snt::verify {

// A message of an event file into f, running status resolved.
void CopyFound(const sontrafile::Record& rec, const sontrafile::Message& m, Found& f);

// The found messages, read from the event file on a thread of their own (or packed by a
// thread that has the records) while the comparison takes them.
class FoundFeed {
 public:
  // With chunks, the messages go through it to the lanes instead of to Next.
  explicit FoundFeed(FoundChunker* chunks = nullptr) : chunks_(chunks) {}
  FoundFeed(const FoundFeed&) = delete;
  FoundFeed& operator=(const FoundFeed&) = delete;
  ~FoundFeed();
  // Reads in on a thread of its own; false when no thread can be started: the caller reads the
  // file itself then.
  bool Start(Input& in);

  // The next message into f; false after the last, with Read telling how the reading ended.
  bool Next(Found& f) {
    while (at_ == end_) {
      std::span<const uint8_t> block = pipe_.Take();
      if (block.empty()) return false;
      at_ = block.data();
      end_ = at_ + block.size();
    }
    std::memcpy(&f.time, at_, sizeof f.time);
    uint16_t size = 0;
    std::memcpy(&size, at_ + 8, sizeof size);
    f.bytes.Assign(at_ + kHead, size);
    at_ += kHead + size;
    return true;
  }
  const ReadResult& Read() const { return read_; }
  // Waits for the thread Start started to end (once its last messages are taken).
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  // The maker's side, for records that come from elsewhere (a conversion being made): the
  // messages of a record; false once the taker has gone.
  bool Pack(const sontrafile::Record& rec);
  // The memory of the records packed so far is to be used again.
  void Moved() {
    if (chunks_ != nullptr) chunks_->Moved();
  }
  // ... and its end, with how the reading ended; failed: memory ran out on the way.
  void Close(ReadResult read, bool failed);
  // Packs the records of an event file, as long as the taker is there.
  ReadResult PackFile(Input& in);
  // The taker goes (the maker's next Pack is false).
  void Leave() {
    pipe_.Leave();
    if (chunks_ != nullptr) chunks_->Leave();
  }

 private:
  // A message packed: time, size, then its bytes (running status resolved).
  static constexpr size_t kHead = 10;
  static_assert(sizeof(sontrafile::Record::time) == 8 && sizeof(Found::time) == 8);
  static_assert(kHead + Message::kMax <= Pipe::kBlockSize);

  void Make(Input& in);

  Pipe pipe_;
  FoundChunker* chunks_;  // or the lanes
  std::thread thread_;
  ReadResult read_;
  // The taker's place.
  alignas(Pipe::kCacheLine) const uint8_t* at_ = nullptr;
  const uint8_t* end_ = nullptr;
};

// The re-timed file of a conversion as the converter makes it, read record by record into a
// found feed: its messages are compared while the conversion goes on. The header is only
// checked (its length field is set at the end); what ends the reading is as for a file.
class StreamedFile final : public pipeline::Sink {
 public:
  explicit StreamedFile(FoundFeed& found) : found_(found) {}

  void Put(uint8_t* data, size_t n) override;
  // Whether any of the file came (a format-0 song's comes only once it is complete).
  bool Came() const { return headLen_ > 0; }
  // How the reading ended, once the conversion has.
  ReadResult End() const;

 private:
  FoundFeed& found_;
  uint8_t head_[sontrafile::kHeaderSize] = {};
  size_t headLen_ = 0;
  sontrafile::RecordReader reader_;
  bool gone_ = false;  // the comparison has ended
};

// Converts the MIDI file with the converter core into an unnamed file; copy, when given, takes
// a format-1 song's re-timed file as it is made.
// The conversion's diagnostics go to diagnostics.
bool Convert(const std::string& midi, const Settings& s, UnnamedFile& out, std::string& reason,
             midifile::Diagnostics& diagnostics, pipeline::Sink* copy = nullptr);

}  // namespace snt::verify
