// snt convert: Standard MIDI Files to SONTRA event files, any number of them, in parallel.
//
// Each input is converted by the same core as the interactive programs, in a private work
// folder of its own (so jobs never share work files and none is left in the user's folders),
// and its output takes its final name only once complete: an older output survives every
// failure and every signal. The bytes are those mid2snt writes with the same settings.
#include <signal.h>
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console/host.h"
#include "midi/converter.h"
#include "platform/dosdir.h"
#include "platform/dosnames.h"
#include "platform/hostfs.h"
#include "tools/snt/commands.h"
#include "tools/snt/sntio.h"

namespace snt {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::vector<std::string> inputs;
  std::string outDir;
  std::string compliancy = "gm";
  std::string compression = "off";
  std::string sysex = "keep";
  std::string keep = "standard";
  bool earlier = false;
  bool noClobber = false;
  bool recursive = false;
  bool quiet = false;
  bool json = false;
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
  midifile::ConversionResult result;
  uint64_t outputSize = 0;
};

// The work folders and temporary outputs in being, so that a signal can remove them all. While
// it does, it holds the lock for good: no worker makes a new one before the process ends.
class Scratch {
 public:
  std::string NewWorkFolder() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string dir = platform::MakeScratchDirectory("snt.");
    if (!dir.empty()) paths_.insert(dir);
    return dir;
  }
  // A temporary file beside path, created empty; "" on failure (errno set).
  std::string NewTemporary(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    fs::path p(path);
    std::string pattern = (p.parent_path().empty() ? fs::path(".") : p.parent_path()).string() +
                          "/." + p.filename().string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return "";
    close(fd);
    paths_.insert(name.data());
    return name.data();
  }
  void Done(const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    paths_.erase(path);
  }
  // Removes everything and keeps the lock: the process is about to end.
  void RemoveAllAndHold() {
    mutex_.lock();
    for (const std::string& p : paths_) {
      // A worker may still be writing a file into a folder; the folder goes once it is empty.
      for (int i = 0; i < 100 && !platform::RemoveTree(p); ++i) {
      }
      std::error_code ec;
      for (int i = 0; i < 100 && fs::exists(fs::symlink_status(p, ec)); ++i)
        platform::RemoveTree(p);
    }
  }

 private:
  std::mutex mutex_;
  std::set<std::string> paths_;
};

bool IsMidiName(const std::string& name) {
  return platform::MatchesPattern("*.mid", name);
}

// The input's name with its extension replaced.
std::string OutputName(const fs::path& input) {
  fs::path name = input.filename();
  name.replace_extension(".snt");
  return name.string();
}

// Moves the finished output into place: a rename when the work folder is on the same file
// system, else a copy to a temporary name beside the target, then a rename.
bool PlaceOutput(Scratch& scratch, const std::string& from, const std::string& to,
                 std::string& reason) {
  if (to == "-") {
    Input in;
    if (!in.Open(from, reason)) return false;
    uint8_t buf[1 << 16];
    for (;;) {
      long n = in.Read(buf, sizeof buf, reason);
      if (n < 0) return false;
      if (n == 0) break;
      if (std::fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n)) {
        reason = "cannot write standard output";
        return false;
      }
    }
    return std::fflush(stdout) == 0;
  }
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    reason = "cannot write " + to + ": " + std::strerror(errno);
    return false;
  }
  std::string temp = scratch.NewTemporary(to);
  if (temp.empty()) {
    reason = "cannot write " + to + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec && std::rename(temp.c_str(), to.c_str()) != 0) ec.assign(errno, std::generic_category());
  if (ec) {
    reason = "cannot write " + to + ": " + ec.message();
    std::remove(temp.c_str());
  }
  scratch.Done(temp);
  return !ec;
}

constexpr int kJobDone = SIGUSR1;

struct Settings : ConvertSettings {
  bool noClobber = false;
};

// Empties a work folder for the next job.
void ClearFolder(const std::string& work) {
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
    fs::remove_all(it->path(), ec);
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
  } else if (job.input != "-" && fs::equivalent(job.input, job.output, ec)) {
    job.state = Job::State::kFailed;
    job.reason = "its output would be the input itself";
  } else if (noClobber) {
    job.state = Job::State::kSkipped;
    job.reason = "output exists";
  } else {
    return true;
  }
  return false;
}

