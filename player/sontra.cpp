// The C API: the conversion core with its work in memory, and the player over a buffer. No
// exception leaves a function here, and nothing is kept between calls but what the caller
// holds.
#include "sontra/sontra.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "compress/coder.h"
#include "lib/placefile.h"
#include "midi/conversion.h"
#include "midi/converter.h"
#include "midi/records.h"
#include "midi/storage.h"
#include "sontra/player.h"

namespace {

using midifile::Failure;

// The sysex question answered by the options; no stop.
class OptionsHost final : public midifile::Host {
 public:
  explicit OptionsHost(bool filter) : filter_(filter) {}
  bool FilterSystemExclusives() override { return filter_; }

 private:
  bool filter_;
};

// The work a conversion keeps in memory before it goes on in temporary files. In WebAssembly
// those files are memory too, only slower to grow and to read: there it all stays in memory.
#ifdef __EMSCRIPTEN__
constexpr int64_t kWorkBudget = int64_t{1} << 40;
#else
constexpr int64_t kWorkBudget = midifile::MemoryStorage::kDefaultBudget;
#endif

// The share of the whole conversion each part takes, measured on one thread: reading the
// input (phase 1), then the merge of a format-1 file's tracks or the compression of a format-0
// file; the rest is delivering the output.
constexpr double kReadShareFormat1 = 0.4, kReadShareZipped = 0.55, kReadShareOnly = 0.97;
constexpr double kWorkEnd = 0.97;
// The fraction a report must add to the last one to be made: a thousand reports at most.
constexpr double kReportStep = 0.001;

// Tells the caller's progress function how far a conversion has come, and takes its answer:
// once it has asked to stop, the input reads fail, the merge stops at its next test, and the
// conversion ends as stopped. Reports come only from the thread that called the library (with
// more threads, tracks read ahead on others do not report).
class ProgressHost final : public midifile::Host {
 public:
  ProgressHost(bool filter, sontra_progress_fn fn, void* user)
      : filter_(filter), fn_(fn), user_(user), caller_(std::this_thread::get_id()) {}

  // The conversion of `in`: its format decides how the work is shared out, and the input is
  // read for it before the conversion has read its header.
  void Watch(const midifile::Conversion& c, midifile::Storage& work, const midifile::Source& in,
             bool compress) {
    c_ = &c;
    work_ = &work;
    inputSize_ = in.Size();
    char head[64] = {};
    long n = in.ReadAt(0, head, sizeof head);
    std::string_view seen(head, n > 0 ? static_cast<size_t>(n) : 0);
    size_t at = seen.find("MThd");  // at 0, or inside a RIFF file's data chunk
    bool format1 = at != std::string_view::npos && at + 10 <= seen.size() && head[at + 9] == 1 &&
                   head[at + 8] == 0;
    readShare_ = format1 ? kReadShareFormat1 : compress ? kReadShareZipped : kReadShareOnly;
  }
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // Phase 1 has read up to `end` of the input.
  void Read(int64_t end) {
    if (std::this_thread::get_id() != caller_ || inputSize_ <= 0) return;
    Report(readShare_ * static_cast<double>(end) / static_cast<double>(inputSize_));
  }
  // The conversion is complete.
  void Done() { Report(1.0); }

  bool FilterSystemExclusives() override { return filter_; }
  // The merge's clock tells how far it has come (a host that shows none gets only its last);
  // phase 1's is not needed, and is spared its sums.
  bool ShowsClock() const override { return merging_; }
  void Phase(midifile::PhaseLabel label) override {
    if (label == midifile::PhaseLabel::kMerge) {
      merging_ = true;
      mergeLength_ = static_cast<double>(std::max<uint32_t>(LengthField(c_->p1.songLength), 1));
      Report(kReadShareFormat1);
    } else if (label == midifile::PhaseLabel::kRetime) {
      merging_ = false;
      Report(kWorkEnd);
    } else if (label == midifile::PhaseLabel::kZipping && c_->MidiFormat != 1) {
      const midifile::Store* events = work_->Get(midifile::Slot::kEvents);
      zipping_ = events != nullptr && events->Size() > 0;
      if (zipping_) zipPieces_ = static_cast<double>(events->Size()) / kPiece;
      Report(kReadShareZipped);
    }
  }
  // The merge's test: its clock goes from 0 to the song's length as the records are merged.
  bool AbortRequested() override {
    if (merging_) {
      double merged = std::min(static_cast<double>(c_->clock.time) / mergeLength_, 1.0);
      Report(kReadShareFormat1 + (kWorkEnd - kReadShareFormat1) * merged);
    }
    return Stopped();
  }
  // After each piece of a format-0 file's compression.
  void Idle() override {
    if (zipping_)
      Report(kReadShareZipped +
             (kWorkEnd - kReadShareZipped) * std::min(++zipped_ / zipPieces_, 1.0));
  }

