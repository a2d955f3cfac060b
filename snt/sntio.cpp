/*
 * Carries a command-line program's input and output: signals and temporaries at its end, options,
 * conversions to event data, messages, and the reading and writing of files. Input hands out bytes
 * in order with a way to look ahead, and ConvertIfMidi uses that to turn a MIDI input into an
 * unnamed event file and point the same Input at it. ReadEventBlocks then takes header, body and
 * end in that order, feeding a RecordReader block by block, with decompression on a second thread
 * when asked. Output needs an opened Input to compare with, and a named file is put in place by
 * Commit. Failures mostly come back as false or -1 with a reason, which Fail prints.
 */
#include "snt/sntio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iterator>
#include <optional>

#include "base/filenames.h"
#include "compress/unzipper.h"
#include "lib/diagnostics.h"
#include "midi/host.h"
#include "midi/pipeline.h"

namespace snt {

namespace {

// The unit of reading for copies and event bodies. BodyBlocks::PieceRoom is worked out from it, so
// the read buffer there must be no larger than this.
constexpr size_t kBlockSize = 1 << 16;

std::string Errno() {
  return std::strerror(errno);
}

constexpr int kStopping[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether the reader of a pipe or socket went away.
bool ReaderGone(int fd) {
  // Asks the descriptor itself, because errno may have been overwritten since the failed write. A
  // regular file or terminal gives false at once; for a pipe, poll with no waiting time reports
  // POLLERR on the writing end once no reader is left.
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return false;
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace

namespace {

// A conversion without a screen: a stop when asked, the diagnostics kept where asked.
class BatchHost : public midifile::Host {
 public:
  // Either pointer may be null: without stop the conversion is never asked to end, without
  // diagnostics they are dropped. Both are only borrowed and must outlive the host.
  BatchHost(const std::atomic<bool>* stop, midifile::Diagnostics* diagnostics)
      : stop_(stop), diagnostics_(diagnostics) {}
  bool AbortRequested() override {
    // Relaxed order is enough, as nothing else is read here on the strength of the flag.
    return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
  }
  void Diagnose(const midifile::Diagnostic& d) override {
    if (diagnostics_ != nullptr) diagnostics_->Add(d);
  }

 private:
  const std::atomic<bool>* stop_;
  midifile::Diagnostics* diagnostics_;
};

}  // namespace

// The stopping signals are blocked before the taker starts, and threads started later inherit the
// mask, so such a signal waits for sigwait in TakeSignals. A thread started before this would
// still have its old mask and could be struck by the default action. With SIGXFSZ and SIGPIPE
// ignored, a write past the size limit or to a closed pipe fails with EFBIG or EPIPE, which the
// callers can report.
Program::Program() {
  sigemptyset(&stopping_);
  for (int sig : kStopping) sigaddset(&stopping_, sig);
  pthread_sigmask(SIG_BLOCK, &stopping_, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  taker_ = std::thread([this] { TakeSignals(); });
}

// The SIGTERM serves only to wake the taker out of sigwait. ending_ must be set before it is sent,
// or the taker would treat it as a real request and end the process with status 143.
Program::~Program() {
  ending_.store(true);
  pthread_kill(taker_.native_handle(), SIGTERM);
  taker_.join();
  // (The signals stay blocked: the program is ending, and one that came meanwhile would end it
  // halfway through that.)
}

// Turns a stopping signal into an ordinary call of End on this thread, so the cleanup is not bound
// by what a signal handler may do. The exit status follows the shell's custom: SIGINT, number 2,
// gives 130.
void Program::TakeSignals() {
  // This thread takes no other signal: those are for the threads that wait for them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&stopping_, &sig) != 0) continue;
    if (ending_.load()) return;
    End(128 + sig);
  }
}

// Ends the process from whichever thread calls it. _exit runs no destructors and flushes no stdio
// buffers, so the temporaries have to be removed here first.
void Program::End(int status) {
  temporaries_.RemoveAllAndHold();
  if (lineShown_.load(std::memory_order_relaxed)) {
    // Goes back to the line's start and erases it, four bytes in all. A bare write needs no stdio
    // lock, which another thread might be holding at this moment.
    ssize_t n = write(STDERR_FILENO, "\r\x1b[K", 4);
    (void)n;
  }
  _exit(status);
}

// Meant to be called after text was printed: the stream's error mark stays set, so one call can
// answer for many earlier prints. It returns only when there was no error.
void Program::CheckText(std::FILE* stream) {
  if (!std::ferror(stream)) return;
  // (errno is the failed write's, unless something since set it)
  const int error = errno;
  // A reader that left is no error worth a message. The program dies of SIGPIPE as one that never
  // ignored it would, so its parent sees the usual cause of death.
  if (error == EPIPE || ReaderGone(fileno(stream))) {
    temporaries_.RemoveAllAndHold();
    // The default action has to be restored, since the constructor set the signal to be ignored,
    // and the signal unblocked in case the mask was inherited with it. The _exit after raise is
    // reached only if the signal did not end the process, and then gives 128 + 13 = 141.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    raise(SIGPIPE);
    _exit(128 + SIGPIPE);
  }
  std::fprintf(stderr, "snt: %s: cannot write%s%s\n",
               stream == stdout ? "standard output" : "standard error", error ? ": " : "",
               error ? std::strerror(error) : "");
  End(1);
}

// The option's enum value is its index in Options(), so the two must keep the same order. A value
// that does not parse leaves by a CLI::ValidationError naming the option and its permitted values.
int OptionValue(midifile::Option option, const std::string& value) {
  const midifile::OptionInfo& o = midifile::Options()[static_cast<size_t>(option)];
  std::optional<int> number = midifile::ParseOptionValue(o, value);
  if (!number)
    throw CLI::ValidationError("--" + std::string(o.name),
                               "must be " + midifile::OptionValuesText(o) + ": " + value);
  return *number;
}

// Reads the default out of a freshly made Settings, so help texts cannot drift from the values in
// force. An option whose number has no word is shown as the number.
std::string DefaultWord(midifile::Option option) {
  const int number = midifile::OptionNumber(midifile::Settings{}, option);
  std::string_view word = midifile::OptionWord(option, number);
  return word.empty() ? std::to_string(number) : std::string(word);
}

// Loops because write may take only part of the bytes, and a signal may interrupt it before it
// takes any. written_ grows by what was really taken, so after a failure it still counts the part
// that went out; errno is kept in error_ for a later message.
bool DescriptorSink::Put(const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t done = write(fd_, data, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    data += done;
    n -= static_cast<size_t>(done);
    written_ += static_cast<uint64_t>(done);
  }
  return true;
}

// Words a failed conversion for the user, with the system's cause added only where an error number
// was recorded.
std::string FailureText(const midifile::ConversionResult& r, const std::string& outputName) {
  using midifile::Failure;
  const std::string cause = r.error != 0 ? std::string(": ") + std::strerror(r.error) : "";
  switch (r.failure) {
    case Failure::kCannotRead:
      return "cannot read" + cause;
    case Failure::kNotMidi:
      return "not a MIDI file";
    case Failure::kFormatUnsupported:
      return "MIDI format not supported";
    case Failure::kCannotWrite:
    case Failure::kNoSpace:
      // A failed write or a full disk can concern the output or the conversion's own working
      // files. inWork tells them apart, so that the user is pointed at the right directory; an
      // empty TMPDIR counts as unset here.
      if (r.inWork) {
        const char* tmp = std::getenv("TMPDIR");
        return std::string("cannot keep the conversion's work in ") +
               (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + cause;
      }
      return "cannot write " + outputName + cause;
    case Failure::kStopped:
      return "stopped";
    case Failure::kNoMemory:
      return "Out of memory";
    case Failure::kNone:
      break;
  }
  return "conversion failed";
}

// Status 1 is the one success. result is filled either way, while reason is touched only on
// failure.
bool ConvertToSink(const midifile::Source& input, const midifile::Settings& s,
                   midifile::OutputSink& out, const std::string& outputName,
                   midifile::ConversionResult& result, std::string& reason,
                   const std::atomic<bool>* stop, pipeline::Sink* retimedCopy,
                   midifile::Diagnostics* diagnostics) {
  BatchHost host(stop, diagnostics);
  midifile::MemoryStorage work(out);
  result = midifile::Convert(s, host, work, input, "", outputName, retimedCopy);
  if (result.status == 1) return true;
  reason = FailureText(result, outputName);
  return false;
}

UnnamedFile::~UnnamedFile() {
  if (fd_ >= 0) close(fd_);
}

bool UnnamedFile::Create(std::string& reason) {
  fd_ = midifile::OpenUnnamedTemporary();
  // errno still has to be that of the failed open, so nothing may come between the two lines.
  if (fd_ < 0) reason = "cannot make a temporary file: " + Errno();
  return fd_ >= 0;
}

// When the input cannot be opened or the temporary file cannot be made, no conversion runs and
// report is left as it was. Once one has run, report is filled whether it succeeded or not.
bool ConvertToUnnamed(const std::string& path, const midifile::Settings& s, UnnamedFile& out,
                      std::string& reason, midifile::ConversionResult* report,
                      pipeline::Sink* retimedCopy, midifile::Diagnostics* diagnostics) {
  midifile::FileSource source;
  if (!source.Open(path.c_str())) {
    reason = Errno();
    return false;
  }
  if (!out.Create(reason)) return false;
  DescriptorSink sink(out.Descriptor(), true);
  midifile::ConversionResult result;
  bool ok = ConvertToSink(source, s, sink, "a temporary file", result, reason, nullptr, retimedCopy,
                          diagnostics);
  if (report != nullptr) *report = result;
  return ok;
}

namespace {

// Copies what is left to read of in into an unnamed file.
bool CopyRest(Input& in, UnnamedFile& to, std::string& reason) {
  if (!to.Create(reason)) return false;
  DescriptorSink copy(to.Descriptor());
  std::vector<uint8_t> buf(kBlockSize);
  for (;;) {
    // Read gives peeked bytes first, so a copy made after a Peek still begins with them.
    const long n = in.Read(buf.data(), buf.size(), reason);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!copy.Put(buf.data(), static_cast<size_t>(n))) {
      reason = "cannot make a temporary file: " + std::string(std::strerror(copy.Error()));
      return false;
    }
  }
}

}  // namespace

bool CopyStandardInput(UnnamedFile& to, std::string& reason) {
  Input in;
  return in.Open("-", reason) && CopyRest(in, to, reason);
}

// True means that in is ready to be read as an event file, either untouched or reopened on the
// converted data; converted is filled only in the second case.
bool ConvertIfMidi(const std::string& path, const midifile::Settings& settings, Input& in,
                   UnnamedFile& converted, std::string& reason) {
  uint8_t head[4];
  // Peek leaves the four bytes to be read again, so an input that is not MIDI goes on to its
  // reader from the beginning.
  const long n = in.Peek(head, sizeof head, reason);
  if (n < 0) return false;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is matched. A
  // file named *.mid goes to the converter whatever its first bytes are, and a failure is then
  // told in the converter's words.
  const bool named =
      path != "-" && filenames::MatchesPattern("*.mid", path.substr(path.rfind('/') + 1));
  if (!named && !LooksLikeMidi(head, static_cast<size_t>(n))) return true;
  // The conversion reads its input at offsets, which a pipe cannot be read at.
  UnnamedFile copy;
  std::string source = path;
  if (path == "-") {
    // The rest of standard input includes the bytes just peeked, so the copy is complete. copy
    // must live until the conversion is over, because source is its path.
    if (!CopyRest(in, copy, reason)) return false;
    source = copy.Path();
  }
  // Opening in again closes its old file and drops what was peeked, so no byte of the MIDI input
  // can be read as event data.
  return ConvertToUnnamed(source, settings, converted, reason) && in.Open(converted.Path(), reason);
}

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none there.
size_t Utf8Length(std::string_view s, size_t i) {
  // Callers take 0 as one stray byte and step over it themselves. For example E2 82 AC gives 3,
  // while E2 82 at the end of the string gives 0 for the E2 and then 0 for the 82.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they get
  // 0, as does a continuation byte standing first.
  size_t n = c >= 0xC2 && c <= 0xDF   ? 2
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xF0 && c <= 0xF4 ? 4
                                      : 0;
  // This bound must be checked before the loop below reads the following bytes.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 >= 0x90))
    return 0;
  return n;
}

// A JSON string literal of any bytes, the stray ones as \udcXX.
std::string Literal(const std::string& s) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = Utf8Length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    if (n == 0) {
      std::snprintf(esc, sizeof esc, "\\udc%02x", c);
      out += esc;
      n = 1;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out.append(s, i, n);
    }
  }
  return out + '"';
}

// Puts a stand-in for every string that is not UTF-8, keeping its literal.
void StandIn(nlohmann::json& j, std::vector<std::string>& literals) {
  // Walks arrays and objects to any depth, but only their values. Object keys are not changed and
  // must be valid UTF-8 already, as dump throws on others.
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    if (IsUtf8(s)) return;
    // The literal is taken before j is assigned, because s refers to the string inside j.
    literals.push_back(Literal(s));
    j = "\x01" + std::to_string(literals.size() - 1) + "\x01";
  } else if (j.is_structured()) {
    for (auto& item : j) StandIn(item, literals);
  }
}

}  // namespace

