// The merge on threads: a level's streams merged in time ranges side by side, and the passes
// before the last level with their groups side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "midi/mf1to0_internal.h"
#include "midi/pipeline.h"

namespace mf1to0::detail {
namespace {

// Reads a store from front to back through a window, for the scans that step from record head
// to record head.
class Window {
 public:
  explicit Window(Store& in) : in_(in), buf_(kWindow) {}
  // The bytes from offset on, at least `need` of them unless the store ends sooner; *avail
  // their count.
  const uint8_t* At(int64_t offset, size_t need, size_t* avail) {
    if (offset < start_ || offset + static_cast<int64_t>(need) > start_ + len_) {
      start_ = offset;
      len_ = static_cast<int64_t>(in_.ReadAt(offset, buf_.data(), kWindow));
    }
    *avail = static_cast<size_t>(start_ + len_ - offset);
    return buf_.data() + (offset - start_);
  }

 private:
  static constexpr size_t kWindow = 256u << 10;
  Store& in_;
  std::vector<uint8_t> buf_;
  int64_t start_ = 0, len_ = 0;
};

// Steps through the records a stream of the merge takes: visit(offset, full tick, full tick of
// the record before) for each. Returns where the stream ends for the merge: its end, or the
// first record it does not take (cut short, or past 32 bits of ticks).
template <typename Visit>
int64_t ScanStream(Window& w, Region r, Visit&& visit) {
  int64_t at = r.start;
  uint32_t last = 0;
  while (r.end - at >= 4) {
    size_t avail = 0;
    const uint8_t* p = w.At(at, kMaxRecord, &avail);
    const int64_t n = avail >= 4 ? 4 + p[3] : INT64_MAX;
    if (n > r.end - at || static_cast<int64_t>(avail) < n) break;
    uint32_t t = StreamTick(midifile::UnpackTime24(p), last);
    if (t == kNoTime) break;
    visit(at, t, last);
    last = t;
    at += n;
  }
  return at;
}

// Runs work(0) .. work(n - 1) on threads of their own (on the calling thread where no thread is
// to be had) while the calling thread waits; given a conversion, it tests its keys meanwhile
// (every 10 ms), and on Esc or Tab sets `stop`, which the work's key tests read. Memory running
// out in any of them is thrown here, once all are done. False when the user aborted.
template <typename Work>
bool OnThreads(size_t n, std::atomic<bool>& stop, Work&& work, Conversion* keys = nullptr) {
  std::mutex mutex;
  std::condition_variable finished;
  size_t left = n;
  std::atomic<bool> outOfMemory{false};
  auto guarded = [&](size_t i) {
    try {
      work(i);
    } catch (const std::bad_alloc&) {
      outOfMemory.store(true);
      stop.store(true);
    }
    std::lock_guard lock(mutex);
    if (--left == 0) finished.notify_one();
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads.push_back(pipeline::StartWorker([&guarded, i] { guarded(i); }));
    } catch (const std::system_error&) {
      guarded(i);
    }
  }
  bool aborted = false;
  {
    std::unique_lock lock(mutex);
    while (left > 0) {
      if (finished.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout &&
          keys != nullptr && !aborted) {
        lock.unlock();
        aborted = keys->host.AbortRequested();
        if (aborted) stop.store(true);
        lock.lock();
      }
    }
  }
  for (std::thread& t : threads) t.join();
  if (outOfMemory.load()) throw std::bad_alloc();
  return !aborted && !stop.load();
}

// The merge of a level's streams in time ranges, side by side. Ticks split the song into
// ranges of about equal bytes; a range holds, of every stream, its records from the first at
// or after its tick to the first at or after the next range's. Records of one tick fall into
// one range, so merging the ranges apart and putting them end to end gives the merge's records
// byte for byte, in one pass at any number of streams. The calling thread hands the ranges on
// in order, tests the keys and shows the clock; the others merge.
class RangeMerge {
 public:
  RangeMerge(Conversion& c, const Tuning& tuning, Store& in, const Level& level, size_t workers)
      : c_(c), tuning_(tuning), in_(in), level_(level), workers_(std::max<size_t>(workers, 1)) {}

  // Finds the ranges; false when there would be one only (the plain merge does it then).
  bool Plan() {
    const std::vector<size_t> firsts = ShareOut();
    ChooseBounds(TakeSamples(firsts));
    if (bounds_.empty()) return false;
    FindCuts(firsts);
    return true;
  }

