// snt convert: Standard MIDI Files to SONTRA event files, any number of them, in parallel.
//
// Each input is converted by the same core as the interactive programs, its work kept in memory
// (beyond a budget in unnamed temporary files, so jobs never share work files and none is left
// in the user's folders), and its output takes its final name only once complete: an older
// output survives every failure and every signal. The bytes are those mid2snt writes with the
// same settings.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/filenames.h"
#include "lib/failures.h"
#include "midi/converter.h"
#include "snt/app.h"
#include "snt/commands.h"
#include "snt/sntio.h"
#include "sontra/sontra.h"

namespace snt {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::vector<std::string> inputs;
  std::string outDir;
  // The library's defaults (the smaller form kept with compression; the programs' rule on
  // request).
  std::string compliancy = DefaultWord(midifile::Option::kCompliancy);
  std::string compression = DefaultWord(midifile::Option::kCompression);
  std::string sysex = DefaultWord(midifile::Option::kSysex);
  std::string keep = DefaultWord(midifile::Option::kKeep);
  bool earlier = false;
  bool noClobber = false;
  bool force = false;
  bool recursive = false;
  bool quiet = false;
  bool json = false;
  bool strict = false;
  unsigned jobs = 0;
  unsigned threads = 0;
};

// One file to convert and what became of it.
struct Job {
  std::string input;   // as given or found ("-": standard input)
  std::string output;  // the final path ("-": standard output)
  uint64_t inputSize = 0;
  enum class State { kPending, kConverted, kFailed, kSkipped } state = State::kPending;
  std::string reason;
  // The reason's kind, in the snake_case of the JSON report; a failed conversion's is its
  // result's.
  std::string kind;
  midifile::ConversionResult result;
  uint64_t outputSize = 0;
  // What the conversion found wrong in the input.
  midifile::Diagnostics diagnostics;
};

// The library's name of a failure kind ("cannot_write"), as the JSON report gives it.
std::string KindName(int code) {
  return std::string(sontra::KindOf(code).name);
}

bool IsMidiName(const std::string& name) {
  return filenames::MatchesPattern("*.mid", name);
}

// The input's name with its extension replaced.
std::string OutputName(const fs::path& input) {
  fs::path name = input.filename();
  name.replace_extension(".snt");
  return name.string();
}

constexpr int kJobDone = SIGUSR1;

struct Settings : midifile::Settings {
  bool noClobber = false;
  bool strict = false;
};

// Under --strict a diagnostic fails the file: nothing is written.
bool StrictFailure(Job& job, const Settings& s) {
  if (!s.strict || job.diagnostics.Empty()) return false;
  const size_t n = job.diagnostics.List().size();
  job.reason = "not converted: " + std::to_string(n) + (n == 1 ? " warning" : " warnings") +
               " under --strict";
  job.kind = "strict";
  return true;
}

// Copies an unnamed file from its start to standard output.
bool CopyToStandardOutput(int fd, uint64_t& written, int& error) {
  uint8_t buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    if (n == 0) break;
    if (std::fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
      error = errno != 0 ? errno : EIO;
      return false;
    }
    at += n;
    written += static_cast<uint64_t>(n);
  }
  return true;
}

// What stops a job before it starts, from what its output would be.
bool OutputAllowsJob(Job& job, bool noClobber) {
  if (job.output == "-") return true;
  std::error_code ec;
  fs::file_status st = fs::symlink_status(job.output, ec);
  if (!fs::exists(st)) return true;
  if (fs::is_directory(fs::status(job.output, ec))) {
    job.state = Job::State::kFailed;
    job.reason = "its output " + job.output + " is a directory";
    job.kind = KindName(SONTRA_CANNOT_WRITE);
  } else if (job.input != "-" && fs::equivalent(job.input, job.output, ec)) {
    job.state = Job::State::kFailed;
    job.reason = "its output would be the input itself";
    job.kind = KindName(SONTRA_CANNOT_WRITE);
  } else if (noClobber) {
    job.state = Job::State::kSkipped;
    job.reason = "output exists";
    job.kind = "output_exists";
  } else {
    return true;
  }
  return false;
}

