#include "snt/verify_found.h"

#include <algorithm>
#include <new>
#include <utility>

#include "midi/converter.h"

namespace snt::verify {

void CopyFound(const sontrafile::Record& rec, const sontrafile::Message& m, Found& f) {
  f.time = rec.time;
  Message& b = f.bytes;
  b.size = 0;
  if (m.runningStatus) b.bytes[b.size++] = m.status;
  std::memcpy(b.bytes + b.size, m.bytes.data(), m.bytes.size());
  b.size = static_cast<uint16_t>(b.size + m.bytes.size());
}

FoundFeed::~FoundFeed() {
  if (!thread_.joinable()) return;
  Leave();
  thread_.join();
}

bool FoundFeed::Start(Input& in) {
  return StartThread(thread_, [this, &in] { Make(in); });
}

bool FoundFeed::Pack(const sontrafile::Record& rec) {
  if (chunks_ != nullptr) return chunks_->Put(rec);
  return ForEachFound(rec.bytes, rec.runningStatus,
                      [&](const uint8_t* bytes, size_t n, bool addStatus, uint8_t status) {
                        const uint16_t size = static_cast<uint16_t>(addStatus + n);
                        uint8_t* q = pipe_.Room(kHead + size);
                        if (q == nullptr) return false;
                        std::memcpy(q, &rec.time, sizeof rec.time);
                        std::memcpy(q + 8, &size, sizeof size);
                        q += kHead;
                        if (addStatus) *q++ = status;
                        CopyBytes(q, bytes, n);
                        return true;
                      });
}

void FoundFeed::Close(ReadResult read, bool failed) {
  read_ = std::move(read);
  if (chunks_ != nullptr)
    chunks_->Close(failed);
  else
    pipe_.Close(failed);
}

ReadResult FoundFeed::PackFile(Input& in) {
  bool gone = false;
  return ReadEventFile(in, [&](const sontrafile::Record& rec) {
    if (!gone) gone = !Pack(rec);
    Moved();
  });
}

void FoundFeed::Make(Input& in) {
  bool failed = false;
  ReadResult r;
  try {
    r = PackFile(in);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  Close(std::move(r), failed);
}

void StreamedFile::Put(uint8_t* data, size_t n) {
  if (gone_) return;
  const size_t head = std::min(n, sizeof head_ - headLen_);
  std::memcpy(head_ + headLen_, data, head);
  headLen_ += head;
  if (n == head) return;
  reader_.Feed({data + head, n - head});
  for (sontrafile::Record rec; !gone_ && reader_.Next(rec);) gone_ = !found_.Pack(rec);
  found_.Moved();
}

ReadResult StreamedFile::End() const {
  ReadResult r;
  if (TakeEventHeader({head_, headLen_}, r)) TakeBodyEnd(reader_, r);
  return r;
}

// A conversion's threads here: nothing of the song can be compared before the conversion's
// first phase is done, which eight bring to well under half of one thread's, within the memory
// verify keeps to (each thread of a merge holds a few megabytes more: 51 MB in all on the
// bench's largest song, against 45 with six, 62 with ten, which is no faster).
constexpr unsigned kConvertThreads = 8;

bool Convert(const std::string& midi, const Settings& s, UnnamedFile& out, std::string& reason,
             midifile::Diagnostics& diagnostics, pipeline::Sink* copy) {
  midifile::Settings settings;
  settings.compliancy = static_cast<midifile::Compliancy>(s.compliancy);
  settings.sysex = s.filter ? midifile::SysexRule::kFilter : midifile::SysexRule::kKeep;
  settings.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kConvertThreads);
  return ConvertToUnnamed(midi, settings, out, reason, nullptr, copy, &diagnostics);
}

}  // namespace snt::verify