  // Merges the ranges and hands their records to `out` (when kept) and `next`, in order.
  // Returns 1, 0 when the user aborted (the ranges handed on so far are in `out`), -1 when
  // `out` could not be written, -3 when no thread was to be had (nothing done then).
  int Run(Store* out, pipeline::Sink* next, uint32_t songLength, uint32_t flushes) {
    const size_t ranges = bounds_.size() + 1;
    results_.assign(ranges, Result{});
    const size_t ahead = workers_ + 2;  // ranges merged and not yet handed on, at most
    if (c_.host.AbortRequested()) return 0;
    std::vector<std::thread> threads;
    auto stopAll = [&] {
      {
        std::lock_guard lock(mutex_);
        stop_.store(true);
      }
      work_.notify_all();
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    };
    struct Guard {
      decltype(stopAll)& stop;
      ~Guard() { stop(); }
    } guard{stopAll};
    threads.reserve(workers_);
    for (size_t w = 0; w < workers_; ++w) {
      try {
        threads.push_back(pipeline::StartWorker([this, ahead] { Work(ahead); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    if (threads.empty()) return -3;
    uint64_t taken = 0;
    bool failed = false;
    for (size_t r = 0; r < ranges; ++r) {
      Result done;
      {
        std::unique_lock lock(mutex_);
        while (!results_[r].ready && !failed_) {
          if (finished_.wait_for(lock, std::chrono::milliseconds(10)) == std::cv_status::timeout) {
            lock.unlock();
            bool abort = c_.host.AbortRequested();
            lock.lock();
            if (abort) {
              lock.unlock();
              return 0;
            }
          }
        }
        if (failed_) break;
        done = std::move(results_[r]);
        handed_ = r + 1;
      }
      work_.notify_all();
      size_t from = 0;
      for (size_t end : done.blockEnds) {
        if (out != nullptr && !out->Append(done.bytes.data() + from, end - from)) failed = true;
        if (next != nullptr) next->Put(done.bytes.data() + from, end - from);
        from = end;
      }
      taken += done.taken;
      midifile::ShowClock(c_, ClockAfter(taken, songLength, flushes));
      if (r + 1 < ranges && c_.host.AbortRequested()) return 0;
    }
    stopAll();
    // (a thread's merge ran out of memory: the conversion fails as anywhere else it does)
    if (failed_) throw std::bad_alloc();
    return failed ? -1 : 1;
  }

 private:
  // A range's records, in the blocks the merge made them in (whole records each).
  struct Result {
    std::vector<uint8_t> bytes;
    std::vector<size_t> blockEnds;
    uint64_t taken = 0;
    bool ready = false;
  };
  struct Collect final : pipeline::Sink {
    Result* into = nullptr;
    void Put(uint8_t* data, size_t n) override {
      into->bytes.insert(into->bytes.end(), data, data + n);
      into->blockEnds.push_back(into->bytes.size());
    }
  };

  // A stream's tick every sampleBytes, and the bytes from it to the next sample.
  struct Sample {
    uint32_t tick;
    int64_t bytes;
  };

  // The streams shared out among the threads by their bytes: thread w scans the streams
  // firsts[w] .. firsts[w + 1] - 1.
  std::vector<size_t> ShareOut() const {
    const size_t streams = level_.Count();
    std::vector<int64_t> upto(streams + 1, 0);
    for (size_t k = 0; k < streams; ++k) {
      Region r = level_[k];
      upto[k + 1] = upto[k] + std::max<int64_t>(r.end - r.start, 0);
    }
    const int64_t total = upto[streams];
    std::vector<size_t> firsts(workers_ + 1, streams);
    for (size_t w = 0; w < workers_; ++w)
      firsts[w] = static_cast<size_t>(
          std::lower_bound(upto.begin(), upto.end() - 1,
                           total / static_cast<int64_t>(workers_) * static_cast<int64_t>(w)) -
          upto.begin());
    firsts[0] = 0;
    return firsts;
  }

  // A sample every sampleBytes of each stream, the threads scanning their share; all of them
  // in tick order.
  std::vector<Sample> TakeSamples(const std::vector<size_t>& firsts) {
    std::vector<std::vector<Sample>> found(workers_);
    const int64_t every = std::max<uint32_t>(tuning_.sampleBytes, 1);
    std::atomic<bool> unused{false};  // (the scans test no keys)
    OnThreads(workers_, unused, [&](size_t w) {
      Window win(in_);
      for (size_t k = firsts[w]; k < firsts[w + 1]; ++k) {
        std::vector<Sample>& out = found[w];
        const size_t first = out.size();
        int64_t from = 0;
        int64_t end = ScanStream(win, level_[k], [&](int64_t at, uint32_t t, uint32_t) {
          if (out.size() > first && at - from < every) return;
          if (out.size() > first) out.back().bytes = at - from;
          out.push_back(Sample{t, 0});
          from = at;
        });
        if (out.size() > first) out.back().bytes = end - from;
      }
    });
    std::vector<Sample> samples;
    for (auto& f : found) samples.insert(samples.end(), f.begin(), f.end());
    found.clear();
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.tick < b.tick; });
    return samples;
  }

  // The ranges' first ticks (bounds_) from the samples: as many ranges as give each about
  // rangeBytes, and some for every thread, but no more than a table of a few million places
  // holds.
  void ChooseBounds(const std::vector<Sample>& samples) {
    int64_t weight = 0;
    for (const Sample& x : samples) weight += x.bytes;
    const size_t streams = level_.Count();
    const size_t most = std::max<size_t>((size_t{4} << 20) / std::max<size_t>(streams, 1), 1);
    const auto wanted = static_cast<size_t>(std::max<int64_t>(
        weight / std::max<int64_t>(tuning_.rangeBytes, 1) + 1, static_cast<int64_t>(4 * workers_)));
    const size_t ranges = std::min(wanted, most);
    bounds_.clear();
    int64_t sum = 0;
    size_t j = 1;
    for (const Sample& x : samples) {
      // The range j begins at the first sample past j shares of the bytes.
      while (j < ranges && sum >= weight / static_cast<int64_t>(ranges) * static_cast<int64_t>(j)) {
        if (x.tick > 0 && (bounds_.empty() || x.tick > bounds_.back())) bounds_.push_back(x.tick);
        ++j;
      }
      sum += x.bytes;
    }
  }

  // Where each stream's piece of each range begins, and the tick before it (starts_, lasts_),
  // the threads scanning their share.
  void FindCuts(const std::vector<size_t>& firsts) {
    const size_t streams = level_.Count();
    const size_t cuts = bounds_.size() + 2;  // the start, the bounds, the end
    starts_.assign(streams * cuts, 0);
    lasts_.assign(streams * cuts, 0);
    std::atomic<bool> unused{false};  // (the scans test no keys)
    OnThreads(workers_, unused, [&](size_t w) {
      Window win(in_);
      for (size_t k = firsts[w]; k < firsts[w + 1]; ++k) {
        int64_t* at = &starts_[k * cuts];
        uint32_t* last = &lasts_[k * cuts];
        at[0] = level_[k].start;
        size_t b = 0;
        uint32_t lastTick = 0;
        int64_t end = ScanStream(win, level_[k], [&](int64_t pos, uint32_t t, uint32_t before) {
          for (; b < bounds_.size() && t >= bounds_[b]; ++b) {
            at[b + 1] = pos;
            last[b + 1] = before;
          }
          lastTick = t;
        });
        for (; b + 1 < cuts; ++b) {
          at[b + 1] = end;
          last[b + 1] = lastTick;
        }
      }
    });
  }

  void Work(size_t ahead) {
    try {
      KeyPoll poll(stop_, tuning_);
      Group group(c_, in_, poll);
      Collect collect;
      Output output{nullptr, poll};
      output.next = &collect;
      std::vector<Part> parts;
      const size_t streams = level_.Count(), cuts = bounds_.size() + 2;
      for (;;) {
        size_t r;
        {
          std::unique_lock lock(mutex_);
          work_.wait(lock, [&] {
            return stop_.load() || next_ >= results_.size() || next_ < handed_ + ahead;
          });
          if (stop_.load() || next_ >= results_.size()) return;
          r = next_++;
        }
        parts.clear();
        size_t bytes = 0;
        for (size_t k = 0; k < streams; ++k) {
          int64_t from = starts_[k * cuts + r], to = starts_[k * cuts + r + 1];
          if (to - from < 4) continue;
          parts.push_back(Part{from, to, lasts_[k * cuts + r]});
          bytes += static_cast<size_t>(to - from);
        }
        // (the merged records take no more room than the records they join)
        Result result;
        result.bytes.reserve(bytes);
        result.blockEnds.reserve(bytes / kOutputBlock + 1);
        collect.into = &result;
        group.Open(parts, kRangeReadBudget);
        if (!group.SortJoin(output, &result.taken)) return;
        output.Flush();
        result.ready = true;
        {
          std::lock_guard lock(mutex_);
          results_[r] = std::move(result);
        }
        finished_.notify_one();
      }
    } catch (const std::bad_alloc&) {
      {
        std::lock_guard lock(mutex_);
        failed_ = true;
        stop_.store(true);
      }
      finished_.notify_one();
    }
  }

  Conversion& c_;
  const Tuning& tuning_;
  Store& in_;
  const Level& level_;
  const size_t workers_;
  std::vector<uint32_t> bounds_;  // the first tick of each range but the first
  // For stream k, range r: its piece from starts_[k * cuts + r] to starts_[k * cuts + r + 1],
  // read after a record at tick lasts_[k * cuts + r].
  std::vector<int64_t> starts_;
  std::vector<uint32_t> lasts_;

  std::mutex mutex_;
  std::condition_variable work_, finished_;
  std::atomic<bool> stop_{false};
  std::vector<Result> results_;
  size_t next_ = 0;    // the next range to merge
  size_t handed_ = 0;  // ranges handed on
  bool failed_ = false;
};

// The fewest streams a group of a pass on threads merges.
constexpr size_t kMinPassGroup = 64;

}  // namespace

int MergeInRanges(Conversion& c, const Tuning& tuning, Store& in, const Level& level, Store* out,
                  pipeline::Sink* next, uint32_t songLength, uint32_t flushes) {
  // The calling thread keeps the keys and the clock; the re-timing has one of the threads.
  if (c.activeThreads < 3 || level.Count() == 0) return -3;
  RangeMerge ranges(c, tuning, in, level, c.activeThreads - 1);
  if (!ranges.Plan()) return -3;
  return ranges.Run(out, next, songLength, flushes);
}

int MergeInPassesOnThreads(Conversion& c, const Tuning& tuning, Store& events, Level& level,
                           std::vector<Region>& merged, size_t groupStreams, size_t workers) {
  if (c.host.AbortRequested()) return 0;
  std::atomic<bool> stop{false};
  int64_t at = level.fileSize;
  while (level.Count() > groupStreams) {
    // Groups as small as keeps every thread busy, down to a floor: the streams fewer threads
    // would merge in big groups, each thread merges in a smaller one. (Streams merged in any
    // groups of neighbours give the same bytes.)
    const size_t perGroup =
        std::min(std::max((level.Count() + workers - 1) / workers, kMinPassGroup), groupStreams);
    const size_t groups = (level.Count() + perGroup - 1) / perGroup;
    // The read buffers of the groups merged at once share what four groups would have.
    const size_t readBudget = std::min(kReadBudget, 4 * kReadBudget / std::min(groups, workers));
    std::vector<Region> next;
    int64_t written = 0;  // bytes of this pass appended
    for (size_t g0 = 0; g0 < groups; g0 += workers) {
      const size_t n = std::min(workers, groups - g0);
      MemoryBudget budget(static_cast<int64_t>(n) * (4 << 20));
      std::vector<std::unique_ptr<Store>> stores;
      for (size_t i = 0; i < n; ++i) stores.push_back(std::make_unique<Store>(budget));
      std::atomic<bool> failed{false};
      bool done = OnThreads(
          n, stop,
          [&](size_t i) {
            KeyPoll keys(stop, tuning);
            Group group(c, events, keys);
            const size_t first = (g0 + i) * perGroup;
            group.Open(level, first, std::min(perGroup, level.Count() - first), readBudget);
            Output o{stores[i].get(), keys};
            if (!group.Copy(o)) return;
            o.Flush();
            if (o.failed || !stores[i]->Finish()) failed.store(true);
          },
          &c);
      if (!done) {
        events.Finish();
        return 0;
      }
      if (failed.load()) return -1;
      for (auto& store : stores) {
        const int64_t start = at + written;
        bool read = store->ForEachPiece([&](const uint8_t* data, size_t size) {
          if (!events.Append(data, size)) return false;
          written += static_cast<int64_t>(size);
          return true;
        });
        if (!read) return -1;
        next.push_back(Region{start, at + written});
        store.reset();
      }
      if (c.host.AbortRequested()) {
        events.Finish();
        return 0;
      }
    }
    bool closed = events.Finish();
    if (!closed) return -1;
    at += written;
    merged = std::move(next);
    level.merged = &merged;
  }
  return 1;
}

}  // namespace mf1to0::detail
