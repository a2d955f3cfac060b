/*
 * Moves bytes between DOS-style callers and a stdio stream, translating line ends itself because
 * the stream is opened in binary mode whichever mode is asked for. Binary writes can gather in
 * wbuf_, in front of the stream, which has a second buffer of its own. Bytes counted by wlen_ are
 * therefore unknown to the stream, and reading, seeking, telling and closing flush them first. A
 * failed write is remembered in writeFailed_ until Close reports it. The two free functions work
 * on descriptors and touch no File state.
 */
#include "platform/dosfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace platform {

// A failure here is lost, so a caller that must know its data was written calls Close first. The
// buffers are members and outlive this body, as fclose still uses streamBuffer_.
File::~File() {
  if (fp_) {
    FlushWrites();
    std::fclose(fp_);
  }
}

// The stream keeps a raw pointer into streamBuffer_; moving the unique_ptr leaves the heap block
// where it is, so that pointer stays good.
File::File(File&& other) noexcept
    : fp_(std::exchange(other.fp_, nullptr)),
      streamBuffer_(std::move(other.streamBuffer_)),
      wbuf_(std::move(other.wbuf_)),
      wlen_(std::exchange(other.wlen_, 0)),
      text_(other.text_),
      writeFailed_(other.writeFailed_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fp_) {
      FlushWrites();
      std::fclose(fp_);
    }
    fp_ = std::exchange(other.fp_, nullptr);
    text_ = other.text_;
    writeFailed_ = other.writeFailed_;
    streamBuffer_ =
        std::move(other.streamBuffer_);  // (the old stream is closed: its buffer may go)
    wbuf_ = std::move(other.wbuf_);
    wlen_ = std::exchange(other.wlen_, 0);
  }
  return *this;
}

bool File::FlushWrites() {
  if (wlen_ == 0) return true;
  size_t n = wlen_;
  // Cleared before the write, so a failed flush drops its bytes and is not tried again.
  wlen_ = 0;
  if (fwrite_unlocked(wbuf_.get(), 1, n, fp_) != n) return Fail();
  return true;
}

size_t File::WriteSlow(const void* buf, size_t n) {
  if (!fp_) return 0;
  if (!text_) {
    if (!FlushWrites()) return 0;
    if (!wbuf_) wbuf_ = std::make_unique<unsigned char[]>(kWriteBuffer);
    // The buffer is empty by now, so the bytes fit. With 65000 pending, a write of 1000 exceeds
    // the 536 left: the 65000 are flushed and the 1000 start the buffer afresh.
    if (n < kWriteBuffer) {
      std::memcpy(wbuf_.get(), buf, n);
      wlen_ = n;
      return n;
    }
    size_t done = fwrite_unlocked(buf, 1, n, fp_);
    if (done != n) writeFailed_ = true;
    return done;
  }
  const auto* in = static_cast<const unsigned char*>(buf);
  // The count is of the caller's bytes, without added carriage returns: "a\nb" returns 3 but puts
  // 4 on disk.
  for (size_t i = 0; i < n; ++i)
    if (!PutC(in[i])) return i;
  return n;
}

File File::OpenHost(const std::string& path, const char* mode) {
  std::string_view m(mode);
  bool text = m.find('b') == std::string_view::npos;  // DOS: text unless "b"
  const char* hostMode = nullptr;
  char first = m.empty() ? '\0' : m[0];
  bool plus = m.find('+') != std::string_view::npos;
  if (first == 'r')
    hostMode = plus ? "r+b" : "rb";
  else if (first == 'w')
    hostMode = plus ? "w+b" : "wb";
  else if (first == 'a')
    hostMode = plus ? "a+b" : "ab";
  File f;
  if (!hostMode) return f;
  if (first == 'r') {
    f.fp_ = std::fopen(path.c_str(), hostMode);
  } else {
    // A file written is never reached through a link planted in its place, and is a regular
    // file: a FIFO or a device of that name is not written to. A file written anew is made
    // anew, so that a hard link under its name keeps the file it shares; whatever else holds
    // the name (a link, a FIFO, a folder) makes the open fail.
    int flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                (first == 'w' ? O_EXCL : O_APPEND);
    struct stat old;
    if (first == 'w' && lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
      unlink(path.c_str());
    int fd = open(path.c_str(), flags, 0666);
    struct stat st;
    // Checks the descriptor, not the path, so the answer is about the file actually opened.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
      errno = EINVAL;
    }
    if (fd >= 0) {
      // Non-blocking mode served only to keep open from waiting on a FIFO.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      f.fp_ = fdopen(fd, hostMode);
      if (f.fp_ == nullptr) close(fd);
    }
  }
  if (f.fp_) {
    constexpr size_t kStreamBuffer = 1 << 16;
    // setvbuf has to come before the first read or write on the stream.
    f.streamBuffer_ = std::make_unique_for_overwrite<char[]>(kStreamBuffer);
    std::setvbuf(f.fp_, f.streamBuffer_.get(), _IOFBF, kStreamBuffer);
    f.text_ = text;
  }
  return f;
}