// Standard input as a source: copied into an unnamed temporary file (the conversion reads
// its input at offsets, a pipe cannot be).
bool StandardInputSource(midifile::FileSource& source, uint64_t& size, std::string& reason) {
  int fd = midifile::OpenUnnamedTemporary();
  if (fd < 0) {
    reason = "cannot make a temporary file: " + std::string(std::strerror(errno));
    return false;
  }
  source.Adopt(fd);
  DescriptorSink copy(fd);
  uint8_t buf[1 << 16];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = "cannot read standard input: " + std::string(std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    if (!copy.Put(buf, static_cast<size_t>(n))) {
      reason = "cannot make a temporary file: " + std::string(std::strerror(copy.Error()));
      return false;
    }
  }
  size = copy.Written();
  return true;
}

// Opens the job's input as a source; false with the reason.
bool OpenSource(Job& job, midifile::FileSource& source) {
  if (job.input == "-") return StandardInputSource(source, job.inputSize, job.reason);
  struct stat st;
  if (stat(job.input.c_str(), &st) != 0) {
    job.reason = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    job.reason = "is a directory";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    job.reason = "not a regular file";  // a pipe would keep the conversion waiting
    return false;
  }
  if (!source.Open(job.input.c_str())) {
    job.reason = std::strerror(errno);
    return false;
  }
  job.inputSize = static_cast<uint64_t>(st.st_size);
  return true;
}

// ... and says so in the JSON report when that failed.
bool OpenInput(Job& job, midifile::FileSource& source) {
  if (OpenSource(job, source)) return true;
  job.kind = KindName(SONTRA_CANNOT_READ);
  return false;
}

// Standard output as a sink; a failed write is the conversion's failure.
class StandardOutput final : public midifile::OutputSink {
 public:
  bool Put(const uint8_t* data, size_t n) override {
    if (std::fwrite(data, 1, n, stdout) == n) {
      written_ += n;
      return true;
    }
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  int Error() const override { return error_; }
  uint64_t Written() const { return written_; }
  bool Flush() {
    if (std::fflush(stdout) == 0) return true;
    error_ = errno != 0 ? errno : EIO;
    return false;
  }

 private:
  int error_ = 0;
  uint64_t written_ = 0;
};

// Converts one job: its work in memory, its output written in the output's folder (the one file
// the job creates) and put in place once complete.
void RunJob(Job& job, const Settings& s, placefile::Temporaries& names) {
  if (!OutputAllowsJob(job, s.noClobber)) return;
  midifile::FileSource input;
  bool ok = OpenInput(job, input);
  const std::string outName = DisplayName(job.output, true);
  if (ok && job.output == "-" && s.strict) {
    // The output is held until the conversion has said whether anything was wrong.
    UnnamedFile held;
    ok = held.Create(job.reason);
    if (ok) {
      DescriptorSink out(held.Descriptor());
      ok = ConvertToSink(input, s, out, outName, job.result, job.reason, nullptr, nullptr,
                         &job.diagnostics) &&
           !StrictFailure(job, s);
    }
    int error = 0;
    if (ok && (!CopyToStandardOutput(held.Descriptor(), job.outputSize, error) ||
               (std::fflush(stdout) != 0 && (error = errno != 0 ? errno : EIO) != 0))) {
      job.reason = "cannot write standard output: " + std::string(std::strerror(error));
      job.result.failure = midifile::WriteFailure(error);
      ok = false;
    }
  } else if (ok && job.output == "-") {
    StandardOutput out;
    ok = ConvertToSink(input, s, out, outName, job.result, job.reason, nullptr, nullptr,
                       &job.diagnostics);
    if (ok && !out.Flush()) {
      job.reason = "cannot write standard output: " + std::string(std::strerror(out.Error()));
      job.result.failure = midifile::WriteFailure(out.Error());
      ok = false;
    }
    job.outputSize = out.Written();
  } else if (ok) {
    placefile::PendingFile pending({&names});
    auto failed = [&job](int error) {
      job.result.failure = midifile::WriteFailure(error);
      job.reason = "cannot write " + job.output + ": " + std::strerror(error);
      return false;
    };
    if (!pending.Open(job.output)) {
      ok = failed(errno);
    } else {
      DescriptorSink out(pending.Descriptor(), true);
      ok = ConvertToSink(input, s, out, job.output, job.result, job.reason, nullptr, nullptr,
                         &job.diagnostics) &&
           !StrictFailure(job, s);
      job.outputSize = out.Written();
      // Under --no-clobber an output that appeared meanwhile stays as it is.
      if (ok) switch (pending.Place(!s.noClobber)) {
          case placefile::Placed::kPlaced:
            break;
          case placefile::Placed::kExists:
            job.state = Job::State::kSkipped;
            job.reason = "output exists";
            job.kind = "output_exists";
            return;
          case placefile::Placed::kFailed:
            ok = failed(errno);
            break;
        }
    }
  }
  job.state = ok ? Job::State::kConverted : Job::State::kFailed;
}

// The inputs as files: a folder gives its *.mid files (case-insensitive), with -r those of its
// subfolders too, and with -o the tree is mirrored below the output folder.
bool CollectJobs(const Options& o, std::vector<Job>& jobs) {
  bool ok = true;
  auto add = [&](const fs::path& input, const fs::path& outFolder) {
    Job job;
    job.input = input.string();
    if (job.input == "-") {
      job.output = o.outDir.empty() ? "-" : (fs::path(o.outDir) / "stdin.snt").string();
    } else {
      fs::path folder = outFolder.empty() ? input.parent_path() : outFolder;
      job.output = (folder / OutputName(input)).string();
    }
    jobs.push_back(std::move(job));
  };
  for (const std::string& arg : o.inputs) {
    std::error_code ec;
    if (arg != "-" && fs::is_directory(arg, ec)) {
      fs::path root(arg);
      std::vector<fs::path> found;
      if (o.recursive) {
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied,
                                            ec);
        for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec) && IsMidiName(it->path().filename().string()))
            found.push_back(it->path());
      } else {
        fs::directory_iterator it(root, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
          if (it->is_regular_file(ec) && IsMidiName(it->path().filename().string()))
            found.push_back(it->path());
      }
      if (ec) {
        Fail(arg, ec.message());
        ok = false;
      }
      std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return filenames::NameLess(a.string(), b.string());
      });
      for (const fs::path& p : found) {
        fs::path out;
        if (!o.outDir.empty()) {
          out = (fs::path(o.outDir) / p.parent_path().lexically_relative(root)).lexically_normal();
          fs::create_directories(out, ec);  // the tree is mirrored
        }
        add(p, out);
      }
    } else {
      add(fs::path(arg), o.outDir.empty() ? fs::path() : fs::path(o.outDir));
    }
  }
  return ok;
}

