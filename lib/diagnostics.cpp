/*
 * Puts the findings of a MIDI conversion into English and makes some of its own. One part turns a
 * diagnostic into words: a sentence saying what happened and a phrase saying where, both built
 * from small formatting helpers and a constant table of kinds. The other part plays a song through
 * once, keeping a count of strikes for each channel and key, and reports what it finds as
 * diagnostics of the same type, so the same two functions can describe them.
 */
#include "lib/diagnostics.h"

#include <array>
#include <cstdio>

#include "format/sontrafile.h"

namespace sontra {

namespace {

using midifile::Diagnostic;
using K = midifile::DiagnosticKind;

// One row for each kind, in the order of the enum's values, because InfoOf uses the kind itself as
// the index.
constexpr std::array<DiagnosticInfo, midifile::kDiagnosticKinds> kKinds = {{
    {K::kChunkPastEnd, "chunk_past_end", "a chunk's length reaches past the end of the file"},
    {K::kEndsInEvent, "ends_in_event", "the file ends inside an event, which is lost"},
    {K::kEndsInChunkHead, "ends_in_chunk_head", "the file ends inside a chunk's type or length"},
    {K::kEventPastChunk, "event_past_chunk", "an event reaches past the end of its chunk"},
    {K::kMissingTracks, "missing_tracks", "fewer track chunks than the header says"},
    {K::kExtraTracks, "extra_tracks", "more track chunks than the header says"},
    {K::kSkippedChunk, "skipped_chunk", "a chunk of another type than a track's, skipped"},
    {K::kNoRunningStatus, "no_running_status",
     "a data byte before any status in its track (running status with none to run on)"},
    {K::kStrayDataByte, "stray_data_byte",
     "a data byte where a status was expected (the status before it is no channel's)"},
    {K::kLongNumber, "long_number", "a variable-length number of more than 4 bytes"},
    {K::kMetaLength, "meta_length", "a meta event of a wrong length (a tempo not of 3 bytes)"},
    {K::kAfterEndOfTrack, "after_end_of_track", "events after a track's End-of-Track"},
    {K::kEventLengthOverflow, "event_length_overflow",
     "a record of more than 255 bytes (\"Event Length Overflow\")"},
    {K::kTicksOverflow, "ticks_overflow",
     "a track's ticks pass what the format can time: the records beyond are dropped"},
    {K::kLengthCapped, "length_capped", "the song is longer than the length field can hold"},
    {K::kNoteHeld, "note_held", "notes still sounding at the end of the song"},
    {K::kUnmatchedOff, "unmatched_note_off", "note offs with no note sounding"},
    {K::kStruckAgain, "struck_again", "a key struck again while it sounds"},
    {K::kAfterLastNote, "after_last_note", "controllers and programs after the last note"},
}};

// Runs at compile time through the static_assert below, so two swapped rows stop the build instead
// of giving a kind another's text.
constexpr bool InKindOrder() {
  for (size_t i = 0; i < kKinds.size(); ++i)
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  return true;
}
static_assert(InKindOrder(), "the table is indexed by kind");

// Only exactly 1 takes the singular: 0 gives "0 bytes", 1 gives "1 byte", 1200 gives "1,200
// bytes".
std::string Plural(uint64_t n, std::string_view one, std::string_view many) {
  return Grouped(n) + " " + std::string(n == 1 ? one : many);
}

// A chunk's four type bytes as text: printable ASCII as it stands, any other byte \xHH.
std::string ChunkType(uint64_t packed) {
  std::string s;
  // The highest byte comes first, so 0x4D546864 reads "MThd".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<unsigned>(packed >> shift & 0xFF);
    // The quote and the backslash are escaped too, since DiagnosticText sets the type between
    // double quotes and a backslash starts an escape here.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      s += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      s += hex;
    }
  }
  return s;
}

std::string Hex(uint64_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(b & 0xFF));
  return text;
}

