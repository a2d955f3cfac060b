// What the subcommands of snt share: opening inputs by name (or "-"), reading an event file as
// a stream of records whatever its form, writing outputs that replace an older file only once
// complete, and the one-line failure report.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "compress/coder.h"
#include "format/sontrafile.h"
#include "lib/placefile.h"
#include "midi/converter.h"
#include "midi/settings.h"
#include "midi/storage.h"

namespace unzipper {
class Decoder;
}

namespace snt {

// One run of an snt program, which its commands share: the thread that takes the stopping
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and ends the program with 128 + the signal once the
// temporary names noted in Temporaries() are removed, and the rule for text on standard output.
// Made first, before any other thread: the threads started after it inherit the signals blocked.
// A file over the size limit and a reader that went away are writes that fail, with their
// reason, not signals that end the program halfway (SIGXFSZ and SIGPIPE are ignored).
class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  placefile::Temporaries& Temporaries() { return temporaries_; }
  // Whether a progress line stands on standard error (a terminal): an end clears it first.
  void ShowingLine(bool shown) { lineShown_.store(shown, std::memory_order_relaxed); }

  // The rule for text on standard output (dump's lines, info, verify, JSON lines), checked after
  // each piece written to stream: the first write that failed ends the program. A reader that
  // went away (a pipe into head) ends it as it ends cat and git log, by SIGPIPE with no message;
  // any other reason is said once ("snt: standard output: cannot write: REASON"), status 1.
  void CheckText(std::FILE* stream = stdout);
  // Ends the program now with status, once the temporary names are removed.
  [[noreturn]] void End(int status);

 private:
  void TakeSignals();

  placefile::Temporaries temporaries_;
  std::atomic<bool> lineShown_{false};
  std::atomic<bool> ending_{false};
  sigset_t stopping_;
  std::thread taker_;
};

// The number of an option's value given on the command line as one of the library's words for
// it or as its number; a value the option does not take is a usage error (CLI::ValidationError
// naming --NAME).
int OptionValue(midifile::Option option, const std::string& value);
// The word of the library's default for an option ("gm"), for the options' own defaults and
// their help.
std::string DefaultWord(midifile::Option option);

// Writes to an open descriptor, which it does not close. A fresh one (an empty regular file of
// the sink's own) may have the output written into it in place.
class DescriptorSink final : public midifile::OutputSink {
 public:
  explicit DescriptorSink(int fd, bool fresh = false) : fd_(fd), fresh_(fresh) {}
  bool Put(const uint8_t* data, size_t n) override;
  int Error() const override { return error_; }
  int InPlaceFile() const override { return fresh_ ? fd_ : -1; }
  void TookInPlace(uint64_t n) override { written_ += n; }
  uint64_t Written() const { return written_; }

 private:
  int fd_;
  bool fresh_;
  int error_ = 0;
  uint64_t written_ = 0;
};

// Converts a MIDI input with its work in memory (spilled to unnamed temporary files beyond a
// budget), the output to out once complete. False when it failed, with the reason in snt's
// words; outputName names the output in it. A stop flag, when given, ends a merge once it is
// set.
// retimedCopy, when given, takes a format-1 song's re-timed file as it is made (see
// midifile::ConvertInput); diagnostics, when given, gets what the conversion found wrong in
// the input (midifile::Host::Diagnose).
bool ConvertToSink(const midifile::Source& input, const midifile::Settings& settings,
                   midifile::OutputSink& out, const std::string& outputName,
                   midifile::ConversionResult& result, std::string& reason,
                   const std::atomic<bool>* stop = nullptr, pipeline::Sink* retimedCopy = nullptr,
                   midifile::Diagnostics* diagnostics = nullptr);

// The reason of a failed conversion in snt's words ("not a MIDI file", "cannot write OUT: No
// space left on device").
std::string FailureText(const midifile::ConversionResult& result, const std::string& outputName);