// An empty string counts as valid.
bool IsUtf8(const std::string& s) {
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = Utf8Length(s, i)) == 0) return false;
  return true;
}

// Each stray byte becomes one U+FFFD of its own, so E2 82 cut off at the end gives two of them.
std::string ValidUtf8(const std::string& s) {
  std::string out;
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = Utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s, i, n);
    }
  }
  return out;
}

std::string JsonText(nlohmann::json o) {
  std::vector<std::string> literals;
  StandIn(o, literals);
  std::string text = o.dump();
  for (size_t k = 0; k < literals.size(); ++k) {
    const std::string standIn = "\"\\u0001" + std::to_string(k) + "\\u0001\"";
    size_t at = text.find(standIn);
    if (at != std::string::npos) text.replace(at, standIn.size(), literals[k]);
  }
  return text;
}

// Makes text fit for one line of a terminal: control characters and stray bytes are written as
// escapes, valid characters beyond ASCII stay. The backslash is doubled so that an escape can be
// told from the same characters in a file name.
std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char esc[8];
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = Utf8Length(s, i);
    const auto c = static_cast<unsigned char>(s[i]);
    // (A C1 control is the two bytes C2 80 to C2 9F.)
    const bool control = n == 1
                             ? c < 0x20 || c == 0x7F
                             : n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
    if (n == 0 || control) {
      // A C1 control is escaped byte by byte, so C2 85 becomes \xc2\x85.
      n = n == 0 ? 1 : n;
      for (size_t k = 0; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const char* named = b == '\n' ? "\\n" : b == '\t' ? "\\t" : b == '\r' ? "\\r" : nullptr;
        if (named == nullptr) {
          std::snprintf(esc, sizeof esc, "\\x%02x", b);
          named = esc;
        }
        out += named;
      }
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out.append(s, i, n);
    }
  }
  return out;
}

