/*
 * Pairs the messages found in an event file with those expected from the MIDI file, filling a
 * report. With a chunk size above 0 the lanes are tried first; if they stay undecided, or the feed
 * cannot start, the report is reset and the file opened again for one walk. That walk draws on a
 * feed where one starts, and otherwise reads the file on the calling thread.
 */
#include "snt/verify_compare.h"

#include <utility>

#include "snt/verify_expected.h"
#include "snt/verify_pairing.h"

namespace snt::verify {

bool Compare(FoundFeed& found, smfreader::Source& midi, const smfreader::Outline& outline,
             const Settings& s, Report& r, std::string& reason) {
  ExpectedFeed expected(midi, outline, s);
  Comparison c(expected, r);
  for (;;) {
    // The slot is pushed before it is known whether a message will fill it, so the last one is
    // taken back.
    if (!found.Next(c.Push())) {
      c.Unpush();
      break;
    }
    c.Added();
  }
  const ReadResult& read = found.Read();
  if (!read.ok) {
    reason = read.reason;
    return false;
  }
  c.Finish();
  GiveMatched(c.Matched(), r);
  return true;
}

Lanes::Outcome CompareInLanes(Lanes& lanes, smfreader::Source& midi,
                              const smfreader::Outline& outline, const Settings& s, Report& r) {
  if (!lanes.Start(ExpectedRanges::PartsOf(outline), lanes.Bounds(outline), outline.division))
    return Lanes::kUndecided;
  // Its destructor joins the part threads after Tally returns, so none outlives the references it
  // was given.
  ExpectedRanges expected(midi, outline, s, lanes);
  return lanes.Tally(r);
}

void Restart(Report& r) {
  Report fresh;
  fresh.name = std::move(r.name);
  r = std::move(fresh);
}

bool CompareInOneWalk(const std::string& path, smfreader::Source& midi,
                      const smfreader::Outline& outline, const Settings& s, Report& r,
                      std::string& reason) {
  Input in;
  if (!in.Open(path, reason)) return false;
  {
    FoundFeed found;
    if (found.Start(in)) return Compare(found, midi, outline, s, r, reason);
  }
  ExpectedFeed expected(midi, outline, s);
  Comparison c(expected, r);
  const ReadResult read = ReadEventFile(in, [&c](const sontrafile::Record& rec) {
    // One record can hold several messages, and each is paired on its own.
    sontrafile::MessageSplitter split(rec);
    for (sontrafile::Message m; split.Next(m);) {
      CopyFound(rec, m, c.Push());
      c.Added();
    }
  });
  if (!read.ok) {
    reason = read.reason;
    return false;
  }
  c.Finish();
  GiveMatched(c.Matched(), r);
  return true;
}

bool CompareWith(const std::string& path, smfreader::Source& midi,
                 const smfreader::Outline& outline, const Settings& s, Report& r,
                 std::string& reason) {
  if (s.chunk > 0) {
    Input in;
    if (!in.Open(path, reason)) return false;
    Lanes lanes(s.chunk);
    FoundChunker found(lanes);
    FoundFeed feed(&found);
    if (feed.Start(in)) {
      if (CompareInLanes(lanes, midi, outline, s, r) == Lanes::kDone) {
        // The feed is joined before its result is read, since a finished tally does not show that
        // the file was read to its end.
        feed.Join();
        if (feed.Read().ok) return true;
        reason = feed.Read().reason;
        return false;
      }
    }
    // Where the lanes could not tell, the one walk does.
    lanes.Leave();
    Restart(r);
  }
  return CompareInOneWalk(path, midi, outline, s, r, reason);
}

}  // namespace snt::verify