int File::GetCText() {
  // Carriage returns are dropped in text mode.
  int c;
  // GetC has already taken one carriage return. A whole run goes, even with no line feed after it;
  // EOF ends the loop too.
  do c = getc_unlocked(fp_);
  while (c == '\r');
  return c;
}

size_t File::Read(void* buf, size_t n) {
  if (!fp_) return 0;
  if (wlen_) FlushWrites();
  if (!text_) return fread_unlocked(buf, 1, n, fp_);
  auto* out = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    int c = GetC();
    if (c < 0) break;
    out[done++] = static_cast<unsigned char>(c);
  }
  return done;
}

bool File::GetLine(char* buf, int size) {
  if (!fp_ || size <= 0) return false;
  if (wlen_) FlushWrites();
  int n = 0;
  // One place is kept for the terminator. With size 4, "abcdef\n" comes back as "abc", "def" and
  // "\n" over three calls.
  while (n < size - 1) {
    int c = GetC();
    if (c < 0) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  return n > 0;
}

size_t File::ReadAt(long offset, void* buf, size_t n) {
  if (!fp_ || offset < 0) return 0;
  if (wlen_) FlushWrites();
  // pread bypasses the stream, so its buffered output must reach the descriptor first. Offsets
  // count bytes on disk, and carriage returns are kept even in text mode.
  std::fflush(fp_);
  return ReadAtDescriptor(fileno(fp_), offset, buf, n);
}

int File::Descriptor() const {
  return fp_ ? fileno(fp_) : -1;
}

size_t ReadAtDescriptor(int fd, long offset, void* buf, size_t n) {
  if (fd < 0 || offset < 0) return 0;
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        pread(fd, static_cast<char*>(buf) + done, n - done, offset + static_cast<long>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

SmallRead ReadSmallFile(const std::string& path, size_t limit, std::string& bytes) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A symbolic link fails with ELOOP, even a dangling one, and so counts as refused rather than
  // missing.
  if (fd < 0) return errno == ENOENT ? SmallRead::kMissing : SmallRead::kRefused;
  struct stat st;
  bool whole =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  // Read to the end, not to the size: a file that grew past the bound since is refused too.
  char block[4096];
  while (whole) {
    ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    bytes.append(block, static_cast<size_t>(n));
    // bytes may pass limit by up to one block before this stops the loop.
    whole = bytes.size() <= limit;
  }
  close(fd);
  if (whole) return SmallRead::kRead;
  bytes.clear();
  return SmallRead::kRefused;
}

bool File::ReadFailed() const {
  return fp_ && std::ferror(fp_) != 0;
}

bool File::Seek(long offset, Whence whence) {
  if (!fp_) return false;
  // Pending bytes belong at the old position; if they cannot be written, the position is not
  // moved.
  if (wlen_ && !FlushWrites()) return false;
  int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCur ? SEEK_CUR : SEEK_END;
  return std::fseek(fp_, offset, w) == 0;
}

long File::Tell() {
  if (!fp_) return -1;
  if (wlen_) FlushWrites();
  return std::ftell(fp_);
}

bool File::Close() {
  if (!fp_) return false;
  FlushWrites();
  // Read before fclose, which frees the stream. fclose also writes out what the stream still
  // buffers, so its result counts as well.
  bool ok = !writeFailed_ && !std::ferror(fp_);
  if (std::fclose(fp_) != 0) ok = false;
  fp_ = nullptr;
  return ok;
}

}  // namespace platform