namespace {

// The one form of every message about a file: kind is "" for a failure, "warning: " for a
// warning.
void Say(const char* kind, const std::string& name, const std::string& text) {
  // Name and text are both escaped, so a newline in a file name cannot split the message or forge
  // a second one.
  std::fprintf(stderr, "snt: %s%s: %s\n", kind, Escaped(name).c_str(), Escaped(text).c_str());
}

}  // namespace

void Fail(const std::string& name, const std::string& reason) {
  Say("", name, reason);
}

void Warn(const std::string& name, const std::string& text) {
  Say("warning: ", name, text);
}

// Gives one warning for each kind of diagnostic, in order of first appearance, with the place and
// text of its first entry. Entries of kinds A, B, A with counts 2, 1, 3 give A with "5 times" in 2
// tracks or places, then B with no count.
void WarnDiagnostics(const std::string& name, const midifile::Diagnostics& diagnostics) {
  const std::vector<midifile::Diagnostic>& list = diagnostics.List();
  std::vector<bool> told(list.size(), false);
  for (size_t i = 0; i < list.size(); ++i) {
    if (told[i]) continue;
    const midifile::Diagnostic& first = list[i];
    uint64_t count = 0;
    size_t entries = 0;
    // Starting at i is enough: an earlier entry of this kind would have marked entry i as told.
    for (size_t k = i; k < list.size(); ++k) {
      if (list[k].kind != first.kind) continue;
      told[k] = true;
      count += list[k].count;
      ++entries;
    }
    const std::string place = sontra::DiagnosticPlace(first);
    std::string text = (place.empty() ? "" : place + ": ") + sontra::DiagnosticText(first);
    if (entries > 1) {
      text += " (" + sontra::Grouped(count) + " times, in " + sontra::Grouped(entries) +
              (first.track > 0 ? " tracks)" : " places)");
    } else if (count > 1) {
      text += " (" + sontra::Grouped(count) + " times)";
    }
    Warn(name, text);
  }
}