// The status a stray data byte comes after, by what it is.
std::string StatusBefore(uint64_t status) {
  switch (status) {
    case 0xFF:
      return "a meta event";
    case 0xF0:
      return "a system exclusive";
    case 0xF7:
      return "an escape packet";
    // The first real-time status is 0xF8, so 0xF8 gives "the real-time byte F8" and 0xF2 "the
    // system common byte F2".
    default:
      return status >= 0xF8 ? "the real-time byte " + Hex(status)
                            : "the system common byte " + Hex(status);
  }
}

std::string MetaName(uint64_t type) {
  switch (type) {
    case 0x00:
      return "sequence number";
    case 0x20:
      return "channel prefix";
    case 0x21:
      return "port";
    case 0x2F:
      return "End-of-Track";
    case 0x51:
      return "set-tempo";
    case 0x54:
      return "SMPTE offset";
    case 0x58:
      return "time signature";
    case 0x59:
      return "key signature";
    default:
      return "type " + Hex(type);
  }
}

// The length MetaLength gives is the one quoted as expected. End-of-Track (0x2F) gets its 0 from
// the default; so does a type with no fixed length, for which the 0 means nothing.
uint64_t MetaLength(uint64_t type) {
  switch (type) {
    case 0x20:
    case 0x21:
      return 1;
    case 0x51:
      return 3;
    case 0x54:
      return 5;
    case 0x58:
      return 4;
    case 0x59:
    case 0x00:
      return 2;
    default:
      return 0;
  }
}

// The key must not be negative, as it indexes the names; DiagnosticPlace checks that first. Key 60
// gives 60 % 12 = 0 and 60 / 12 - 1 = 4, so "C4"; key 0 is "C-1".
std::string KeyName(int key) {
  static constexpr const char* kNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                             "F#", "G",  "G#", "A",  "A#", "B"};
  return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

}  // namespace

// The span views the constant table, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const DiagnosticInfo> DiagnosticKinds() {
  return kKinds;
}

// A value outside the enum gets the first row, so the reference returned is valid for whatever
// kind is passed.
const DiagnosticInfo& InfoOf(midifile::DiagnosticKind kind) {
  const auto k = static_cast<size_t>(kind);
  return kKinds[k < kKinds.size() ? k : 0];
}

std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: 1234567 gets one with 6
    // left and one with 3 left, "1,234,567". The test on i keeps 123456 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string ClockText(uint64_t units) {
  // Rounds to the nearest millisecond before splitting, so that 59.9996 seconds carries over to
  // 0:01:00.000 instead of showing 60 seconds. The product must fit in 64 bits, which holds for
  // units up to about 1.8e16.
  const uint64_t ms =
      (units * 1000 + sontrafile::kUnitsPerSecond / 2) / sontrafile::kUnitsPerSecond;
  char text[48];
  std::snprintf(
      text, sizeof text, "%llu:%02llu:%02llu.%03llu", static_cast<unsigned long long>(ms / 3600000),
      static_cast<unsigned long long>(ms / 60000 % 60),
      static_cast<unsigned long long>(ms / 1000 % 60), static_cast<unsigned long long>(ms % 1000));
  return text;
}

