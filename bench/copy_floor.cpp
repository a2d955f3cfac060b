// The read-and-write floor: what reading an input and writing an output of the same size
// costs, with nothing decoded or converted. Each file is read through a 1 MiB buffer and every
// buffer written, as it comes, to a fresh file of the same name in DIR (one left there by an
// earlier run is removed first, as a conversion replaces its output).
//
//   copy_floor [-j N] -o DIR FILES-OR-FOLDERS...
//
// -j N copies N files at once (a folder stands for its *.mid files). Prints the files, the
// bytes written and the seconds from the first read to the last write.
#include <cstring>

#include "bench/floor.h"

namespace {

struct alignas(64) Tally {
  std::uint64_t files = 0, bytes = 0;
  bool failed = false;
};

// The reason it failed, or nullptr.
const char* Copy(const std::string& from, const std::string& to, std::uint8_t* buf, Tally& t) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::strerror(errno);
  ::unlink(to.c_str());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    const char* why = std::strerror(errno);
    ::close(in);
    return why;
  }
  const char* why = nullptr;
  for (;;) {
    long got = floors::ReadSome(in, buf, floors::kBuffer);
    if (got <= 0) {
      if (got < 0) why = std::strerror(errno);
      break;
    }
    for (long done = 0; done < got && !why;) {
      ssize_t put = ::write(out, buf + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno != EINTR) why = std::strerror(errno);
      if (put > 0) done += put;
    }
    if (why) break;
    t.bytes += static_cast<std::uint64_t>(got);
  }
  ::close(in);
  if (::close(out) != 0 && !why) why = std::strerror(errno);
  if (!why) ++t.files;
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  floors::Args args =
      floors::Parse(argc, argv, true, "copy_floor [-j N] -o DIR FILES-OR-FOLDERS...");
  std::vector<Tally> tallies(args.jobs);
  auto start = std::chrono::steady_clock::now();
  floors::ForEach(
      args.jobs, args.files, [&](unsigned worker, const std::string& file, std::uint8_t* buffer) {
        std::string to = args.out + "/" + std::filesystem::path(file).filename().string();
        if (const char* why = Copy(file, to, buffer, tallies[worker])) {
          std::fprintf(stderr, "copy_floor: %s: %s\n", file.c_str(), why);
          tallies[worker].failed = true;
        }
      });
  double seconds = floors::Since(start);
  Tally all;
  for (const Tally& t : tallies) {
    all.files += t.files;
    all.bytes += t.bytes;
    all.failed = all.failed || t.failed;
  }
  std::printf("files %llu bytes %llu seconds %.4f\n", static_cast<unsigned long long>(all.files),
              static_cast<unsigned long long>(all.bytes), seconds);
  return all.failed ? 1 : 0;
}