nlohmann::json DiagnosticsJson(const midifile::Diagnostics& diagnostics) {
  nlohmann::json list = nlohmann::json::array();
  for (const midifile::Diagnostic& d : diagnostics.List()) {
    nlohmann::json o;
    o["kind"] = sontra::InfoOf(d.kind).name;
    o["track"] = d.track;
    o["offset"] = d.offset;
    o["tick"] = d.tick;
    o["count"] = d.count;
    o["message"] = sontra::DiagnosticText(d);
    // The reader's own kinds carry no note details, so these three keys are left out for them, and
    // a consumer must not expect them in every object.
    if (!midifile::ReaderKind(d.kind)) {
      // Channels are counted from 0 inside and from 1 in the output; a negative one, meaning none,
      // becomes 0. A negative time likewise becomes -1.0.
      o["channel"] = d.channel >= 0 ? d.channel + 1 : 0;
      o["key"] = d.key;
      o["seconds"] = d.time >= 0 ? static_cast<double>(d.time) / sontrafile::kUnitsPerSecond : -1.0;
    }
    list.push_back(std::move(o));
  }
  return list;
}

std::string DisplayName(const std::string& path, bool output) {
  if (path == "-") return output ? "standard output" : "standard input";
  return path;
}

// Standard input is borrowed, so it stays open.
Input::~Input() {
  if (own_ && fd_ >= 0) close(fd_);
}

