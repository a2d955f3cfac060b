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
  pipe_.Leave();
  thread_.join();
}

bool FoundFeed::Start(Input& in) {
  return StartThread(thread_, [this, &in] { Make(in); });
}

bool FoundFeed::Pack(const sontrafile::Record& rec) {
  // Whole channel messages, most of what records hold, are packed here; the splitter takes
  // the rest of the record from the first other byte on.
  const uint8_t* p = rec.bytes.data();
  const uint8_t* const end = p + rec.bytes.size();
  uint8_t running = rec.runningStatus;
  while (p < end) {
    const bool statusByte = *p >= 0x80;
    const uint8_t status = statusByte ? *p : running;
    if (status < 0x80 || status >= 0xF0) break;
    const int n = sontrafile::kDataLength[status >> 4];  // 1 or 2
    const uint8_t* data = p + statusByte;
    if (end - data < n || data[0] >= 0x80 || (n == 2 && data[1] >= 0x80)) break;
    uint8_t* q = pipe_.Room(kHead + 1 + n);
    if (q == nullptr) return false;
    const uint16_t size = static_cast<uint16_t>(1 + n);
    std::memcpy(q, &rec.time, sizeof rec.time);
    std::memcpy(q + 8, &size, sizeof size);
    q[kHead] = status;
    q[kHead + 1] = data[0];
    q[kHead + n] = data[n - 1];
    p = data + n;
    running = status;
  }
  if (p == end) return true;
  sontrafile::MessageSplitter split({p, end}, running);
  for (sontrafile::Message m; split.Next(m);) {
    const uint16_t size = static_cast<uint16_t>(m.runningStatus + m.bytes.size());
    uint8_t* q = pipe_.Room(kHead + size);
    if (q == nullptr) return false;
    std::memcpy(q, &rec.time, sizeof rec.time);
    std::memcpy(q + 8, &size, sizeof size);
    q += kHead;
    if (m.runningStatus) *q++ = m.status;
    CopyBytes(q, m.bytes.data(), m.bytes.size());
  }
  return true;
}

void FoundFeed::Close(ReadResult read, bool failed) {
  read_ = std::move(read);
  pipe_.Close(failed);
}

ReadResult FoundFeed::PackFile(Input& in) {
  bool gone = false;
  return ReadEventFile(in, [&](const sontrafile::Record& rec) {
    if (!gone) gone = !Pack(rec);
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
}

ReadResult StreamedFile::End() const {
  ReadResult r;
  if (TakeEventHeader({head_, headLen_}, r)) TakeBodyEnd(reader_, r);
  return r;
}

// A conversion's threads here: the comparison that follows takes about as long as a conversion
// on one thread, and six bring that conversion to well under half, within the memory verify
// keeps to (each thread of a merge holds a few megabytes more: 43 MB at most on the bench's
// files, 4,096 tracks the most).
constexpr unsigned kConvertThreads = 6;

bool Convert(const std::string& midi, const Settings& s, UnnamedFile& out, std::string& reason,
             midifile::Diagnostics& diagnostics, pipeline::Sink* copy) {
  midifile::Settings settings;
  settings.compliancy = static_cast<midifile::Compliancy>(s.compliancy);
  settings.sysex = s.filter ? midifile::SysexRule::kFilter : midifile::SysexRule::kKeep;
  settings.threads = std::clamp(std::thread::hardware_concurrency(), 1u, kConvertThreads);
  return ConvertToUnnamed(midi, settings, out, reason, nullptr, copy, &diagnostics);
}

}  // namespace snt::verify