// The progress line in fewer columns than the terminal has (a line that wraps leaves a new line
// at every redraw): the bar of up to 24 cells, then as many of the fields as fit, in order.
std::string FitProgressLine(size_t done, size_t files, std::initializer_list<std::string> fields,
                            size_t columns) {
  const size_t room = columns > 1 ? columns - 1 : 0;
  std::string tail;
  for (const std::string& f : fields) {
    if (tail.size() + f.size() + 2 + 3 > room) break;  // a bar of at least 3 cells
    tail += f;
  }
  size_t cells = std::min<size_t>(24, room > tail.size() + 2 ? room - tail.size() - 2 : 0);
  size_t filled = files ? cells * done / files : cells;
  std::string line = "[" + std::string(filled, '=') + std::string(cells - filled, ' ') + "]" + tail;
  if (line.size() > room) line.resize(room);
  return line;
}

// The line that follows the run on a terminal: files, bytes, rate, time.
class ProgressBar {
 public:
  ProgressBar(bool on, size_t files, uint64_t bytes, Program& program)
      : on_(on),
        files_(files),
        bytes_(bytes),
        program_(program),
        start_(std::chrono::steady_clock::now()) {
    Resize();
  }
  // Reads the terminal's width again (after SIGWINCH).
  void Resize() {
    winsize size{};
    columns_ = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }
  void Show(size_t done, uint64_t bytesDone) {
    if (!on_) return;
    double elapsed = Elapsed();
    if (done < files_ && elapsed - lastShown_ < 1.0 / 6) return;  // six times a second at most
    lastShown_ = elapsed;
    double rate = elapsed > 0 ? static_cast<double>(bytesDone) / elapsed : 0;
    double left = rate > 0 ? static_cast<double>(bytes_ - std::min(bytes_, bytesDone)) / rate : 0;
    char text[4][64];
    std::snprintf(text[0], sizeof text[0], " %zu/%zu files", done, files_);
    std::snprintf(text[1], sizeof text[1], "  %.1f MB  %.1f MB/s",
                  static_cast<double>(bytesDone) / 1e6, rate / 1e6);
    std::snprintf(text[2], sizeof text[2], "  %s elapsed", Minutes(elapsed).c_str());
    std::snprintf(text[3], sizeof text[3], "  %s left", Minutes(left).c_str());
    std::string line = FitProgressLine(done, files_, {text[0], text[1], text[2], text[3]},
                                       static_cast<size_t>(columns_));
    program_.ShowingLine(true);
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
    shown_ = false;
    program_.ShowingLine(false);
  }
  double Elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  static std::string Minutes(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    return text;
  }
  bool on_;
  size_t files_;
  uint64_t bytes_;
  Program& program_;
  int columns_ = 80;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
  double lastShown_ = -1;
};