// May be called again on an open Input: the old file is closed if owned, and the peeked bytes go
// with it. Otherwise they would be handed out ahead of the new file's.
bool Input::Open(const std::string& path, std::string& reason) {
  if (own_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  peeked_.clear();
  peekedAt_ = 0;
  struct stat st;
  if (path == "-") {
    fd_ = STDIN_FILENO;
    own_ = false;
    // Device and inode are kept for Output::Open, which refuses to write over the input. For
    // standard input a failed fstat is no error, since reading may still work.
    if (fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    return true;
  }
  // Opened without waiting (a FIFO would block until a writer came), then checked.
  fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    reason = Errno();
    return false;
  }
  // Set before the checks below, so that a descriptor refused by one of them is still closed by
  // the destructor or the next Open.
  own_ = true;
  if (fstat(fd_, &st) != 0) {
    reason = Errno();
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    reason = "is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  // The flag was needed only to keep open from waiting; a regular file's reads do not depend on
  // it, so a failure here is ignored.
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return true;
}

// May give fewer than n bytes before the end; for n above 0 only a result of 0 means the end.
// After a Peek of 4 bytes, a request for 65,536 returns those 4 alone and the next call goes to
// the descriptor.
long Input::Read(uint8_t* buf, size_t n, std::string& reason) {
  if (peekedAt_ < peeked_.size()) {
    const size_t k = std::min(n, peeked_.size() - peekedAt_);
    std::memcpy(buf, peeked_.data() + peekedAt_, k);
    peekedAt_ += k;
    return static_cast<long>(k);
  }
  for (;;) {
    ssize_t got = read(fd_, buf, n);
    if (got >= 0) return static_cast<long>(got);
    if (errno == EINTR) continue;
    reason = "cannot read: " + Errno();
    return -1;
  }
}

// For callers that need a fixed number of bytes, since a pipe may deliver them in pieces. A count
// below n means that the input ended there.
long Input::ReadFull(uint8_t* buf, size_t n, std::string& reason) {
  size_t total = 0;
  while (total < n) {
    long got = Read(buf + total, n - total, reason);
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<long>(total);
}

// Reads through ReadFull, then puts the bytes back in front of any peeked ones still unread. With
// 4 bytes waiting, a Peek of 2 takes the first 2 and joins them to the other 2, so all 4 wait
// again in the same order. Near the end the count is short.
long Input::Peek(uint8_t* buf, size_t n, std::string& reason) {
  std::vector<uint8_t> ahead(n);
  const long got = ReadFull(ahead.data(), n, reason);
  if (got < 0) return -1;
  ahead.resize(static_cast<size_t>(got));
  if (got > 0) std::memcpy(buf, ahead.data(), ahead.size());
  ahead.insert(ahead.end(), peeked_.begin() + static_cast<ptrdiff_t>(peekedAt_), peeked_.end());
  peeked_ = std::move(ahead);
  peekedAt_ = 0;
  return got;
}

// Fewer than four bytes never match. For RIFF only the outer mark is looked at, not the type of
// its content, so that is left to the converter.
bool LooksLikeMidi(const uint8_t* head, size_t n) {
  return n >= 4 && (std::memcmp(head, "MThd", 4) == 0 || std::memcmp(head, "RIFF", 4) == 0);
}

std::string NotAnEventFile(const uint8_t* head, size_t n) {
  if (LooksLikeMidi(head, n))
    return "a MIDI file, not an event file (snt convert makes one from it)";
  return "not a SONTRA event file (no valid header)";
}

// A path that is no directory comes back as it is, even if nothing exists there; opening it later
// gives the error. When a directory walk fails partway, reason is set and the files found so far
// are still returned, so a caller has to look at both.
std::vector<std::string> FilesOf(const std::string& path, const char* pattern, bool recursive,
                                 std::string& reason) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path == "-" || !fs::is_directory(path, ec)) return {path};
  std::vector<fs::path> found;
  auto take = [&](const fs::directory_entry& e) {
    if (e.is_regular_file(ec) && filenames::MatchesPattern(pattern, e.path().filename().string()))
      found.push_back(e.path());
  };
  if (recursive) {
    // Subdirectories that may not be read are passed over in silence here, while the plain walk
    // below reports a directory it may not read.
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    // increment sets ec anew after each take, so an entry whose type cannot be found out is
    // skipped and does not end the walk; only a failure of the walk itself does.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    fs::directory_iterator it(path, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) take(*it);
  }
  if (ec) reason = ec.message();
  // The file system gives entries in no particular order, so sorting makes the result repeatable.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return filenames::NameLess(a.string(), b.string());
  });
  std::vector<std::string> out;
  for (const fs::path& p : found) out.push_back(p.string());
  return out;
}

