// sontra/player.h: plays SONTRA event files (.snt) inside a program, a game for instance.
//
// A Player opens a file by path or a buffer in memory, plain or compressed, and hands out its
// MIDI messages one at a time, in file order, each with its time. Every message comes with its
// status byte, also where the file relies on running status, so it can go to a synthesizer or a
// MIDI port as it is. Times are unwrapped past the 24 bits a record stores.
//
//   sontra::Player player;
//   if (!player.OpenFile("song.snt")) { report(player.ErrorText()); }
//   for (sontra::Event e; player.Next(e);) send(e.bytes, e.size, e.seconds);
//   if (player.Error() != sontra::Status::kOk) { report(player.ErrorText()); }
//
// Memory: everything a Player uses is allocated once, when it is constructed, and is at most
// sontra::kPlayerMemoryBound bytes: the 32 KiB table of the compressed form's decoder, a 4 KiB
// read buffer, a 4 KiB buffer of decoded bytes, one record (at most 259 bytes) and one message
// (at most 256 bytes). A file is read in blocks and decoded as it is read, never whole; a buffer
// is read in place and never copied. Nothing is allocated per event, and no function throws.
//
// A Player is not thread-safe; separate Players share nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sontra {

// Time units per second: record times count 1/1024 s.
constexpr uint32_t kUnitsPerSecond = 1024;

// What one Player allocates at most (see above); a bound, not the exact figure.
constexpr size_t kPlayerMemoryBound = 42 * 1024;

enum class Status : uint8_t {
  kOk,               // no error (also at the end of a file read to its end)
  kNotOpen,          // nothing opened, or Open failed
  kOutOfMemory,      // the Player could not allocate its buffers
  kCannotOpen,       // the file could not be opened
  kReadFailed,       // reading the file failed
  kEmpty,            // the file or buffer holds no byte
  kNotSontra,        // no SONTRA header (the first 32 bytes)
  kTruncatedRecord,  // the body ends inside a record
  kCutGroup,         // a compressed body ends inside a group: the file was cut short
};

// A short English text for a status ("the body ends inside a record").
const char* StatusText(Status s);

// One MIDI message. The bytes stay valid until the next call of Next, Seek or Open.
struct Event {
  uint64_t time = 0;               // time units (1/1024 s) from the start of the song
  double seconds = 0;              // the same in seconds
  const uint8_t* bytes = nullptr;  // the message, its status byte first
  size_t size = 0;
};

class Player {
 public:
  Player();
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // Opens a file, closing what was open. Reads and checks the header; false with Error() set
  // when the file cannot be opened, is empty or is not a SONTRA event file.
  bool OpenFile(const char* path);
  // The same for size bytes in memory, which must stay valid and unchanged while they are open;
  // they are not copied.
  bool OpenBuffer(const void* data, size_t size);
  void Close();

  // The next message into out; false at the end of the body or on an error (Error() tells
  // which). Channel and system common messages that the body cuts short (a record that ends
  // before their data bytes) are skipped: no device could play them. System exclusive, real-time
  // and stray bytes are handed out as they stand.
  bool Next(Event& out);

  // Moves to the first message at or after time (units): the next Next returns it. A seek back
  // reads the body again from its start. False on an error, or with nothing open.
  bool Seek(uint64_t time);

  Status Error() const;
  const char* ErrorText() const { return StatusText(Error()); }

  // From the header: the song length in time units (999999 for every song from 999999 units on,
  // as the converter writes it) and whether the body is compressed.
  uint32_t LengthUnits() const;
  bool Compressed() const;

 private:
  struct State;
  State* state_;
};

}  // namespace sontra