const char* StateName(Job::State s) {
  switch (s) {
    case Job::State::kConverted:
      return "converted";
    case Job::State::kFailed:
      return "failed";
    case Job::State::kSkipped:
      return "skipped";
    case Job::State::kPending:
      break;
  }
  return "pending";
}

// The song outlasts what the six digits of the length field can say.
bool LengthCapped(const Job& j) {
  return j.result.songLength > sontrafile::kLengthFieldMax;
}

nlohmann::json JobJson(const Job& j) {
  nlohmann::json o;
  o["input"] = j.input;
  o["output"] = j.output;
  o["status"] = StateName(j.state);
  if (j.state != Job::State::kConverted) {
    const int code = sontra::CodeOf(j.result.failure);
    o["reason"] = !j.kind.empty()     ? j.kind
                  : code != SONTRA_OK ? KindName(code)
                                      : KindName(SONTRA_CANNOT_READ);
    if (!j.reason.empty()) o["message"] = j.reason;
  }
  if (j.state == Job::State::kConverted) {
    const midifile::ConversionResult& r = j.result;
    o["format"] = r.format;
    o["tracks"] = r.tracks;
    o["song_length_units"] = r.songLength;
    o["song_length_seconds"] = static_cast<double>(r.songLength) / 1024.0;
    if (LengthCapped(j)) o["length_field_capped"] = true;
    o["midi_size"] = r.midiSize;
    o["uncompressed_size"] = r.uncompressedSize;
    if (r.compressedSize > 0) o["compressed_size"] = r.compressedSize;
    o["output_size"] = j.outputSize;
    o["kept"] = r.kept == midifile::KeptForm::kCompressed ? "compressed" : "uncompressed";
  }
  if (j.state != Job::State::kPending && j.state != Job::State::kSkipped)
    o["warnings"] = DiagnosticsJson(j.diagnostics);
  return o;
}

// The settings of the conversions from the options; a bad value is a usage error.
Settings ParseSettings(const Options& o) {
  using midifile::Option;
  Settings s;
  for (auto [option, value] : {std::pair{Option::kCompliancy, &o.compliancy},
                               {Option::kCompression, &o.compression},
                               {Option::kSysex, &o.sysex},
                               {Option::kKeep, &o.keep}})
    midifile::SetOption(s, option, OptionValue(option, *value));
  s.earlier = o.earlier;
  s.noClobber = o.noClobber;
  s.strict = o.strict;
  return s;
}

// Makes the -o folder where it does not exist, with its parents; false, reported, when that
// failed or the name is another file's. True without -o.
bool MakeOutputFolder(const std::string& outDir) {
  if (outDir.empty()) return true;
  std::error_code ec;
  if (fs::exists(outDir, ec) && !fs::is_directory(outDir, ec)) {
    Fail(outDir, "not a folder (the outputs go into -o DIR)");
    return false;
  }
  if (fs::create_directories(outDir, ec) || !ec) return true;
  Fail(outDir, "cannot create the output folder: " + ec.message());
  return false;
}

// One output written twice in a run would hold only the last; the later ones fail.
void FailRepeatedOutputs(std::vector<Job>& jobs) {
  std::map<std::string, size_t> writers;
  const fs::path here = fs::current_path();
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& j = jobs[i];
    if (j.output == "-") continue;
    std::string key = (here / j.output).lexically_normal().string();
    auto [it, fresh] = writers.emplace(key, i);
    if (!fresh) {
      j.state = Job::State::kFailed;
      j.reason = "its output " + j.output + " is also written for " + jobs[it->second].input;
      j.kind = KindName(SONTRA_CANNOT_WRITE);
    }
  }
}