 private:
  // The song length as the length field of the event file holds it (the merge counts up to it).
  static uint32_t LengthField(uint32_t length) {
    char field[midifile::kLengthFieldSize];
    midifile::FormatLengthField(length, field);
    return static_cast<uint32_t>(midifile::ReadDigits(field, midifile::kLengthFieldSize));
  }
  void Report(double fraction) {
    if (Stopped() || fn_ == nullptr) return;
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (fraction < 1.0 ? fraction < last_ + kReportStep : last_ == 1.0) return;
    last_ = fraction;
    if (fn_(user_, fraction) != 0) stopped_.store(true, std::memory_order_relaxed);
  }

  bool filter_;
  sontra_progress_fn fn_;
  void* user_;
  std::thread::id caller_;
  const midifile::Conversion* c_ = nullptr;
  midifile::Storage* work_ = nullptr;
  int64_t inputSize_ = 0;
  // The compression of a format-0 file reads the events in pieces of this size
  // (Store::ForEachPiece), and tells of each.
  static constexpr double kPiece = 1 << 16;
  double zipPieces_ = 1, zipped_ = 0;
  bool merging_ = false, zipping_ = false;
  std::atomic<bool> stopped_{false};  // read by the threads that read tracks ahead
  double readShare_ = kReadShareOnly, mergeLength_ = 1, last_ = 0;
};

// The input read block by block (not in place), so that the reading tells how far it has come;
// a read fails once the caller has asked to stop.
class ProgressSource final : public midifile::Source {
 public:
  ProgressSource(const midifile::Source& in, ProgressHost& host) : in_(in), host_(host) {}
  int64_t Size() const override { return in_.Size(); }
  long ReadAt(int64_t offset, void* buf, size_t n) const override {
    if (host_.Stopped()) {
      error_.store(ECANCELED, std::memory_order_relaxed);
      return -1;
    }
    long got = in_.ReadAt(offset, buf, n);
    if (got > 0) host_.Read(offset + got);
    return got;
  }