// Converts one job in the worker's own work folder, which it leaves empty.
void RunJob(Job& job, const std::string& work, const Settings& s, Scratch& scratch,
            const std::atomic<bool>& stop) {
  if (!OutputAllowsJob(job, s.noClobber)) return;
  std::string inputPath = job.input;
  bool ok = true;
  if (job.input == "-") {
    inputPath = work + "/INPUT.MID";
    ok = CopyStandardInput(inputPath, job.reason);
  } else {
    struct stat st;
    if (stat(job.input.c_str(), &st) != 0) {
      job.reason = std::strerror(errno);
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      job.reason = "is a directory";
      ok = false;
    } else if (!S_ISREG(st.st_mode)) {
      job.reason = "not a regular file";  // a pipe would keep the conversion waiting
      ok = false;
    } else {
      job.inputSize = static_cast<uint64_t>(st.st_size);
    }
  }
  platform::File input;
  if (ok) {
    input = platform::File::OpenHost(inputPath, "rb");
    if (!input.IsOpen()) {
      job.reason = std::strerror(errno);
      ok = false;
    }
  }
  if (ok) {
    const std::string name = fs::path(job.input).filename().string();
    ok = ConvertInFolder(work, std::move(input), name, s, job.result, job.reason, &stop);
  }
  if (ok) {
    std::error_code ec;
    job.outputSize = fs::file_size(work + "/OUT.SNT", ec);
    ok = PlaceOutput(scratch, work + "/OUT.SNT", job.output, job.reason);
  }
  job.state = ok ? Job::State::kConverted : Job::State::kFailed;
  ClearFolder(work);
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
        return platform::DosNameLess(a.string(), b.string());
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

// The line that follows the run on a terminal: files, bytes, rate, time.
class ProgressBar {
 public:
  ProgressBar(bool on, size_t files, uint64_t bytes)
      : on_(on), files_(files), bytes_(bytes), start_(std::chrono::steady_clock::now()) {}
  void Show(size_t done, uint64_t bytesDone) {
    if (!on_) return;
    double elapsed = Elapsed();
    if (done < files_ && elapsed - lastShown_ < 1.0 / 6) return;  // six times a second at most
    lastShown_ = elapsed;
    double rate = elapsed > 0 ? static_cast<double>(bytesDone) / elapsed : 0;
    double left = rate > 0 ? static_cast<double>(bytes_ - std::min(bytes_, bytesDone)) / rate : 0;
    constexpr int kWidth = 24;
    int filled = files_ ? static_cast<int>(kWidth * done / files_) : kWidth;
    std::string bar(static_cast<size_t>(filled), '=');
    bar.resize(kWidth, ' ');
    std::fprintf(stderr, "\r[%s] %zu/%zu files  %.1f MB  %.1f MB/s  %s elapsed  %s left \x1b[K",
                 bar.c_str(), done, files_, static_cast<double>(bytesDone) / 1e6, rate / 1e6,
                 Minutes(elapsed).c_str(), Minutes(left).c_str());
    shown_ = true;
  }
  void Clear() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
    shown_ = false;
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

nlohmann::json JobJson(const Job& j) {
  nlohmann::json o;
  o["input"] = j.input;
  o["output"] = j.output;
  o["status"] = StateName(j.state);
  if (!j.reason.empty()) o["reason"] = j.reason;
  if (j.state == Job::State::kConverted) {
    const midifile::ConversionResult& r = j.result;
    o["format"] = r.format;
    o["tracks"] = r.tracks;
    o["song_length_units"] = r.songLength;
    o["song_length_seconds"] = static_cast<double>(r.songLength) / 1024.0;
    o["midi_size"] = r.midiSize;
    o["uncompressed_size"] = r.uncompressedSize;
    if (r.compressedSize > 0) o["compressed_size"] = r.compressedSize;
    o["output_size"] = j.outputSize;
    o["kept"] = r.kept == midifile::KeptForm::kCompressed ? "compressed" : "uncompressed";
  }
  return o;
}

int Run(const Options& o) {
  Settings s;
  if (!ParseSetting(o.compliancy, kCompliancyNames, s.compliancy))
    throw CLI::ValidationError("--compliancy", "must be none, gm, gs, xg or 0-3: " + o.compliancy);
  if (!ParseSetting(o.compression, kCompressionNames, s.compression))
    throw CLI::ValidationError("--compression", "must be off or on: " + o.compression);
  int sysex = 0;
  if (!ParseSetting(o.sysex, {"keep", "filter"}, sysex))
    throw CLI::ValidationError("--sysex", "must be keep or filter: " + o.sysex);
  s.filterSysex = sysex == 1;
  int keep = 0;
  if (!ParseSetting(o.keep, {"standard", "smaller", "compressed", "uncompressed"}, keep))
    throw CLI::ValidationError("--keep",
                               "must be standard, smaller, compressed or uncompressed: " + o.keep);
  s.keep = static_cast<midifile::KeepRule>(keep);
  s.earlier = o.earlier;
  s.noClobber = o.noClobber;
  if (!o.outDir.empty()) {
    std::error_code ec;
    if (!fs::is_directory(o.outDir, ec)) {
      Fail(o.outDir, "output folder does not exist");
      return 1;
    }
  }

  std::vector<Job> jobs;
  bool ok = CollectJobs(o, jobs);
  // One output written twice in a run would hold only the last; the later ones fail.
  std::map<std::string, size_t> writers;
  const bool showProgress = !o.quiet && isatty(STDERR_FILENO);
  const fs::path here = fs::current_path();
  uint64_t totalBytes = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    Job& j = jobs[i];
    if (showProgress && j.input != "-") {  // the bar's time left needs the sizes at once
      std::error_code ec;
      uintmax_t size = fs::file_size(j.input, ec);
      totalBytes += ec ? 0 : size;
    }
    if (j.output == "-") continue;
    std::string key = (here / j.output).lexically_normal().string();
    auto [it, fresh] = writers.emplace(key, i);
    if (!fresh) {
      j.state = Job::State::kFailed;
      j.reason = "its output " + j.output + " is also written for " + jobs[it->second].input;
    }
  }

  // Signals are taken by this thread alone, which then removes what the run made and ends it.
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stopping, sig);
  // A worker that finishes a file wakes this thread with kJobDone.
  sigaddset(&stopping, kJobDone);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  const pthread_t reporter = pthread_self();
  signal(SIGXFSZ, SIG_IGN);  // a file over the size limit is a write that fails

  Scratch scratch;
  std::atomic<bool> stop{false};
  std::atomic<size_t> next{0};
  std::vector<std::atomic<bool>> finished(jobs.size());
  unsigned threads = o.jobs > 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(jobs.size(), 1)));
  // The cores left to each conversion, unless asked: all of them for a single file.
  s.threads =
      o.threads > 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency() / threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // One work folder a worker: making and removing one a file would cost more than many
      // small conversions, all in the same parent folder.
      std::string work;
      for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
        Job& job = jobs[i];
        if (job.state == Job::State::kPending && work.empty()) {
          work = scratch.NewWorkFolder();
          if (work.empty()) {
            job.state = Job::State::kFailed;
            job.reason = "cannot make a work folder";
          }
        }
        if (job.state == Job::State::kPending) RunJob(job, work, s, scratch, stop);
        finished[i].store(true, std::memory_order_release);
        pthread_kill(reporter, kJobDone);
      }
      if (!work.empty()) {
        platform::RemoveTree(work);
        scratch.Done(work);
      }
    });
  }

  ProgressBar bar(showProgress, jobs.size(), totalBytes);
  size_t reported = 0, converted = 0, compressed = 0, failed = 0, skipped = 0;
  uint64_t bytesIn = 0, bytesOut = 0;
  auto report = [&](Job& j) {
    switch (j.state) {
      case Job::State::kConverted:
        ++converted;
        compressed += j.result.kept == midifile::KeptForm::kCompressed;
        bytesOut += j.outputSize;
        break;
      case Job::State::kFailed:
        ++failed;
        bar.Clear();
        Fail(DisplayName(j.input), j.reason);
        break;
      default:
        ++skipped;
        break;
    }
    bytesIn += j.inputSize;
    if (o.json) {
      bar.Clear();
      std::printf("%s\n", JobJson(j).dump().c_str());
      std::fflush(stdout);
    }
  };
  while (reported < jobs.size()) {
    while (reported < jobs.size() && finished[reported].load(std::memory_order_acquire))
      report(jobs[reported++]);
    bar.Show(reported, bytesIn);
    if (reported == jobs.size()) break;
    timespec wait{0, 150 * 1000 * 1000};  // six times a second at most
    int sig = sigtimedwait(&stopping, nullptr, &wait);
    if (sig > 0 && sig != kJobDone) {
      stop.store(true);
      bar.Clear();
      scratch.RemoveAllAndHold();
      std::fflush(stdout);
      _exit(128 + sig);
    }
  }
  for (std::thread& w : workers) w.join();
  bar.Clear();
  if (!o.quiet)
    std::fprintf(stderr,
                 "snt: converted %zu (%zu kept compressed), failed %zu, skipped %zu; %llu bytes "
                 "in, %llu bytes out; %.2f s\n",
                 converted, compressed, failed, skipped, static_cast<unsigned long long>(bytesIn),
                 static_cast<unsigned long long>(bytesOut), bar.Elapsed());
  return ok && failed == 0 ? 0 : 1;
}

}  // namespace

