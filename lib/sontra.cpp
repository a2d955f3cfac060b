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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/coder.h"
#include "compress/unzipper.h"
#include "format/sontrafile.h"
#include "lib/diagnostics.h"
#include "lib/failures.h"
#include "lib/placefile.h"
#include "midi/conversion.h"
#include "midi/converter.h"
#include "midi/records.h"
#include "midi/settings.h"
#include "midi/storage.h"
#include "sontra/player.h"

namespace {

// The host of a conversion of the C API: no screen; the progress, when asked for, goes to the
// caller's function, whose answer can stop the conversion.
class ApiHost final : public midifile::Host {
 public:
  ApiHost(sontra_progress_fn fn, void* user, sontra_diagnostic_fn diagnostics = nullptr,
          void* diagnosticsUser = nullptr)
      : fn_(fn), user_(user), diagnostics_(diagnostics), diagnosticsUser_(diagnosticsUser) {}
  bool WantsProgress() const override { return fn_ != nullptr; }
  bool Progress(double fraction) override { return fn_(user_, fraction) == 0; }
  void Diagnose(const midifile::Diagnostic& d) override {
    if (diagnostics_ != nullptr) HandOver(d, diagnostics_, diagnosticsUser_);
  }

  // Hands one diagnostic to a caller's function, its texts made for the call.
  static void HandOver(const midifile::Diagnostic& d, sontra_diagnostic_fn fn, void* user) {
    const std::string text = sontra::DiagnosticText(d), place = sontra::DiagnosticPlace(d);
    sontra_diagnostic out{};
    out.kind = sontra::InfoOf(d.kind).name.data();  // the table's names end with a NUL
    out.text = text.c_str();
    out.place = place.c_str();
    out.track = d.track;
    out.offset = d.offset;
    out.tick = d.tick;
    out.count = d.count;
    out.channel = d.channel >= 0 ? d.channel + 1 : 0;
    out.key = d.key;
    out.seconds = d.time >= 0 ? static_cast<double>(d.time) / 1024.0 : -1;
    fn(user, &out);
  }

 private:
  sontra_progress_fn fn_;
  void* user_;
  sontra_diagnostic_fn diagnostics_;
  void* diagnosticsUser_;
};

// The work a conversion keeps in memory before it goes on in temporary files. In WebAssembly
// those files are memory too, only slower to grow and to read: there it all stays in memory.
#ifdef __EMSCRIPTEN__
constexpr int64_t kWorkBudget = int64_t{1} << 40;
#else
constexpr int64_t kWorkBudget = midifile::MemoryStorage::kDefaultBudget;
#endif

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

int WriteCode(int error) {
  return sontra::CodeOf(midifile::WriteFailure(error));
}

// The sizes of the structs as programs built against 1.1 have them, which the functions they
// call (the exported ones of the same names as this header's inline ones) take.
constexpr size_t kOptionsSize11 = 6 * sizeof(int);
constexpr size_t kReportSize11 = offsetof(sontra_report, length_capped);

// The options a caller gave, o_size bytes of them: the fields it has, the defaults for those
// it lacks. False when the size is too small for the first version's fields, or when bytes
// past the fields this library knows are not zero (a later program's options it cannot
// honour).
bool TakeOptions(const sontra_options* given, size_t size, sontra_options& o) {
  sontra_options_init_sized(&o, sizeof o);
  if (given == nullptr) return true;
  if (size < kOptionsSize11) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(given);
  for (size_t i = sizeof o; i < size; ++i)
    if (bytes[i] != 0) return false;
  std::memcpy(&o, given, std::min(size, sizeof o));
  return true;
}

// Sets the report's fields that lie within the caller's size (all zero first).
class ReportOut {
 public:
  ReportOut(sontra_report* r, size_t size) : r_(r), size_(r != nullptr ? size : 0) {
    if (r_ != nullptr) std::memset(static_cast<void*>(r_), 0, size_);
  }
  bool Valid() const { return r_ == nullptr || size_ >= kReportSize11; }
  void Fill(const midifile::ConversionResult& r) {
    if (r_ == nullptr || !Valid()) return;
    sontra_report full{};
    full.format = r.format;
    full.tracks = r.tracks;
    full.midi_size = r.midiSize;
    full.uncompressed_size = r.uncompressedSize;
    full.compressed_size = r.compressedSize;
    full.seconds = static_cast<double>(r.songLength) / 1024.0;
    full.kept_compressed = r.kept == midifile::KeptForm::kCompressed ? 1 : 0;
    full.length_capped = r.lengthCapped ? 1 : 0;
    full.diagnostics = static_cast<int>(r.diagnostics);
    std::memcpy(static_cast<void*>(r_), &full, std::min(size_, sizeof full));
  }