// What a and b mean depends on the kind, so each case reads them in its own way. The place is left
// to DiagnosticPlace.
std::string DiagnosticText(const Diagnostic& d) {
  switch (d.kind) {
    case K::kChunkPastEnd:
      // Here b tells whose length it is: 1 the header's, 2 a skipped chunk's, otherwise a track's.
      // The ending follows it, since only a track (0) has events that end with the file.
      return (d.b == 1   ? "the header chunk's length reaches "
              : d.b == 2 ? "a skipped chunk's length reaches "
                         : "the track chunk's length reaches ") +
             Plural(d.a, "byte", "bytes") + " past the end of the file" +
             (d.b == 0 ? "; the track ends with the file" : "; the reading ends with the file");
    case K::kEndsInEvent:
      return "the file ends inside an event; the rest of the track is lost";
    case K::kEndsInChunkHead:
      return "the file ends " + Plural(d.a, "byte", "bytes") +
             " into a chunk's head of 8; they are not read";
    case K::kEventPastChunk:
      return "an event reaches " + Plural(d.a, "byte", "bytes") +
             " past the end of its chunk; it is read whole, and the next chunk is looked for "
             "after it";
    case K::kMissingTracks:
      return "the header announces " + Plural(d.a, "track", "tracks") + "; the file has " +
             Grouped(d.b);
    case K::kExtraTracks:
      return "the header announces " + Plural(d.a, "track", "tracks") + "; the file has " +
             Grouped(d.b) + ", and all are read";
    case K::kSkippedChunk:
      return "a chunk of type \"" + ChunkType(d.a) + "\" (" + Plural(d.b, "byte", "bytes") +
             ") is skipped";
    case K::kNoRunningStatus:
      return "a data byte comes before any status in its track; it is copied through as it "
             "stands";
    case K::kStrayDataByte:
      return "a data byte stands where a status was expected, after " + StatusBefore(d.a) +
             "; it is copied through as it stands";
    case K::kLongNumber:
      return "a variable-length number of " + Grouped(d.a) +
             " bytes (4 at most); its low 32 bits are taken";
    case K::kMetaLength: {
      // For example, type 0x51 with 2 bytes gives "a set-tempo meta event of 2 bytes (3 expected);
      // it is ignored", while with 4 bytes the first 3 are taken.
      std::string text = "a " + MetaName(d.a) + " meta event of " + Plural(d.b, "byte", "bytes") +
                         " (" + Grouped(MetaLength(d.a)) + " expected)";
      if (d.a == 0x51) return text + (d.b < 3 ? "; it is ignored" : "; its first 3 are taken");
      if (d.a == 0x2F) return text + "; it ends the track all the same";
      return text + "; it changes nothing in the output";
    }
    case K::kAfterEndOfTrack:
      // Here a is a flag and not a number of events: 1 means dropped, anything else kept.
      return d.a == 1 ? "an event comes after the track's End-of-Track; it is dropped"
                      : "events come after the track's End-of-Track; they are kept";
    case K::kEventLengthOverflow:
      return "a record of more than 255 bytes (\"Event Length Overflow\"); its count byte keeps "
             "the low 8 bits";
    case K::kTicksOverflow:
      // The limit, 2^32 - 2, is spelled out in the text, so it has to be edited by hand if the
      // format's limit changes.
      return "the track's ticks pass 4,294,967,294, what the format can time; its last " +
             Plural(d.a, "record", "records") + " (" + Plural(d.b, "byte", "bytes") +
             " of events) after tick " + Grouped(static_cast<uint64_t>(d.tick)) + " are dropped";
    case K::kLengthCapped:
      return "the song lasts " + ClockText(d.a) + "; the length field is capped at " +
             ClockText(sontrafile::kLengthFieldMax);
    case K::kNoteHeld:
      return "a note still sounds at the end of the song";
    case K::kUnmatchedOff:
      return "a note off comes with no note sounding";
    case K::kStruckAgain:
      return "a key is struck again while it sounds";
    case K::kAfterLastNote:
      return Plural(d.a, "controller", "controllers") + " and " +
             Plural(d.b, "program change", "program changes") +
             " come after the last note; they change nothing that sounds";
  }
  // Reached by a kind that has no case above; it gets the general wording of its table row.
  return std::string(InfoOf(d.kind).what);
}

// Fields that are not set are left out, and with none set the result is empty. Tracks are shown as
// stored, with 0 meaning none; for the others 0 is a real value, so a negative one means none.
// Channels are stored from 0 and shown from 1: track 2, channel 0, key 60 gives "track 2, channel
// 1, key C4 (60)".
std::string DiagnosticPlace(const Diagnostic& d) {
  std::string place;
  auto add = [&](const std::string& part) { place += (place.empty() ? "" : ", ") + part; };
  if (d.track > 0) add("track " + Grouped(static_cast<uint64_t>(d.track)));
  if (d.offset >= 0) add("byte " + Grouped(static_cast<uint64_t>(d.offset)));
  if (d.channel >= 0) add("channel " + std::to_string(d.channel + 1));
  if (d.key >= 0) add("key " + KeyName(d.key) + " (" + std::to_string(d.key) + ")");
  if (d.time >= 0) add("at " + ClockText(static_cast<uint64_t>(d.time)));
  return place;
}

