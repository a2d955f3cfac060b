// The C API: the conversion core with its work in memory, and the player over a buffer. No
// exception leaves a function here, and nothing is kept between calls but what the caller
// holds.
#include "sontra/sontra.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "compress/coder.h"
#include "midi/converter.h"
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

// Writes to a descriptor.
class FileSink final : public midifile::OutputSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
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

// One conversion of a source into a sink under the options.
int Convert(const midifile::Source& in, const sontra_options* given, midifile::OutputSink& out,
            sontra_report* report) {
  sontra_options o;
  sontra_options_init(&o);
  if (given != nullptr) o = *given;
  if (report != nullptr) *report = sontra_report{};
  if (!Valid(o)) return SONTRA_INVALID_ARGUMENT;
  OptionsHost host(o.sysex == 1);
  midifile::MemoryStorage work(out);
  auto zip = std::make_unique<zipper::Zipper>();
  auto c = std::make_unique<midifile::Conversion>(host, work);
  c->MidiCompliancy = static_cast<int16_t>(o.compliancy);
  c->FileCompression = static_cast<int16_t>(o.compression);
  // The earlier build's phase 1 (it differs in how often it shows its clock, not in bytes).
  c->clockEvery300Ticks = o.earlier == 1;
  c->threads = static_cast<unsigned>(o.threads);
  midifile::ConversionResult r = midifile::ConvertInput(*c, *zip, in, "input", "output",
                                                        static_cast<midifile::KeepRule>(o.keep));
  Report(r, report);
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
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  if ((midi == nullptr && size > 0) || out == nullptr || out_size == nullptr)
    return SONTRA_INVALID_ARGUMENT;
  try {
    static const uint8_t kNothing = 0;
    midifile::BytesSource in(midi != nullptr ? midi : &kNothing, size);
    MallocSink sink;
    int code = Convert(in, o, sink, report);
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
    // A temporary file beside the output, renamed over it once complete.
    std::string path(out_path);
    size_t slash = path.rfind('/');
    std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                       "." + path.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return WriteCode(errno);
    mode_t mask = umask(022);  // read by setting it, and put back at once
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    FileSink sink(fd);
    int code = Convert(in, o, sink, report);
    if (close(fd) != 0 && code == SONTRA_OK) code = WriteCode(errno);
    if (code == SONTRA_OK && std::rename(temp.c_str(), out_path) != 0) code = WriteCode(errno);
    if (code != SONTRA_OK) unlink(temp.c_str());
    return code;
  } catch (const std::bad_alloc&) {
    return SONTRA_NO_MEMORY;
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