 private:
  const midifile::Source& in_;
  ProgressHost& host_;
};

// The output in a buffer of malloc's, which the caller frees with sontra_free.
class MallocSink final : public midifile::OutputSink {
 public:
  ~MallocSink() override { std::free(data_); }
  bool Put(const uint8_t* data, size_t n) override {
    if (size_ + n > capacity_) {
      size_t want = std::max(size_ + n, capacity_ * 2 + 4096);
      void* grown = std::realloc(data_, want);
      if (grown == nullptr) {
        error_ = ENOMEM;
        return false;
      }
      data_ = static_cast<uint8_t*>(grown);
      capacity_ = want;
    }
    std::memcpy(data_ + size_, data, n);
    size_ += n;
    return true;
  }
  int Error() const override { return error_; }
  // Hands the bytes over (trimmed to their size).
  void* Release(size_t& size) {
    size = size_;
    void* out = data_ != nullptr ? data_ : std::malloc(1);
    if (data_ != nullptr && size_ < capacity_) {
      if (void* trimmed = std::realloc(data_, size_ > 0 ? size_ : 1)) out = trimmed;
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
  int error_ = 0;
};

// Writes to a fresh file of its own, which a large output may be written into in place.
class FileSink final : public midifile::OutputSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  int InPlaceFile() const override { return fd_; }
  bool Put(const uint8_t* data, size_t n) override {
    while (n > 0) {
      ssize_t done = write(fd_, data, n);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        error_ = errno;
        return false;
      }
      data += done;
      n -= static_cast<size_t>(done);
    }
    return true;
  }
  int Error() const override { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

int Code(Failure f) {
  switch (f) {
    case Failure::kNone:
      return SONTRA_OK;
    case Failure::kCannotRead:
      return SONTRA_CANNOT_READ;
    case Failure::kNotMidi:
      return SONTRA_NOT_MIDI;
    case Failure::kFormatUnsupported:
      return SONTRA_FORMAT_UNSUPPORTED;
    case Failure::kCannotWrite:
      return SONTRA_CANNOT_WRITE;
    case Failure::kNoSpace:
      return SONTRA_NO_SPACE;
    case Failure::kStopped:
      return SONTRA_STOPPED;
    case Failure::kNoMemory:
      return SONTRA_NO_MEMORY;
  }
  return SONTRA_CANNOT_WRITE;
}

int WriteCode(int error) {
  return Code(midifile::WriteFailure(error));
}

bool Valid(const sontra_options& o) {
  return o.compliancy >= 0 && o.compliancy <= 3 && (o.compression == 0 || o.compression == 1) &&
         (o.sysex == 0 || o.sysex == 1) && o.keep >= 0 && o.keep <= 3 &&
         (o.earlier == 0 || o.earlier == 1) && o.threads >= 1 && o.threads <= 1024;
}

void Report(const midifile::ConversionResult& r, sontra_report* report) {
  if (report == nullptr) return;
  report->format = r.format;
  report->tracks = r.tracks;
  report->midi_size = r.midiSize;
  report->uncompressed_size = r.uncompressedSize;
  report->compressed_size = r.compressedSize;
  report->seconds = static_cast<double>(r.songLength) / 1024.0;
  report->kept_compressed = r.kept == midifile::KeptForm::kCompressed ? 1 : 0;
}

// One conversion of a source into a sink under the options, telling its progress to the
// function given (none: no reports, no stop).
int Convert(const midifile::Source& given_in, const sontra_options* given,
            midifile::OutputSink& out, sontra_report* report, sontra_progress_fn progress = nullptr,
            void* user = nullptr) {
  sontra_options o;
  sontra_options_init(&o);
  if (given != nullptr) o = *given;
  if (report != nullptr) *report = sontra_report{};
  if (!Valid(o)) return SONTRA_INVALID_ARGUMENT;
  OptionsHost plain(o.sysex == 1);
  ProgressHost watched(o.sysex == 1, progress, user);
  ProgressSource watchedIn(given_in, watched);
  midifile::Host& host = progress != nullptr ? static_cast<midifile::Host&>(watched) : plain;
  const midifile::Source& in =
      progress != nullptr ? static_cast<const midifile::Source&>(watchedIn) : given_in;
  midifile::MemoryStorage work(out, kWorkBudget);
  auto zip = std::make_unique<zipper::Zipper>();
  auto c = std::make_unique<midifile::Conversion>(host, work);
  if (progress != nullptr) watched.Watch(*c, work, given_in, o.compression == 1);
  c->MidiCompliancy = static_cast<int16_t>(o.compliancy);
  c->FileCompression = static_cast<int16_t>(o.compression);
  // The earlier build's phase 1 (it differs in how often it shows its clock, not in bytes).
  c->clockEvery300Ticks = o.earlier == 1;
  c->threads = static_cast<unsigned>(o.threads);
  midifile::ConversionResult r = midifile::ConvertInput(*c, *zip, in, "input", "output",
                                                        static_cast<midifile::KeepRule>(o.keep));
  Report(r, report);
  if (r.status == 1 && progress != nullptr) watched.Done();
  if (watched.Stopped()) return SONTRA_STOPPED;
  return r.status == 1 ? SONTRA_OK : Code(r.failure);
}

}  // namespace

// The player behind the C handle.
struct sontra_player {
  sontra::Player player;
};

extern "C" {

void sontra_options_init(sontra_options* o) {
  if (o == nullptr) return;
  *o = sontra_options{};
  o->compliancy = 1;
  o->threads = 1;
}

int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                   size_t* out_size, sontra_report* report) {
  return sontra_convert_progress(midi, size, o, out, out_size, report, nullptr, nullptr);
}

int sontra_convert_progress(const void* midi, size_t size, const sontra_options* o, void** out,
                            size_t* out_size, sontra_report* report, sontra_progress_fn progress,
                            void* user) {
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if ((midi == nullptr && size > 0) || out == nullptr || out_size == nullptr)
    return SONTRA_INVALID_ARGUMENT;
  try {
    static const uint8_t kNothing = 0;
    midifile::BytesSource in(midi != nullptr ? midi : &kNothing, size);
    MallocSink sink;
    int code = Convert(in, o, sink, report, progress, user);
    if (code == SONTRA_OK) *out = sink.Release(*out_size);
    return code;
  } catch (const std::bad_alloc&) {
    return SONTRA_NO_MEMORY;
  } catch (...) {
    return SONTRA_CANNOT_WRITE;
  }
}

int sontra_convert_file(const char* midi_path, const char* out_path, const sontra_options* o,
                        sontra_report* report) {
  if (midi_path == nullptr || out_path == nullptr) return SONTRA_INVALID_ARGUMENT;
  try {
    midifile::FileSource in;
    if (!in.Open(midi_path)) return SONTRA_CANNOT_READ;
    // The output without a name in its folder (or under a temporary one), named once complete.
    placefile::PendingFile out;
    if (!out.Open(out_path)) return WriteCode(errno);
    FileSink sink(out.Descriptor());
    int code = Convert(in, o, sink, report);
    if (code == SONTRA_OK && out.Place(true) != placefile::Placed::kPlaced) code = WriteCode(errno);
    return code;
  } catch (const std::bad_alloc&) {
    return SONTRA_NO_MEMORY;
  } catch (const std::system_error& e) {
    // A thread that cannot start (EAGAIN) is a resource run out, as memory is.
    const std::error_category& kind = e.code().category();
    const int error =
        kind == std::generic_category() || kind == std::system_category() ? e.code().value() : EIO;
    return error == EAGAIN ? SONTRA_NO_MEMORY : WriteCode(error);
  } catch (...) {
    return SONTRA_CANNOT_WRITE;
  }
}

void sontra_free(void* p) {
  std::free(p);
}

const char* sontra_error_text(int code) {
  switch (code) {
    case SONTRA_OK:
      return "no error";
    case SONTRA_CANNOT_READ:
      return "cannot read the input";
    case SONTRA_NOT_MIDI:
      return "not a MIDI file";
    case SONTRA_FORMAT_UNSUPPORTED:
      return "MIDI format not supported";
    case SONTRA_CANNOT_WRITE:
      return "cannot write the output";
    case SONTRA_NO_SPACE:
      return "no space left on device";
    case SONTRA_STOPPED:
      return "the conversion was stopped";
    case SONTRA_NO_MEMORY:
      return "out of memory";
    case SONTRA_INVALID_ARGUMENT:
      return "invalid argument";
    case SONTRA_NOT_SONTRA:
      return "not a SONTRA event file";
    case SONTRA_DAMAGED:
      return "the event file is damaged";
    default:
      return "unknown error";
  }
}

const char* sontra_version(void) {
  return SONTRA_VERSION;
}

sontra_player* sontra_player_open(const void* data, size_t size, int* error) {
  auto fail = [error](int code) -> sontra_player* {
    if (error != nullptr) *error = code;
    return nullptr;
  };
  if (data == nullptr && size > 0) return fail(SONTRA_INVALID_ARGUMENT);
  auto* p = new (std::nothrow) sontra_player;
  if (p == nullptr) return fail(SONTRA_NO_MEMORY);
  if (!p->player.OpenBuffer(data, size)) {
    sontra::Status s = p->player.Error();
    delete p;
    switch (s) {
      case sontra::Status::kOutOfMemory:
        return fail(SONTRA_NO_MEMORY);
      case sontra::Status::kEmpty:
      case sontra::Status::kNotSontra:
        return fail(SONTRA_NOT_SONTRA);
      default:
        return fail(SONTRA_CANNOT_READ);
    }
  }
  if (error != nullptr) *error = SONTRA_OK;
  return p;
}

int sontra_player_next(sontra_player* p, double* seconds, const unsigned char** bytes,
                       size_t* size) {
  if (p == nullptr) return -SONTRA_INVALID_ARGUMENT;
  sontra::Event e;
  if (!p->player.Next(e)) return p->player.Error() == sontra::Status::kOk ? 0 : -SONTRA_DAMAGED;
  if (seconds != nullptr) *seconds = e.seconds;
  if (bytes != nullptr) *bytes = e.bytes;
  if (size != nullptr) *size = e.size;
  return 1;
}

int sontra_player_seek(sontra_player* p, double seconds) {
  if (p == nullptr || std::isnan(seconds)) return SONTRA_INVALID_ARGUMENT;
  // The first time unit at or after the time asked: a time the player handed out, in seconds,
  // comes back to the unit it came from.
  double units = std::ceil(seconds * sontra::kUnitsPerSecond - 1e-6);
  uint64_t time = units <= 0 ? 0 : units >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(units);
  if (p->player.Seek(time)) return SONTRA_OK;
  return p->player.Error() == sontra::Status::kOk ? SONTRA_OK : SONTRA_DAMAGED;
}

double sontra_player_length(const sontra_player* p) {
  if (p == nullptr) return 0;
  return static_cast<double>(p->player.LengthUnits()) / sontra::kUnitsPerSecond;
}

void sontra_player_close(sontra_player* p) {
  delete p;
}

}  // extern "C"