// A file with no name, which vanishes with its descriptor (however the process ends), for what
// a command makes only to read it again: a converted event file, a copy of standard input.
class UnnamedFile {
 public:
  UnnamedFile() = default;
  UnnamedFile(const UnnamedFile&) = delete;
  UnnamedFile& operator=(const UnnamedFile&) = delete;
  ~UnnamedFile();
  // False, with the reason, when none can be made.
  bool Create(std::string& reason);
  int Descriptor() const { return fd_; }
  // A path that opens the file again, for what opens files by name.
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

// Converts the MIDI file at path into an unnamed file, with the reason when it failed; result,
// when given, gets the conversion's report.
bool ConvertToUnnamed(const std::string& path, const midifile::Settings& settings, UnnamedFile& out,
                      std::string& reason, midifile::ConversionResult* result = nullptr,
                      pipeline::Sink* retimedCopy = nullptr,
                      midifile::Diagnostics* diagnostics = nullptr);

// The warning lines of a file's diagnostics, "snt: warning: NAME: PLACE: TEXT (N times, in M
// tracks)": one per kind, its first place and its count in all, in the order first met.
void WarnDiagnostics(const std::string& name, const midifile::Diagnostics& diagnostics);
// The JSON of a file's diagnostics: [{"kind", "track", "offset", "tick", "count",
// "message"}, ...], the musical check's with "channel", "key" and "seconds" too.
nlohmann::json DiagnosticsJson(const midifile::Diagnostics& diagnostics);

// Copies standard input into an unnamed file (a conversion reads its input at offsets, a pipe
// cannot be).
bool CopyStandardInput(UnnamedFile& to, std::string& reason);

// Whether s is valid UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(const std::string& s);
// s with each byte that is not part of a valid UTF-8 sequence given as U+FFFD: text for
// drawing, from a name of any bytes.
std::string ValidUtf8(const std::string& s);

// The JSON text of o on one line. Strings that are valid UTF-8 stand as they are; in others (a
// file name is any bytes) each byte that is not part of a valid sequence is written as \udcXX,
// the low surrogate U+DC00 + the byte, as Python's surrogateescape reads it back to the byte.
// Never throws on a name.
std::string JsonText(nlohmann::json o);

// Text as a terminal may show it, and as it reads back to the very bytes: a backslash is
// written \\, a newline \n, a tab \t, a carriage return \r, every other control character
// (C0, DEL and C1) and every byte that is not part of a valid UTF-8 sequence \xHH. A name is
// any bytes; through this, one with a newline cannot forge a line of its own, nor one with an
// escape sequence reach the terminal as such.
std::string Escaped(std::string_view text);

// The messages about a file on stderr, the name and the text escaped (Escaped).
// "snt: NAME: reason": the file failed.
void Fail(const std::string& name, const std::string& reason);
// "snt: warning: NAME: text": the file is done, and something about it is worth knowing.
void Warn(const std::string& name, const std::string& text);

// The name used in messages for a path ("-" is standard input or output).
std::string DisplayName(const std::string& path, bool output = false);

// An input file, or standard input for "-".
class Input {
 public:
  Input() = default;
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();

  // Opens path for reading; only regular files are accepted (a FIFO or device is refused
  // without being waited on). On failure returns false with reason set.
  bool Open(const std::string& path, std::string& reason);
  // Reads up to n bytes; returns the count, 0 at the end, -1 on an error (reason set).
  long Read(uint8_t* buf, size_t n, std::string& reason);
  // Reads until n bytes or the end; the count, -1 on an error.
  long ReadFull(uint8_t* buf, size_t n, std::string& reason);
  // ReadFull without taking the bytes: the reads that follow give them again.
  long Peek(uint8_t* buf, size_t n, std::string& reason);

  dev_t Device() const { return dev_; }
  ino_t Inode() const { return ino_; }