ReadResult ReadEventFile(Input& in,
                         const std::function<void(const sontrafile::Record&)>& onRecord) {
  sontrafile::RecordReader reader;
  return ReadEventRecords(in, reader, onRecord);
}

// A short head is allowed: ParseHeader gets its true size and decides. On refusal the same bytes
// choose the message, so a MIDI file gets a hint on converting it.
bool TakeEventHeader(std::span<const uint8_t> head, ReadResult& r) {
  if (!sontrafile::ParseHeader(head, r.header)) {
    r.reason = NotAnEventFile(head.data(), head.size());
    return false;
  }
  r.headerOk = true;
  return true;
}

// Call it after the whole body was fed. The end state and byte count are filled even when the last
// record is incomplete, but ok only when it is whole.
bool TakeBodyEnd(const sontrafile::RecordReader& reader, ReadResult& r) {
  r.end = reader.End();
  r.bodyBytes = reader.BodyBytes();
  if (!r.end.wholeRecords) {
    // needed is 0 while the record's size is still unknown because its 4 head bytes have not all
    // come. So 5 bytes of a 12-byte record read "5 of 12 bytes", and 3 bytes read "3 of its 4 head
    // bytes".
    r.reason = r.end.needed > 0 ? "last record cut short (" + std::to_string(r.end.leftover) +
                                      " of " + std::to_string(r.end.needed) + " bytes)"
                                : "last record cut short (" + std::to_string(r.end.leftover) +
                                      " of its 4 head bytes)";
    return false;
  }
  r.ok = true;
  return true;
}

namespace {

// The blocks of an event file's body after its header, decoded when it is compressed, handed
// on one at a time: Run reads them all, or until Hand is false; the read's failure in reason.
class BodyBlocks {
 public:
  BodyBlocks(Input& in, const ReadResult& r,
             const std::function<uint64_t(const BlockStart&)>& onBlock)
      : in_(in), onBlock_(onBlock), inBuf_(kBlockSize) {
    // The decoder works on the table's entries, so table_ is declared before decoder_ and is
    // destroyed after it. An uncompressed body needs neither, and a null decoder_ is what marks it
    // later.
    if (r.header.compressed) {
      table_ = std::make_unique<Table>();
      decoder_ = std::make_unique<unzipper::Decoder>(table_->entries);
    }
    // input counts from the start of the file, so it begins after the header, while body counts
    // decoded bytes from 0. The header must therefore have been read from in already.
    at_ = {sontrafile::kHeaderSize, 0, decoder_.get(), table_ ? table_->entries : nullptr};
  }
  // Room for a block's bytes as Run hands them.
  static size_t PieceRoom() { return unzipper::Decoder::MaxPieceOutput(kBlockSize); }
  bool Compressed() const { return decoder_ != nullptr; }

  // hand(bytes, note) for each block, into out (PieceRoom() bytes) where it is decoded; false
  // when a read failed. Stops where hand is false.
  template <class Room, class Hand>
  bool Run(Room&& room, Hand&& hand) {
    for (;;) {
      // Asked before the read, so onBlock sees the offsets and the decoder as they stand where the
      // block begins. It is also asked once more before the read that finds the end, and that note
      // goes nowhere.
      const uint64_t note = onBlock_ ? onBlock_(at_) : 0;
      const long n = in_.Read(inBuf_.data(), inBuf_.size(), reason_);
      if (n < 0) return false;
      if (n == 0) return true;
      at_.input += static_cast<uint64_t>(n);
      // An uncompressed piece lies in inBuf_ itself, which the next read overwrites, so hand must
      // be done with it when it returns.
      std::span<const uint8_t> piece(inBuf_.data(), static_cast<size_t>(n));
      if (decoder_) {
        uint8_t* out = room();
        // No room means that the receiver wants no more. That is no read failure, so the result is
        // still true.
        if (out == nullptr) return true;
        piece = {out, decoder_->Put(inBuf_.data(), piece.size(), out)};
      }
      at_.body += piece.size();
      if (!hand(piece, note)) return true;
    }
  }
  // Has a meaning only after Run reached the end of the input; an uncompressed body is never cut
  // in this sense.
  bool CutInGroup() const { return decoder_ && decoder_->End() == unzipper::BodyEnd::kCutGroup; }
  const std::string& Reason() const { return reason_; }

