// What the two floor programs (decode_floor, copy_floor) share, none of it the converter's: the
// command line, the inputs (a folder stands for its *.mid files, in name order), the jobs that
// share them out, each reading through its own 1 MiB buffer, and the clock.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace floors {

constexpr std::size_t kBuffer = std::size_t{1} << 20;

struct Args {
  unsigned jobs = 1;
  std::string out;  // -o DIR
  std::vector<std::string> files;
};

// [-j N] [-o DIR] FILES-OR-FOLDERS...; exits with the usage on a mistake.
inline Args Parse(int argc, char** argv, bool wantOut, const char* usage) {
  Args a;
  auto fail = [&] {
    std::fprintf(stderr, "usage: %s\n", usage);
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if ((arg == "-j" || arg == "-o") && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.size() > 2 && (arg.rfind("-j", 0) == 0 || arg.rfind("-o", 0) == 0)) {
      value = arg.substr(2);
      arg.resize(2);
    } else if (arg.size() > 1 && arg[0] == '-') {
      fail();
    } else {
      a.files.push_back(arg);
      continue;
    }
    if (arg == "-j") {
      a.jobs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      if (a.jobs < 1 || a.jobs > 1024) fail();
    } else {
      a.out = value;
    }
  }
  if (a.files.empty() || wantOut != !a.out.empty()) fail();
  std::vector<std::string> files;
  for (const std::string& f : a.files) {
    std::error_code ec;
    if (!std::filesystem::is_directory(f, ec)) {
      files.push_back(f);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(f)) {
      std::string ext = e.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (ext == ".mid" && !e.is_directory()) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  a.files = std::move(files);
  return a;
}

// read() of up to the whole buffer, again after a signal; 0 at the end, -1 on an error.
inline long ReadSome(int fd, std::uint8_t* buf, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buf, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Runs job(worker, file, buffer) for every file on `jobs` threads (the caller's among them),
// each file taken by the first worker free; each worker has its own buffer.
template <class Job>
void ForEach(unsigned jobs, const std::vector<std::string>& files, Job job) {
  jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(files.size())));
  std::atomic<std::size_t> next{0};
  auto work = [&](unsigned worker) {
    std::vector<std::uint8_t> buffer(kBuffer);
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
      job(worker, files[i], buffer.data());
    }
  };
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < jobs; ++w) pool.emplace_back(work, w);
  work(0);
  for (std::thread& t : pool) t.join();
}

inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace floors