 private:
  int fd_ = -1;
  bool own_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<uint8_t> peeked_;  // read ahead by Peek, from peekedAt_ on still to give
  size_t peekedAt_ = 0;
};

// The input rule of the commands that read an event file: in, open on path, is a MIDI file
// when it is named *.mid or begins as one (standard input when it begins as one); such a file
// is converted with settings into converted, and in opened on that instead. False, with the
// reason, when the conversion failed. converted.Descriptor() >= 0 tells that it was made.
bool ConvertIfMidi(const std::string& path, const midifile::Settings& settings, Input& in,
                   UnnamedFile& converted, std::string& reason);

// Why the first bytes of a file are no event file header: a MIDI file is named as such, with
// what turns it into one.
std::string NotAnEventFile(const uint8_t* head, size_t n);
// Whether the first bytes are those of a MIDI file (a header chunk, or a RIFF file).
bool LooksLikeMidi(const uint8_t* head, size_t n);

// The files a folder holds whose names match pattern (without regard to case), in the order
// snt convert takes them; with recursive those of its subfolders too. A path that is no
// folder is given back as it is.
std::vector<std::string> FilesOf(const std::string& path, const char* pattern, bool recursive,
                                 std::string& reason);

// Starts work on a thread of its own; false when no thread can be started.
inline bool StartThread(std::thread& t, std::function<void()> work) {
  try {
    t = std::thread(std::move(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// The outcome of reading an event file through ReadEventFile.
struct ReadResult {
  bool ok = false;     // read to its end, and ended on a whole record (and group)
  std::string reason;  // why not, when !ok
  sontrafile::Header header;
  bool headerOk = false;    // the header was read and parsed
  sontrafile::BodyEnd end;  // how the records ended
  uint64_t bodyBytes = 0;   // decoded body bytes
};

// Reads an event file from in, plain or compressed (decoded on the fly, in blocks), and calls
// onRecord for every complete record in order. Fails on an empty file, a file without a SONTRA
// header, a read error, a compressed body cut inside a group, and a last record cut short.
ReadResult ReadEventFile(Input& in, const std::function<void(const sontrafile::Record&)>& onRecord);

// The checks ReadEventFile makes, for a caller that reads an event file's bytes by other
// means: the header (false, with the reason, when it is none), and how the body ended once
// every byte has been fed to reader (r.ok, or false with the reason).
bool TakeEventHeader(std::span<const uint8_t> head, ReadResult& r);
bool TakeBodyEnd(const sontrafile::RecordReader& reader, ReadResult& r);

// Where a block of an event file begins, for a reader that notes places it may start again
// from: the input bytes read so far, the body bytes fed so far, and the decoding of a compressed
// body with its table (nullptr for a plain one).
struct BlockStart {
  uint64_t input = 0, body = 0;
  const unzipper::Decoder* decoder = nullptr;
  const uint8_t* table = nullptr;
};

// What ReadEventFile is made of: it feeds the body to reader in blocks and calls onFed after
// each, which takes the block's records from reader. onBlock, when given, is called before each
// block is read, and what it returns comes to onFed with that block (0 without onBlock). With
// ahead, a compressed body is read and decoded on a thread of its own, a few blocks ahead of
// onFed, and onBlock is called on that thread; a plain body, or one for which no thread can be
// started, is read on this one.
ReadResult ReadEventBlocks(Input& in, sontrafile::RecordReader& reader,
                           const std::function<void(uint64_t note)>& onFed,
                           const std::function<uint64_t(const BlockStart&)>& onBlock = {},
                           bool ahead = false);

// ReadEventFile with onRecord of any type, called directly rather than through a
// std::function: for a caller whose work on a record is small and the records many. The
// records come from reader (which says whether they carry the running status).
template <class OnRecord>
ReadResult ReadEventRecords(Input& in, sontrafile::RecordReader& reader, OnRecord&& onRecord) {
  sontrafile::Record rec;
  return ReadEventBlocks(in, reader, [&](uint64_t) {
    while (reader.Next(rec)) onRecord(static_cast<const sontrafile::Record&>(rec));
  });
}

// An output file, put in place by Commit once complete (placefile: no name, or a temporary one
// noted in the program's, until then), so an older file of that name stays as it was on every
// failure; "-" is standard output, written directly.
class Output {
 public:
  explicit Output(Program& program) : file_({&program.Temporaries()}) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Refuses an output that is the input itself (same device and inode).
  bool Open(const std::string& path, const Input& input, std::string& reason);
  bool Write(const uint8_t* data, size_t n, std::string& reason);
  bool Commit(std::string& reason);
  // A Write or Commit failed: the reason is about the output, not the input.
  bool Failed() const { return failed_; }

 private:
  placefile::PendingFile file_;  // gone, with its file, unless committed
  int fd_ = -1;
  bool stdout_ = false;
  bool failed_ = false;
};

// Opens an input and an output for it; a failure is reported ("snt: NAME: reason") and false.
bool OpenInputAndOutput(const std::string& inPath, const std::string& outPath, Input& in,
                        Output& out);

// Times as the tools show them: units (1/1024 s) as h:mm:ss.mmm, and as seconds.
std::string Clock(uint64_t units);
double Seconds(uint64_t units);

}  // namespace snt