// The sizes of the input files together, for the bar's time left (which needs them at once).
uint64_t InputBytes(const std::vector<Job>& jobs) {
  uint64_t total = 0;
  for (const Job& j : jobs) {
    if (j.input == "-") continue;
    std::error_code ec;
    uintmax_t size = fs::file_size(j.input, ec);
    total += ec ? 0 : size;
  }
  return total;
}

// Blocks kJobDone and SIGWINCH in this thread, the one that waits for them, and returns them
// for sigtimedwait: a worker that finishes a file wakes it with kJobDone, a terminal that
// changes its size with SIGWINCH. (The stopping signals are the program's.)
sigset_t TakeSignalsInThisThread() {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, kJobDone);
  sigaddset(&wake, SIGWINCH);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);
  return wake;
}

// The conversions at once: as asked, else one per core, never more than the jobs.
unsigned ConversionsAtOnce(unsigned asked, size_t jobs) {
  unsigned n = asked > 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<size_t>(n, std::max<size_t>(jobs, 1)));
}

// The cores left to each conversion, unless asked: all of them for a single file.
unsigned ThreadsPerConversion(unsigned asked, unsigned conversions) {
  return asked > 0 ? asked : std::max(1u, std::thread::hardware_concurrency() / conversions);
}

// The threads that take the pending jobs one after another, each marked finished once done with
// and the reporting thread woken with kJobDone.
class Workers {
 public:
  Workers(std::vector<Job>& jobs, const Settings& s, unsigned count, pthread_t reporter,
          placefile::Temporaries& names)
      : jobs_(jobs), settings_(s), reporter_(reporter), names_(names), finished_(jobs.size()) {
    for (unsigned t = 0; t < count; ++t) threads_.emplace_back([this] { Work(); });
  }
  bool Finished(size_t i) const { return finished_[i].load(std::memory_order_acquire); }
  void Join() {
    for (std::thread& t : threads_) t.join();
  }

 private:
  void Work() {
    for (size_t i; (i = next_.fetch_add(1)) < jobs_.size();) {
      Job& job = jobs_[i];
      if (job.state == Job::State::kPending) RunJob(job, settings_, names_);
      finished_[i].store(true, std::memory_order_release);
      pthread_kill(reporter_, kJobDone);
    }
  }

  std::vector<Job>& jobs_;
  const Settings& settings_;
  const pthread_t reporter_;
  placefile::Temporaries& names_;
  std::atomic<size_t> next_{0};
  std::vector<std::atomic<bool>> finished_;
  std::vector<std::thread> threads_;
};

// What the summary counts.
struct Tally {
  size_t converted = 0, compressed = 0, failed = 0, skipped = 0;
  uint64_t bytesIn = 0, bytesOut = 0;

  void Count(const Job& j) {
    switch (j.state) {
      case Job::State::kConverted:
        ++converted;
        compressed += j.result.kept == midifile::KeptForm::kCompressed;
        bytesOut += j.outputSize;
        break;
      case Job::State::kFailed:
        ++failed;
        break;
      default:
        ++skipped;
        break;
    }
    bytesIn += j.inputSize;
  }
};

// Where the JSON lines go: standard output, or standard error when an output is written there.
std::FILE* JsonStream(bool json, const std::vector<Job>& jobs) {
  if (!json) return nullptr;
  for (const Job& j : jobs)
    if (j.output == "-") return stderr;
  return stdout;
}

// A finished job's report: its failure on stderr, with --json its line on `json` (none: no
// JSON), where the first write that fails ends the run (Program::CheckText).
void ReportJob(const Job& j, std::FILE* json, bool quiet, ProgressBar& bar, Program& program) {
  if (!j.diagnostics.Empty() && !quiet) {
    bar.Clear();
    WarnDiagnostics(DisplayName(j.input), j.diagnostics);
  }
  if (j.state == Job::State::kFailed) {
    bar.Clear();
    Fail(DisplayName(j.input), j.reason);
  }
  if (json) {
    bar.Clear();
    std::fprintf(json, "%s\n", JsonText(JobJson(j)).c_str());
    std::fflush(json);
    program.CheckText(json);
  }
}

// Reports the jobs in their order as they finish, the bar following.
void ReportAsJobsFinish(const std::vector<Job>& jobs, Workers& workers, const sigset_t& wake,
                        std::FILE* json, bool quiet, ProgressBar& bar, Tally& tally,
                        Program& program) {
  size_t reported = 0;
  while (reported < jobs.size()) {
    while (reported < jobs.size() && workers.Finished(reported)) {
      const Job& j = jobs[reported++];
      tally.Count(j);
      ReportJob(j, json, quiet, bar, program);
    }
    bar.Show(reported, tally.bytesIn);
    if (reported == jobs.size()) break;
    timespec wait{0, 150 * 1000 * 1000};  // six times a second at most
    if (sigtimedwait(&wake, nullptr, &wait) == SIGWINCH) bar.Resize();
  }
}