 private:
  sontra_report* r_;
  size_t size_;
};

bool Valid(const sontra_options& o) {
  return o.compliancy >= 0 && o.compliancy <= 3 && (o.compression == 0 || o.compression == 1) &&
         (o.sysex == 0 || o.sysex == 1) && o.keep >= 0 && o.keep <= 3 &&
         (o.earlier == 0 || o.earlier == 1) && o.threads >= 1 && o.threads <= SONTRA_THREADS_MAX;
}

midifile::Settings SettingsOf(const sontra_options& o) {
  midifile::Settings s;
  s.compliancy = static_cast<midifile::Compliancy>(o.compliancy);
  s.compression = o.compression == SONTRA_COMPRESSION_ON;
  s.sysex =
      o.sysex == SONTRA_SYSEX_FILTER ? midifile::SysexRule::kFilter : midifile::SysexRule::kKeep;
  s.keep = static_cast<midifile::KeepRule>(o.keep);
  s.earlier = o.earlier == 1;
  s.threads = static_cast<unsigned>(o.threads);
  return s;
}

// One conversion of a source into a sink under the options, telling its progress to the
// function given (none: no reports, no stop).
int Convert(const midifile::Source& in, const sontra_options& o, midifile::OutputSink& out,
            ReportOut& report, sontra_progress_fn progress, void* user) {
  ApiHost host(progress, user, o.diagnostics, o.diagnostics_user);
  midifile::MemoryStorage work(out, kWorkBudget);
  midifile::ConversionResult r =
      midifile::Convert(SettingsOf(o), host, work, in, "input", "output");
  report.Fill(r);
  return r.status == 1 ? SONTRA_OK : sontra::CodeOf(r.failure);
}

// Where each field of the public structs lies.
struct Field {
  const char* type;
  const char* field;  // nullptr: the struct's size
  size_t at;
};
#define SONTRA_FIELD(T, f) \
  { #T, #f, offsetof(T, f) }
#define SONTRA_SIZE(T) \
  { #T, nullptr, sizeof(T) }
const Field kLayout[] = {
    SONTRA_SIZE(sontra_options),
    SONTRA_FIELD(sontra_options, compliancy),
    SONTRA_FIELD(sontra_options, compression),
    SONTRA_FIELD(sontra_options, sysex),
    SONTRA_FIELD(sontra_options, keep),
    SONTRA_FIELD(sontra_options, earlier),
    SONTRA_FIELD(sontra_options, threads),
    SONTRA_FIELD(sontra_options, diagnostics),
    SONTRA_FIELD(sontra_options, diagnostics_user),
    SONTRA_SIZE(sontra_report),
    SONTRA_FIELD(sontra_report, format),
    SONTRA_FIELD(sontra_report, tracks),
    SONTRA_FIELD(sontra_report, midi_size),
    SONTRA_FIELD(sontra_report, uncompressed_size),
    SONTRA_FIELD(sontra_report, compressed_size),
    SONTRA_FIELD(sontra_report, seconds),
    SONTRA_FIELD(sontra_report, kept_compressed),
    SONTRA_FIELD(sontra_report, length_capped),
    SONTRA_FIELD(sontra_report, diagnostics),
    SONTRA_SIZE(sontra_diagnostic),
    SONTRA_FIELD(sontra_diagnostic, kind),
    SONTRA_FIELD(sontra_diagnostic, text),
    SONTRA_FIELD(sontra_diagnostic, place),
    SONTRA_FIELD(sontra_diagnostic, track),
    SONTRA_FIELD(sontra_diagnostic, offset),
    SONTRA_FIELD(sontra_diagnostic, tick),
    SONTRA_FIELD(sontra_diagnostic, count),
    SONTRA_FIELD(sontra_diagnostic, channel),
    SONTRA_FIELD(sontra_diagnostic, key),
    SONTRA_FIELD(sontra_diagnostic, seconds),
    SONTRA_SIZE(sontra_message),
    SONTRA_FIELD(sontra_message, seconds),
    SONTRA_FIELD(sontra_message, offset),
    SONTRA_FIELD(sontra_message, size),
};
#undef SONTRA_FIELD
#undef SONTRA_SIZE

static_assert(offsetof(sontra_options, diagnostics) == kOptionsSize11,
              "1.1's options begin today's");

// The host of a check: the diagnostics gathered.
class CheckHost final : public midifile::Host {
 public:
  void Diagnose(const midifile::Diagnostic& d) override { found.Add(d); }
  midifile::Diagnostics found;
};

// The code of a player's failure.
int PlayerCode(sontra::Status s) {
  switch (s) {
    case sontra::Status::kOk:
      return SONTRA_OK;
    case sontra::Status::kOutOfMemory:
      return SONTRA_NO_MEMORY;
    case sontra::Status::kEmpty:
    case sontra::Status::kNotSontra:
      return SONTRA_NOT_SONTRA;
    case sontra::Status::kTruncatedRecord:
    case sontra::Status::kCutGroup:
      return SONTRA_DAMAGED;
    default:
      return SONTRA_CANNOT_READ;
  }
}

// Whether data begin as a MIDI file does: a header chunk, or a RIFF file of form RMID.
bool LooksLikeMidi(const uint8_t* data, size_t size) {
  return (size >= 4 && std::memcmp(data, "MThd", 4) == 0) ||
         (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "RMID", 4) == 0);
}

// The check of sontra_check_sized, into found.
int Check(const void* data, size_t size, const sontra_options& o, midifile::Diagnostics& found) {
  static const uint8_t kNothing = 0;
  const void* bytes = data != nullptr ? data : &kNothing;
  MallocSink sink;
  std::unique_ptr<void, decltype(&std::free)> converted(nullptr, &std::free);
  size_t convertedSize = 0;
  if (LooksLikeMidi(static_cast<const uint8_t*>(bytes), size)) {
    midifile::BytesSource in(bytes, size);
    CheckHost host;
    midifile::MemoryStorage work(sink, kWorkBudget);
    sontra_options plain = o;
    plain.compression = SONTRA_COMPRESSION_OFF;  // the same song, and no time spent coding it
    midifile::ConversionResult r = midifile::Convert(SettingsOf(plain), host, work, in);
    found = std::move(host.found);
    if (r.status != 1) return sontra::CodeOf(r.failure);
    converted.reset(sink.Release(convertedSize));
    bytes = converted.get();
    size = convertedSize;
  }
  sontra::Player player;
  if (!player.OpenBuffer(bytes, size)) return PlayerCode(player.Error());
  const bool whole = sontra::CheckSong(player, found);
  return whole ? SONTRA_OK : PlayerCode(player.Error());
}

}  // namespace

// The player behind the C handle.
struct sontra_player {
  sontra::Player player;
  const void* data = nullptr;
  size_t size = 0;
  // The time of the last message in units, once a capped length field has had it found.
  mutable bool lastFound = false;
  mutable uint64_t last = 0;
  // The size uncompressed, once a compressed file has been decoded for it (0: not yet).
  mutable uint64_t uncompressed = 0;
};

extern "C" {

void sontra_options_init_sized(sontra_options* o, size_t o_size) {
  if (o == nullptr || o_size == 0) return;
  const midifile::Settings defaults;
  sontra_options full{};
  full.compliancy = static_cast<int>(defaults.compliancy);
  full.compression = defaults.compression ? SONTRA_COMPRESSION_ON : SONTRA_COMPRESSION_OFF;
  full.sysex = SONTRA_SYSEX_KEEP;
  full.keep = static_cast<int>(defaults.keep);
  full.earlier = defaults.earlier ? 1 : 0;
  full.threads = static_cast<int>(defaults.threads);
  std::memset(static_cast<void*>(o), 0, o_size);
  std::memcpy(static_cast<void*>(o), &full, std::min(o_size, sizeof full));
}

int sontra_options_set_sized(sontra_options* o, size_t o_size, const char* name,
                             const char* value) {
  if (o == nullptr || name == nullptr || value == nullptr || o_size < kOptionsSize11)
    return SONTRA_INVALID_ARGUMENT;
  const midifile::OptionInfo* option = midifile::FindOption(name);
  if (option == nullptr) return SONTRA_INVALID_ARGUMENT;
  std::optional<int> number = midifile::ParseOptionValue(*option, value);
  if (!number) return SONTRA_INVALID_ARGUMENT;
  int* fields[] = {&o->compliancy, &o->compression, &o->sysex, &o->keep, &o->earlier, &o->threads};
  *fields[static_cast<size_t>(option->option)] = *number;
  return SONTRA_OK;
}

const char* sontra_option_values(const char* name) {
  if (name == nullptr) return nullptr;
  // The texts are made once each, for the life of the library.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (const midifile::OptionInfo& o : midifile::Options())
      t.push_back(midifile::OptionValuesText(o));
    return t;
  }();
  const midifile::OptionInfo* option = midifile::FindOption(name);
  return option == nullptr ? nullptr : texts[static_cast<size_t>(option->option)].c_str();
}

const char* sontra_option_word(const char* name, int value) {
  if (name == nullptr) return nullptr;
  const midifile::OptionInfo* option = midifile::FindOption(name);
  if (option == nullptr) return nullptr;
  std::string_view word = midifile::OptionWord(option->option, value);
  return word.empty() ? nullptr : word.data();  // the table's words end with a NUL
}

const char* sontra_option_help(const char* name, int value) {
  if (name == nullptr) return nullptr;
  const midifile::OptionInfo* option = midifile::FindOption(name);
  if (option == nullptr) return nullptr;
  std::string_view help = value == -1 ? option->help
                          : value >= 0 && static_cast<size_t>(value) < option->valueHelp.size()
                              ? option->valueHelp[static_cast<size_t>(value)]
                              : std::string_view();
  return help.empty() ? nullptr : help.data();  // the table's texts end with a NUL
}

int sontra_convert_sized(const void* midi, size_t size, const sontra_options* given, size_t o_size,
                         void** out, size_t* out_size, sontra_report* report, size_t report_size,
                         sontra_progress_fn progress, void* user) {
  ReportOut r(report, report_size);
  if (out != nullptr) *out = nullptr;
  if (out_size != nullptr) *out_size = 0;
  sontra_options o;
  if ((midi == nullptr && size > 0) || out == nullptr || out_size == nullptr || !r.Valid() ||
      !TakeOptions(given, o_size, o) || !Valid(o))
    return SONTRA_INVALID_ARGUMENT;
  try {
    static const uint8_t kNothing = 0;
    midifile::BytesSource in(midi != nullptr ? midi : &kNothing, size);
    MallocSink sink;
    int code = Convert(in, o, sink, r, progress, user);
    if (code == SONTRA_OK) *out = sink.Release(*out_size);
    return code;
  } catch (const std::bad_alloc&) {
    return SONTRA_NO_MEMORY;
  } catch (const std::system_error&) {
    return SONTRA_NO_MEMORY;  // a thread or a lock could not be had
  }
}

int sontra_convert_file_sized(const char* midi_path, const char* out_path,
                              const sontra_options* given, size_t o_size, sontra_report* report,
                              size_t report_size, sontra_progress_fn progress, void* user) {
  ReportOut r(report, report_size);
  sontra_options o;
  if (midi_path == nullptr || out_path == nullptr || !r.Valid() || !TakeOptions(given, o_size, o) ||
      !Valid(o))
    return SONTRA_INVALID_ARGUMENT;
  try {
    midifile::FileSource in;
    if (!in.Open(midi_path)) return SONTRA_CANNOT_READ;
    // The output without a name in its folder (or under a temporary one), named once complete.
    placefile::PendingFile out;
    if (!out.Open(out_path)) return WriteCode(errno);
    FileSink sink(out.Descriptor());
    int code = Convert(in, o, sink, r, progress, user);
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

// The functions of the same names that programs built against 1.1 call, with 1.1's structs.
SONTRA_API void sontra_options_init(sontra_options* o);
SONTRA_API int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                              size_t* out_size, sontra_report* report);
SONTRA_API int sontra_convert_progress(const void* midi, size_t size, const sontra_options* o,
                                       void** out, size_t* out_size, sontra_report* report,
                                       sontra_progress_fn progress, void* user);
SONTRA_API int sontra_convert_file(const char* midi_path, const char* out_path,
                                   const sontra_options* o, sontra_report* report);

void sontra_options_init(sontra_options* o) {
  sontra_options_init_sized(o, kOptionsSize11);
}

int sontra_convert(const void* midi, size_t size, const sontra_options* o, void** out,
                   size_t* out_size, sontra_report* report) {
  return sontra_convert_sized(midi, size, o, kOptionsSize11, out, out_size, report, kReportSize11,
                              nullptr, nullptr);
}

int sontra_convert_progress(const void* midi, size_t size, const sontra_options* o, void** out,
                            size_t* out_size, sontra_report* report, sontra_progress_fn progress,
                            void* user) {
  return sontra_convert_sized(midi, size, o, kOptionsSize11, out, out_size, report, kReportSize11,
                              progress, user);
}

int sontra_convert_file(const char* midi_path, const char* out_path, const sontra_options* o,
                        sontra_report* report) {
  return sontra_convert_file_sized(midi_path, out_path, o, kOptionsSize11, report, kReportSize11,
                                   nullptr, nullptr);
}

int sontra_check_sized(const void* data, size_t size, const sontra_options* given, size_t o_size,
                       sontra_diagnostic_fn fn, void* user, size_t* found) {
  if (found != nullptr) *found = 0;
  sontra_options o;
  if ((data == nullptr && size > 0) || !TakeOptions(given, o_size, o) || !Valid(o))
    return SONTRA_INVALID_ARGUMENT;
  try {
    midifile::Diagnostics list;
    const int code = Check(data, size, o, list);
    for (const midifile::Diagnostic& d : list.List())
      if (fn != nullptr) ApiHost::HandOver(d, fn, user);
    if (found != nullptr) *found = list.List().size();
    return code;
  } catch (const std::bad_alloc&) {
    return SONTRA_NO_MEMORY;
  } catch (const std::system_error&) {
    return SONTRA_NO_MEMORY;
  }
}

const char* sontra_diagnostic_kind(int index, const char** what) {
  const auto kinds = sontra::DiagnosticKinds();
  if (index < 0 || static_cast<size_t>(index) >= kinds.size()) return nullptr;
  const sontra::DiagnosticInfo& k = kinds[static_cast<size_t>(index)];
  if (what != nullptr) *what = k.what.data();  // the table's texts end with a NUL
  return k.name.data();
}

void sontra_free(void* p) {
  std::free(p);
}

const char* sontra_error_name(int code) {
  return sontra::KindOf(code).name.data();
}

const char* sontra_error_text(int code) {
  return sontra::KindOf(code).text.data();
}

const char* sontra_version(void) {
  return SONTRA_VERSION;
}

int sontra_version_number(void) {
  return SONTRA_VERSION_NUMBER;
}

size_t sontra_layout(const char* type, const char* field) {
  if (type == nullptr) return static_cast<size_t>(-1);
  for (const Field& f : kLayout) {
    if (std::strcmp(f.type, type) != 0) continue;
    if (field == nullptr ? f.field == nullptr
                         : f.field != nullptr && std::strcmp(f.field, field) == 0)
      return f.at;
  }
  return static_cast<size_t>(-1);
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
  p->data = data;
  p->size = size;
  if (error != nullptr) *error = SONTRA_OK;
  return p;
}

int sontra_player_read_sized(sontra_player* p, sontra_message* messages, size_t max,
                             size_t message_size, unsigned char* data, size_t data_size,
                             size_t* count) {
  if (count != nullptr) *count = 0;
  if (p == nullptr || messages == nullptr || data == nullptr || count == nullptr || max == 0 ||
      data_size < SONTRA_MESSAGE_MAX || message_size < sizeof(sontra_message))
    return SONTRA_INVALID_ARGUMENT;
  auto* at = reinterpret_cast<unsigned char*>(messages);
  size_t used = 0, n = 0;
  for (sontra::Event e; n < max && used + SONTRA_MESSAGE_MAX <= data_size; ++n) {
    if (!p->player.Next(e)) {
      if (p->player.Error() != sontra::Status::kOk && n == 0) return SONTRA_DAMAGED;
      break;
    }
    sontra_message m{e.seconds, used, e.size};
    std::memcpy(data + used, e.bytes, e.size);
    used += e.size;
    std::memcpy(at + n * message_size, &m, sizeof m);
  }
  *count = n;
  return SONTRA_OK;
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

int sontra_player_length_capped(const sontra_player* p) {
  return p != nullptr && p->player.LengthUnits() >= sontrafile::kLengthFieldMax ? 1 : 0;
}

double sontra_player_length(const sontra_player* p) {
  if (p == nullptr) return 0;
  uint64_t units = p->player.LengthUnits();
  if (sontra_player_length_capped(p) == 1) {
    if (!p->lastFound) {
      // A player of its own reads to the end, so that this one stays where it is.
      sontra::Player scan;
      uint64_t last = units;
      if (scan.OpenBuffer(p->data, p->size))
        for (sontra::Event e; scan.Next(e);) last = e.time;
      p->last = std::max<uint64_t>(last, units);
      p->lastFound = true;
    }
    units = p->last;
  }
  return static_cast<double>(units) / sontra::kUnitsPerSecond;
}

int sontra_player_compressed(const sontra_player* p) {
  return p != nullptr && p->player.Compressed() ? 1 : 0;
}

unsigned long long sontra_player_uncompressed_size(const sontra_player* p) {
  if (p == nullptr) return 0;
  if (!p->player.Compressed()) return p->size;
  if (p->uncompressed == 0) {
    // The body decoded in pieces and counted; the header keeps its size.
    constexpr size_t kPiece = 4096;
    struct Work {
      uint8_t table[zipper::kTableSize];
      uint8_t out[unzipper::Decoder::MaxPieceOutput(kPiece)];
    };
    std::unique_ptr<Work> work(new (std::nothrow) Work);
    if (work == nullptr) return 0;
    unzipper::Decoder decoder(work->table);
    const auto* data = static_cast<const uint8_t*>(p->data);
    uint64_t size = std::min<uint64_t>(p->size, zipper::kHeaderSize);
    for (size_t at = zipper::kHeaderSize; at < p->size; at += kPiece)
      size += decoder.Put(data + at, std::min(kPiece, p->size - at), work->out);
    p->uncompressed = size;
  }
  return p->uncompressed;
}

void sontra_player_close(sontra_player* p) {
  delete p;
}

}  // extern "C"