 private:
  struct Table {
    uint8_t entries[zipper::kTableSize];
  };
  Input& in_;
  const std::function<uint64_t(const BlockStart&)>& onBlock_;
  std::unique_ptr<Table> table_;
  std::unique_ptr<unzipper::Decoder> decoder_;
  std::vector<uint8_t> inBuf_;
  BlockStart at_;
  std::string reason_;
};

// A body decoded ahead of its reader: blocks handed on in batches of about a megabyte, so that
// the two threads seldom wait for each other, with at most kBatchesAhead made and not yet read.
constexpr size_t kBatchBytes = 1 << 20, kBatchesAhead = 3;

// Batches are used again: bytes keeps its grown size, used tells how much of it is filled, and the
// sizes in blocks divide that part into the pieces Run handed on.
struct AheadBatch {
  std::vector<uint8_t> bytes;
  size_t used = 0;
  struct Block {
    size_t size;
    uint64_t note;
  };
  std::vector<Block> blocks;
};

// ReadEventBlocks' body decoded on a thread of its own while onFed takes the blocks before:
// false when no thread can be started (nothing is read then); readOk as BodyBlocks::Run's.
bool DecodeAhead(BodyBlocks& blocks, sontrafile::RecordReader& reader,
                 const std::function<void(uint64_t note)>& onFed, bool& readOk) {
  // The decoding thread fills batches and this thread empties them. reader and onFed are used on
  // the calling thread alone, but onBlock runs on the decoding thread, ahead of the records it is
  // about; its note travels with the block to meet onFed in the right order.
  pipeline::Handover<AheadBatch> handed(kBatchesAhead);
  std::exception_ptr failure;
  const auto decode = [&] {
    AheadBatch* batch = nullptr;  // being filled
    size_t number = 0;
    try {
      readOk = blocks.Run(
          [&]() -> uint8_t* {
            if (batch == nullptr) {
              // Null comes back when the reading side has left, and passing it on makes Run stop.
              batch = handed.Claim(number);
              if (batch == nullptr) return nullptr;
              batch->used = 0;
              batch->blocks.clear();
            }
            // Room for the largest possible piece has to be there before decoding, so a batch can
            // end somewhat above kBatchBytes. The resize may move the bytes, which is why blocks
            // store sizes and not pointers.
            if (batch->bytes.size() < batch->used + BodyBlocks::PieceRoom())
              batch->bytes.resize(batch->used + BodyBlocks::PieceRoom());
            return batch->bytes.data() + batch->used;
          },
          [&](std::span<const uint8_t> piece, uint64_t note) {
            batch->blocks.push_back({piece.size(), note});
            batch->used += piece.size();
            if (batch->used >= kBatchBytes) {
              handed.Hand(number);
              batch = nullptr;
            }
            return true;
          });
    } catch (...) {
      // An exception leaving a thread's function would end the program, so it is carried over and
      // thrown again by the calling thread.
      failure = std::current_exception();
    }
    // (the blocks of a batch are whole whatever stopped its filling)
    if (batch != nullptr) handed.Hand(number);
    // Needed after a failure too, as the loop over Take below would otherwise wait for a batch
    // that never comes.
    handed.End();
  };
  std::thread decoding;
  if (!StartThread(decoding, decode)) return false;
  {
    // However this ends, the decoding is stopped and waited for before its batches go.
    struct Joiner {
      pipeline::Handover<AheadBatch>& handed;
      std::thread& thread;
      ~Joiner() {
        // Leave has to come before join: a decoder waiting in Claim for a free batch would
        // otherwise never finish, for instance when onFed throws.
        handed.Leave();
        thread.join();
      }
    } joiner{handed, decoding};
    size_t number = 0;
    while (AheadBatch* batch = handed.Take(number)) {
      const uint8_t* at = batch->bytes.data();
      for (const AheadBatch::Block& b : batch->blocks) {
        reader.Feed({at, b.size});
        onFed(b.note);
        at += b.size;
      }
      // The batch may be filled again from here on, so nothing may keep a pointer into its bytes.
      handed.GiveBack(number);
    }
  }
  // failure and readOk are written by the other thread; they may be read only here, after the
  // joiner has waited for it.
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace

// Failures come back in the result, with ok false and reason set; headerOk tells whether the
// header was accepted before that. Exceptions thrown by the callbacks pass through.
ReadResult ReadEventBlocks(Input& in, sontrafile::RecordReader& reader,
                           const std::function<void(uint64_t note)>& onFed,
                           const std::function<uint64_t(const BlockStart&)>& onBlock, bool ahead) {
  ReadResult r;
  uint8_t head[sontrafile::kHeaderSize];
  const long n = in.ReadFull(head, sizeof head, r.reason);
  if (n < 0) return r;
  if (n == 0) {
    r.reason = "empty file";
    return r;
  }
  if (!TakeEventHeader({head, static_cast<size_t>(n)}, r)) return r;

  BodyBlocks blocks(in, r, onBlock);
  bool readOk = true;
  // The order of the conditions matters: DecodeAhead is tried only for a compressed body, and when
  // its thread cannot be started it has read nothing, so the loop below can begin at the same
  // place.
  const bool started = ahead && blocks.Compressed() && DecodeAhead(blocks, reader, onFed, readOk);
  if (!started) {
    // An uncompressed body is never asked for room, so the buffer can stay empty.
    std::vector<uint8_t> out(blocks.Compressed() ? BodyBlocks::PieceRoom() : 0);
    readOk = blocks.Run([&] { return out.data(); },
                        [&](std::span<const uint8_t> piece, uint64_t note) {
                          reader.Feed(piece);
                          onFed(note);
                          return true;
                        });
  }
  if (!readOk) {
    r.reason = blocks.Reason();
    return r;
  }
  // Checked before TakeBodyEnd, because a body cut inside a group may leave a cut record as well,
  // and the compressed data is the nearer cause to name.
  if (blocks.CutInGroup()) {
    r.end = reader.End();
    r.bodyBytes = reader.BodyBytes();
    r.reason = "compressed body ends inside a group (the file is cut short)";
    return r;
  }
  TakeBodyEnd(reader, r);
  return r;
}

// input must be open already, as its device and inode are compared with the target's. That finds
// the same file under another name too, by a hard or symbolic link. A target that does not exist
// yet passes.
bool Output::Open(const std::string& path, const Input& input, std::string& reason) {
  if (path == "-") {
    stdout_ = true;
    fd_ = STDOUT_FILENO;
    return true;
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (st.st_dev == input.Device() && st.st_ino == input.Inode()) {
      reason = "is the input file itself";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      reason = "is a directory";
      return false;
    }
  }
  if (!file_.Open(path)) {
    size_t slash = path.rfind('/');
    // The directory is named because that is where creation failed: "out/a" gives "out/" and a
    // bare "a" gives ".".
    reason = "cannot create a file in " +
             (slash == std::string::npos ? "." : path.substr(0, slash + 1)) + ": " + Errno();
    return false;
  }
  fd_ = file_.Descriptor();
  return true;
}

// Returns true only when all n bytes were taken, however many writes that needed. On failure a
// part may have gone out already, and failed_ is set.
bool Output::Write(const uint8_t* data, size_t n, std::string& reason) {
  while (n > 0) {
    ssize_t put = write(fd_, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      reason = "cannot write: " + Errno();
      failed_ = true;
      return false;
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// Must follow the last Write, since fd_ is given up before the file is put in place. Standard
// output has nothing to place and succeeds at once.
bool Output::Commit(std::string& reason) {
  if (stdout_) return true;
  fd_ = -1;
  if (file_.Place(true) == placefile::Placed::kPlaced) return true;
  reason = "cannot write: " + Errno();
  failed_ = true;
  return false;
}

// The input is opened first because the output's check needs its device and inode. Failures are
// printed here under the name of the side concerned, so the caller has only to stop.
bool OpenInputAndOutput(const std::string& inPath, const std::string& outPath, Input& in,
                        Output& out) {
  std::string reason;
  if (!in.Open(inPath, reason)) {
    Fail(DisplayName(inPath), reason);
    return false;
  }
  if (!out.Open(outPath, in, reason)) {
    Fail(DisplayName(outPath, true), reason);
    return false;
  }
  return true;
}

std::string Clock(uint64_t units) {
  return sontra::ClockText(units);
}

double Seconds(uint64_t units) {
  // Converting to double before the division keeps the fraction of a second.
  return static_cast<double>(units) / sontrafile::kUnitsPerSecond;
}

}  // namespace snt
