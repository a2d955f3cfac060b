// The player over the project's own walker: the record reader unwraps the times and carries the
// running status across records, the message splitter cuts the records into messages, and the
// streaming decoder undoes the compression a slice at a time, so the decoded bytes never exceed
// one fixed buffer.
#include "sontra/player.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "compress/unzipper.h"
#include "format/sontrafile.h"

namespace sontra {

namespace {

constexpr size_t kReadSize = 4096;
// A slice of coded input decodes into at most eight times its size, which the decoded buffer
// holds whole.
constexpr size_t kDecodedSize = 4096;
constexpr size_t kSliceSize = kDecodedSize / 8;
static_assert(unzipper::Decoder::MaxPieceOutput(kSliceSize) <= kDecodedSize);
// A message is at most a record's bytes, plus the status byte that running status left out.
constexpr size_t kMessageSize = sontrafile::kMaxRecordData + 1;

}  // namespace

struct Player::State {
  uint8_t table[zipper::kTableSize];
  uint8_t in[kReadSize];
  uint8_t decoded[kDecodedSize];
  uint8_t message[kMessageSize];

  Status status = Status::kNotOpen;
  bool open = false;
  sontrafile::Header header;

  // The source: a file descriptor, or a buffer.
  int fd = -1;
  const uint8_t* buffer = nullptr;
  size_t bufferSize = 0;

  // Where the reading stands.
  size_t bufferAt = 0;         // next byte of the buffer not yet taken
  size_t inAt = 0, inLen = 0;  // coded bytes of `in` not yet decoded (a compressed file)
  bool sourceEnded = false;    // every byte of the body has been fed
  bool finished = false;       // the body is done: read to its end, or failed
  unzipper::Decoder decoder{table};
  sontrafile::RecordReader reader;
  sontrafile::Record record;
  sontrafile::MessageSplitter splitter{{}, 0};
  bool inRecord = false;

  // The event a seek stopped at, for the next Next.
  Event pending;
  bool hasPending = false;
  // Some event before the pending one (or before the next, without one) was taken from the
  // body since it (re)started, handed out or passed over by a seek; and the time of the last.
  bool taken = false;
  uint64_t takenTime = 0;

  void CloseSource() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer = nullptr;
    bufferSize = 0;
    open = false;
  }

  // Back to the first record.
  bool Restart() {
    if (fd >= 0 && ::lseek(fd, static_cast<off_t>(sontrafile::kHeaderSize), SEEK_SET) < 0) {
      status = Status::kReadFailed;
      finished = true;
      return false;
    }
    bufferAt = sontrafile::kHeaderSize;
    inAt = inLen = 0;
    sourceEnded = false;
    finished = false;
    status = Status::kOk;
    if (header.compressed) decoder = unzipper::Decoder(table);
    reader = sontrafile::RecordReader{};
    inRecord = false;
    hasPending = false;
    taken = false;
    takenTime = 0;
    return true;
  }

  // Reads into `in` from the file; false at its end or on an error (status set).
  bool ReadFile(size_t& got) {
    for (;;) {
      ssize_t n = ::read(fd, in, sizeof in);
      if (n > 0) {
        got = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno != EINTR) {
        status = Status::kReadFailed;
        return false;
      }
    }
  }

  // Gives the reader its next piece of body; false once there is none (or a read failed).
  bool Feed() {
    if (sourceEnded) return false;
    std::span<const uint8_t> piece;
    if (buffer != nullptr) {
      size_t left = bufferSize - bufferAt;
      if (left == 0) {
        sourceEnded = true;
        return false;
      }
      if (!header.compressed) {
        piece = {buffer + bufferAt, left};  // in place, the whole body at once
        bufferAt = bufferSize;
      } else {
        size_t n = left < kSliceSize ? left : kSliceSize;
        piece = {decoded, decoder.Put(buffer + bufferAt, n, decoded)};
        bufferAt += n;
      }
    } else if (!header.compressed) {
      size_t got = 0;
      if (!ReadFile(got)) {
        sourceEnded = true;
        return false;
      }
      piece = {in, got};
    } else {
      if (inAt == inLen) {
        size_t got = 0;
        if (!ReadFile(got)) {
          sourceEnded = true;
          return false;
        }
        inAt = 0;
        inLen = got;
      }
      size_t n = inLen - inAt < kSliceSize ? inLen - inAt : kSliceSize;
      piece = {decoded, decoder.Put(in + inAt, n, decoded)};
      inAt += n;
    }
    reader.Feed(piece);
    return true;
  }

  // The next whole record into `record`; false at the end of the body, with status telling how
  // it ended.
  bool NextRecord() {
    for (;;) {
      if (reader.Next(record)) return true;
      if (!Feed()) break;
    }
    if (status == Status::kOk) {
      if (header.compressed && decoder.End() == unzipper::BodyEnd::kCutGroup)
        status = Status::kCutGroup;
      else if (!reader.End().wholeRecords)
        status = Status::kTruncatedRecord;
    }
    return false;
  }