// Reads the player to its end, so the caller must hand it over at the start of the song. Each kind
// is added at most once, with a count or totals. If the player stops on an error the result is
// false, but what was found up to there is still added.
bool CheckSong(Player& player, midifile::Diagnostics& out) {
  // How many strikes of each key are not yet released, and since when the first of them
  // sounds (units). A key struck again while it sounds is told once; the note offs after it
  // release its strikes one by one, so that only a note off with none left is one of none.
  std::array<std::array<int64_t, 128>, 16> since;
  // Only the strikes are cleared. A time in since is read only where the strikes are above 0, and
  // the strike that takes them from 0 to 1 writes it first.
  std::array<std::array<uint32_t, 128>, 16> strikes{};
  Diagnostic off, again;
  off.kind = K::kUnmatchedOff;
  again.kind = K::kStruckAgain;
  // A count of 0 means nothing found yet: note() fills in the place only then, and the end adds
  // only counts above 0.
  off.count = again.count = 0;
  // The controllers and programs since the last note, the first of them noted.
  Diagnostic after;
  after.kind = K::kAfterLastNote;
  auto note = [](Diagnostic& d, int channel, int key, uint64_t time) {
    // Later finds only raise the count, so the place stays that of the first.
    if (d.count++ > 0) return;
    d.channel = static_cast<int16_t>(channel);
    d.key = static_cast<int16_t>(key);
    d.time = static_cast<int64_t>(time);
  };
  bool anyNote = false;
  for (Event e; player.Next(e);) {
    const int type = e.bytes[0] >> 4, channel = e.bytes[0] & 0x0F;
    if ((type == 0x8 || type == 0x9) && e.size >= 3) {
      // The mask keeps the index inside the 128 keys even if the data byte has its high bit set.
      const int key = e.bytes[1] & 0x7F;
      int64_t& at = since[static_cast<size_t>(channel)][static_cast<size_t>(key)];
      uint32_t& n = strikes[static_cast<size_t>(channel)][static_cast<size_t>(key)];
      // A note on with velocity 0 is a note off in MIDI, so it goes on to the release branches.
      if (type == 0x9 && e.bytes[2] != 0) {
        // Tested before the count goes up, so the first strike is not told. On, on, off, off, off
        // takes n through 1, 2, 1, 0: the second on is struck again, and the last off has no note
        // sounding.
        if (n > 0) note(again, channel, key, e.time);
        if (n++ == 0) at = static_cast<int64_t>(e.time);
      } else if (n == 0) {
        note(off, channel, key, e.time);
      } else {
        --n;
      }
      // Any note event, even an unmatched off, starts the tally over, so what remains at the end
      // came after the last one.
      after.a = after.b = 0;
      anyNote = true;
    } else if ((type == 0xB || type == 0xC) && e.size >= 2) {
      if (after.a + after.b == 0) {
        after.channel = static_cast<int16_t>(channel);
        after.time = static_cast<int64_t>(e.time);
      }
      ++(type == 0xB ? after.a : after.b);
    }
  }
  // The notes left sounding, the first struck named.
  Diagnostic held;
  held.kind = K::kNoteHeld;
  held.count = 0;
  for (int channel = 0; channel < 16; ++channel)
    for (int key = 0; key < 128; ++key) {
      if (strikes[static_cast<size_t>(channel)][static_cast<size_t>(key)] == 0) continue;
      const int64_t at = since[static_cast<size_t>(channel)][static_cast<size_t>(key)];
      // Counts keys, not strikes: one struck twice and never released is one held note, timed from
      // its first strike. The count is tested first because held.time means nothing until a key is
      // found. On equal times the lower channel, then the lower key, is named.
      if (held.count++ == 0 || at < held.time) {
        held.channel = static_cast<int16_t>(channel);
        held.key = static_cast<int16_t>(key);
        held.time = at;
      }
    }
  for (const Diagnostic& d : {held, off, again})
    if (d.count > 0) out.Add(d);
  // Without a note there is no last note to come after, so a song of controllers alone reports
  // nothing here.
  if (anyNote && after.a + after.b > 0) out.Add(after);
  return player.Error() == Status::kOk;
}

}  // namespace sontra
