// Buffered files with DOS open modes. Text mode is DOS text mode on every platform: a line
// feed is written as CR LF, and carriage returns are dropped when reading. Binary mode is
// byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class Whence { kSet, kCur, kEnd };

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens a host path with a DOS mode: "r", "rt" (text read), "rb" (binary read),
  // "wt+" (text, created or emptied, read and write), "wb+" (binary, likewise); "w", "wt",
  // "wb", "a" and "ab" are accepted as well. Returns a closed File on failure.
  static File OpenHost(const std::string& path, const char* mode);

  bool IsOpen() const { return fp_ != nullptr; }
  bool IsText() const { return text_; }

  // One byte, or -1 at the end of the file or on an error (ReadFailed tells them apart).
  int GetC() {
    if (wlen_) FlushWrites();
    int c = getc_unlocked(fp_);
    if (text_ && c == '\r') return GetCText();
    return c;
  }
  // Writes one byte; false on an error.
  bool PutC(int c) {
    if (!text_ && wlen_ < kWriteBuffer && wbuf_) {
      wbuf_[wlen_++] = static_cast<unsigned char>(c);
      return true;
    }
    if (wlen_ && !FlushWrites()) return false;
    if (text_ && c == '\n' && putc_unlocked('\r', fp_) == EOF) return Fail();
    if (putc_unlocked(c, fp_) == EOF) return Fail();
    return true;
  }
  // Block read and write; they return the count of bytes done. A short Read is the end of
  // the file or an error (ReadFailed tells them apart).
  size_t Read(void* buf, size_t n);
  size_t Write(const void* buf, size_t n) {
    if (n == 0) return 0;
    // Small binary writes (record by record) gather in a buffer of the file's own.
    if (!text_ && wbuf_ && n <= kWriteBuffer - wlen_) {
      std::memcpy(wbuf_.get() + wlen_, buf, n);
      wlen_ += n;
      return n;
    }
    return WriteSlow(buf, n);
  }
  bool Write(std::string_view s) { return Write(s.data(), s.size()) == s.size(); }
  // Reads a line like fgets: at most size-1 characters, up to and including a line feed; the
  // buffer is terminated. Returns false at the end of the file when nothing was read.
  bool GetLine(char* buf, int size);
  // Reads at an offset without moving the stream position (for files only read this way or
  // flushed before); returns the count read.
  size_t ReadAt(long offset, void* buf, size_t n);
  // The file's descriptor (-1 when not open), for ReadAtDescriptor.
  int Descriptor() const;
  bool Seek(long offset, Whence whence);
  long Tell();
  // Closes the file; false when it was not open or when a write (or the close) failed.
  bool Close();
  // Whether a read through GetC, Read or GetLine failed (rather than meeting the end of the
  // file); it stays so until the file is closed. The stream keeps a failed write in the same
  // flag, so for a file that is also written this is true after a failed write as well.
  bool ReadFailed() const;

 private:
  static constexpr size_t kWriteBuffer = 1 << 16;
  int GetCText();
  size_t WriteSlow(const void* buf, size_t n);
  bool FlushWrites();
  bool Fail() {
    writeFailed_ = true;
    return false;
  }

  std::FILE* fp_ = nullptr;
  // The stream's own buffer: given no buffer, the C library would keep its default (one disk
  // block), whatever size is asked for.
  std::unique_ptr<char[]> streamBuffer_;
  std::unique_ptr<unsigned char[]> wbuf_;  // binary files only
  size_t wlen_ = 0;
  bool text_ = false;
  bool writeFailed_ = false;
};

// What ReadSmallFile found under a path.
enum class SmallRead {
  kRead,     // a regular file within the bound, read whole
  kMissing,  // nothing holds the name
  kRefused,  // something holds it that was not read whole: a link, a FIFO, a device, a
             // folder, a file past the bound, or one that could not be read
};

// Reads a short regular file whole (a settings file that may be written back): without
// waiting (a FIFO is not opened to wait for a writer), through no link, and no more than limit
// bytes (neither a device nor a file of gigabytes fills memory). bytes holds the file on kRead
// and nothing otherwise.
SmallRead ReadSmallFile(const std::string& path, size_t limit, std::string& bytes);

// Reads up to n bytes at an offset of an open descriptor, touching no stream and no position:
// other threads may read a file this way while its File reads on.
size_t ReadAtDescriptor(int fd, long offset, void* buf, size_t n);

}  // namespace platform