  // The next message of the body, seeks aside.
  bool NextMessage(Event& out) {
    for (;;) {
      if (inRecord) {
        for (sontrafile::Message m; splitter.Next(m);) {
          bool playable = m.complete || (m.kind != sontrafile::MessageKind::kChannel &&
                                         m.kind != sontrafile::MessageKind::kCommon);
          if (!playable) continue;
          out.time = record.time;
          out.seconds = static_cast<double>(record.time) / kUnitsPerSecond;
          if (m.runningStatus) {
            message[0] = m.status;
            std::memcpy(message + 1, m.bytes.data(), m.bytes.size());
            out.bytes = message;
            out.size = m.bytes.size() + 1;
          } else {
            out.bytes = m.bytes.data();
            out.size = m.bytes.size();
          }
          return true;
        }
        inRecord = false;
      }
      if (finished) return false;
      if (!NextRecord()) {
        finished = true;
        return false;
      }
      splitter = sontrafile::MessageSplitter(record);
      inRecord = true;
    }
  }
};

const char* StatusText(Status s) {
  switch (s) {
    case Status::kOk:
      return "no error";
    case Status::kNotOpen:
      return "no file is open";
    case Status::kOutOfMemory:
      return "out of memory";
    case Status::kCannotOpen:
      return "cannot open the file";
    case Status::kReadFailed:
      return "cannot read the file";
    case Status::kEmpty:
      return "empty file";
    case Status::kNotSontra:
      return "not a SONTRA event file (no valid header)";
    case Status::kTruncatedRecord:
      return "the body ends inside a record (the file is cut short)";
    case Status::kCutGroup:
      return "the compressed body ends inside a group (the file is cut short)";
  }
  return "unknown error";
}

Player::Player() : state_(new (std::nothrow) State) {
  static_assert(sizeof(State) <= kPlayerMemoryBound);
}

Player::~Player() {
  if (state_ != nullptr) state_->CloseSource();
  delete state_;
}

void Player::Close() {
  if (state_ == nullptr) return;
  state_->CloseSource();
  state_->status = Status::kNotOpen;
}

bool Player::OpenFile(const char* path) {
  if (state_ == nullptr) return false;
  State& s = *state_;
  Close();
  // Opened without waiting (a FIFO would block until a writer came), and only a regular file
  // is taken: the player reads it again from its start on a seek back.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    s.status = Status::kCannotOpen;
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    s.status = Status::kCannotOpen;
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  uint8_t head[sontrafile::kHeaderSize];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      s.status = Status::kReadFailed;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  if (got == 0 || !sontrafile::ParseHeader({head, got}, s.header)) {
    ::close(fd);
    s.status = got == 0 ? Status::kEmpty : Status::kNotSontra;
    return false;
  }
  s.fd = fd;
  s.open = true;
  return s.Restart();
}

bool Player::OpenBuffer(const void* data, size_t size) {
  if (state_ == nullptr) return false;
  State& s = *state_;
  Close();
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (size == 0 || bytes == nullptr) {
    s.status = Status::kEmpty;
    return false;
  }
  if (!sontrafile::ParseHeader({bytes, size}, s.header)) {
    s.status = Status::kNotSontra;
    return false;
  }
  s.buffer = bytes;
  s.bufferSize = size;
  s.open = true;
  return s.Restart();
}

bool Player::Next(Event& out) {
  if (state_ == nullptr || !state_->open) return false;
  State& s = *state_;
  if (s.hasPending) {
    out = s.pending;
    s.hasPending = false;
  } else if (!s.NextMessage(out)) {
    return false;
  }
  s.taken = true;
  s.takenTime = out.time;
  return true;
}

bool Player::Seek(uint64_t time) {
  if (state_ == nullptr || !state_->open) return false;
  State& s = *state_;
  // Times never fall along the body, so the answer lies behind only when an event at or after
  // the time was taken already; otherwise it is the pending event or one still to come.
  if (s.taken && s.takenTime >= time) {
    if (!s.Restart()) return false;
  } else if (s.hasPending) {
    if (s.pending.time >= time) return true;
    s.hasPending = false;
    s.taken = true;
    s.takenTime = s.pending.time;
  }
  for (Event e; s.NextMessage(e);) {
    if (e.time >= time) {
      s.pending = e;
      s.hasPending = true;
      return true;
    }
    s.taken = true;
    s.takenTime = e.time;
  }
  return s.status == Status::kOk;
}

Status Player::Error() const {
  return state_ == nullptr ? Status::kOutOfMemory : state_->status;
}

uint32_t Player::LengthUnits() const {
  return state_ != nullptr && state_->open ? state_->header.length : 0;
}

bool Player::Compressed() const {
  return state_ != nullptr && state_->open && state_->header.compressed;
}

}  // namespace sontra