void PrintSummary(const Tally& t, double seconds) {
  std::fprintf(stderr,
               "snt: converted %zu (%zu kept compressed), failed %zu, skipped %zu; %llu bytes "
               "in, %llu bytes out; %.2f s\n",
               t.converted, t.compressed, t.failed, t.skipped,
               static_cast<unsigned long long>(t.bytesIn),
               static_cast<unsigned long long>(t.bytesOut), seconds);
}

// An event file is not written to a terminal, where it would only garble the screen, unless
// the user insists.
bool BinaryOutputAllowed(const Options& o, const std::vector<Job>& jobs) {
  if (o.force || !isatty(STDOUT_FILENO)) return true;
  for (const Job& j : jobs) {
    if (j.output != "-") continue;
    Fail("standard output",
         "is a terminal; an event file is not written there (redirect it, or "
         "use -f to force)");
    return false;
  }
  return true;
}

int Run(const Options& o, Program& program) {
  Settings s = ParseSettings(o);
  if (!MakeOutputFolder(o.outDir)) return 1;
  std::vector<Job> jobs;
  const bool ok = CollectJobs(o, jobs);
  FailRepeatedOutputs(jobs);
  if (!BinaryOutputAllowed(o, jobs)) return 1;
  const bool showProgress = !o.quiet && isatty(STDERR_FILENO);
  const uint64_t totalBytes = showProgress ? InputBytes(jobs) : 0;

  const sigset_t wake = TakeSignalsInThisThread();
  const unsigned conversions = ConversionsAtOnce(o.jobs, jobs.size());
  s.threads = ThreadsPerConversion(o.threads, conversions);
  // (A stopping signal ends the run from the program's thread, once the temporary names the
  // workers note are removed.)
  Workers workers(jobs, s, conversions, pthread_self(), program.Temporaries());

  ProgressBar bar(showProgress, jobs.size(), totalBytes, program);
  Tally tally;
  ReportAsJobsFinish(jobs, workers, wake, JsonStream(o.json, jobs), o.quiet, bar, tally, program);
  workers.Join();
  bar.Clear();
  if (!o.quiet) PrintSummary(tally, bar.Elapsed());
  return ok && tally.failed == 0 ? 0 : 1;
}

}  // namespace

void AddConvert(CLI::App& app, Program& program) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "convert",
      "convert Standard MIDI Files into SONTRA event files (NAME.snt beside each input, or in -o "
      "DIR)");
  cmd->add_option("inputs", o->inputs, "MIDI files, or folders of *.mid files; - is standard input")
      ->required();
  cmd->add_option("-o,--output-dir", o->outDir, "write the outputs into this folder");
  cmd->add_option("--compliancy", o->compliancy,
                  "none, gm, gs or xg (or 0-3): which messages are kept (below); default gm");
  cmd->add_option("--compression", o->compression, "off or on; default off");
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep");
  cmd->add_option("--keep", o->keep,
                  "with compression: smaller (the default), standard (the programs' rule: the "
                  "compressed file unless the MIDI file is larger), compressed or uncompressed");
  cmd->add_flag("--earlier", o->earlier, "the earlier build's phase 1");
  cmd->add_option("-j,--jobs", o->jobs, "conversions at once; default: the cores")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_option("--threads", o->threads,
                  "threads inside one conversion (1: one after another); default: the cores "
                  "shared out among the jobs")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_flag("--no-clobber", o->noClobber, "skip inputs whose output exists");
  cmd->add_flag("-f,--force", o->force, "write to standard output even when it is a terminal");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->add_flag("-q,--quiet", o->quiet, "no progress bar, no warnings and no summary");
  cmd->add_flag("--strict", o->strict,
                "a file whose reading finds anything wrong (a warning) fails: no output, exit 1");
  cmd->add_flag("--json", o->json,
                "one JSON object per file on standard output (standard error when the output "
                "is standard output)");
  cmd->footer(CompliancyHelp());
  cmd->callback([o, &program] {
    int status = Run(*o, program);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace snt