void AddConvert(CLI::App& app) {
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(
      "convert",
      "convert Standard MIDI Files into SONTRA event files (NAME.snt beside each input, or in -o "
      "DIR)");
  cmd->add_option("inputs", o->inputs, "MIDI files, or folders of *.mid files; - is standard input")
      ->required();
  cmd->add_option("-o,--output-dir", o->outDir, "write the outputs into this folder");
  cmd->add_option("--compliancy", o->compliancy, "none, gm, gs or xg (or 0-3); default gm");
  cmd->add_option("--compression", o->compression, "off or on; default off");
  cmd->add_option("--sysex", o->sysex, "keep or filter system exclusives; default keep");
  cmd->add_option("--keep", o->keep,
                  "with compression: standard (the programs' rule, the default), smaller, "
                  "compressed or uncompressed");
  cmd->add_flag("--earlier", o->earlier, "the earlier build's phase 1");
  cmd->add_option("-j,--jobs", o->jobs, "conversions at once; default: the cores")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_option("--threads", o->threads,
                  "threads inside one conversion (1: one after another); default: the cores "
                  "shared out among the jobs")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_flag("--no-clobber", o->noClobber, "skip inputs whose output exists");
  cmd->add_flag("-r,--recursive", o->recursive, "descend into subfolders of folder inputs");
  cmd->add_flag("-q,--quiet", o->quiet, "no progress bar and no summary");
  cmd->add_flag("--json", o->json, "one JSON object per file on standard output");
  cmd->callback([o] {
    int status = Run(*o);
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace snt
