// snt pack / snt unpack: the compressed form of an event file and back, streamed in blocks.
// pack gives the very bytes the converter's compression gives.
#include <memory>
#include <string>
#include <vector>

#include "compress/coder.h"
#include "compress/unzipper.h"
#include "snt/commands.h"
#include "snt/sntio.h"

namespace snt {

namespace {

// Bytes read at a time, 65536. The output buffers are sized from it, so no larger piece may be
// handed to Put.
constexpr size_t kBlockSize = 1 << 16;

// Wraps the array so that make_unique can place it on the heap, off the stack.
// make_unique<Table>() also sets its entries to zero.
struct Table {
  uint8_t entries[zipper::kTableSize];
};

// Reads and checks the header of in; false with reason when it is missing or in the wrong form.
bool ReadHeader(Input& in, bool wantCompressed, uint8_t (&head)[sontrafile::kHeaderSize],
                std::string& reason) {
  // n may be less than a whole header. It is passed on as the real length, so that only bytes
  // actually read are looked at.
  long n = in.ReadFull(head, sizeof head, reason);
  if (n < 0) return false;
  sontrafile::Header h;
  if (n == 0) {
    reason = "empty file";
  } else if (!sontrafile::ParseHeader({head, static_cast<size_t>(n)}, h)) {
    reason = NotAnEventFile(head, static_cast<size_t>(n));
  } else if (h.compressed != wantCompressed) {
    reason = wantCompressed ? "not compressed (nothing to unpack)" : "already compressed";
  } else {
    return true;
  }
  return false;
}

// The plain body passes through a record walker as well, so that neither command writes a file
// whose last record is cut short.
bool RecordsWhole(const sontrafile::RecordReader& records, std::string& reason) {
  sontrafile::BodyEnd end = records.End();
  if (end.wholeRecords) return true;
  reason = "last record cut short (" + std::to_string(end.leftover) + " bytes left over)";
  return false;
}

// Takes all the records out after each piece and drops them. Only the state the reader is left in
// matters, which RecordsWhole asks for at the end.
void Walk(sontrafile::RecordReader& records, std::span<const uint8_t> piece) {
  records.Feed(piece);
  for (sontrafile::Record r; records.Next(r);) {
  }
}

// The header is written as it stands but for its mark, and only the body goes through the coder.
// The records are walked on the input side, where the body is still plain.
bool Pack(Input& in, Output& out, std::string& reason) {
  uint8_t head[sontrafile::kHeaderSize];
  if (!ReadHeader(in, false, head, reason)) return false;
  // ReadHeader has just made sure that the file is not compressed, so this changes the mark of a
  // plain file.
  head[sontrafile::kMarkOffset] = '1';
  auto table = std::make_unique<Table>();
  zipper::Coder coder(table->entries);
  sontrafile::RecordReader records;
  // Put is not told how large outBuf is, so the buffer must hold the most that one full block can
  // turn into.
  std::vector<uint8_t> inBuf(kBlockSize), outBuf(zipper::Coder::MaxPieceOutput(kBlockSize));
  if (!out.Write(head, sizeof head, reason)) return false;
  for (;;) {
    long n = in.Read(inBuf.data(), inBuf.size(), reason);
    if (n < 0) return false;
    if (n == 0) break;
    Walk(records, {inBuf.data(), static_cast<size_t>(n)});
    size_t len = coder.Put(inBuf.data(), static_cast<size_t>(n), outBuf.data());
    if (!out.Write(outBuf.data(), len, reason)) return false;
  }
  // Output has been written by now, but returning false keeps AddOne from committing it.
  if (!RecordsWhole(records, reason)) return false;
  // The coder may still hold the end of the body, so without this call the output could lack its
  // last bytes.
  size_t len = coder.Finish(outBuf.data());
  return out.Write(outBuf.data(), len, reason);
}

// The mirror of Pack: here the decoder's output is walked, since records can be followed only in
// the plain body.
bool Unpack(Input& in, Output& out, std::string& reason) {
  uint8_t head[sontrafile::kHeaderSize];
  if (!ReadHeader(in, true, head, reason)) return false;
  uint8_t plain[sontrafile::kHeaderSize];
  unzipper::DecodeHeader(head, sizeof head, plain);
  auto table = std::make_unique<Table>();
  unzipper::Decoder decoder(table->entries);
  sontrafile::RecordReader records;
  std::vector<uint8_t> inBuf(kBlockSize), outBuf(unzipper::Decoder::MaxPieceOutput(kBlockSize));
  if (!out.Write(plain, sizeof plain, reason)) return false;
  for (;;) {
    long n = in.Read(inBuf.data(), inBuf.size(), reason);
    if (n < 0) return false;
    if (n == 0) break;
    size_t len = decoder.Put(inBuf.data(), static_cast<size_t>(n), outBuf.data());
    Walk(records, {outBuf.data(), len});
    if (!out.Write(outBuf.data(), len, reason)) return false;
  }
  // Asked before the records are checked, so that a compressed body cut inside a group is reported
  // as that and not as a cut record.
  if (decoder.End() == unzipper::BodyEnd::kCutGroup) {
    reason = "compressed body ends inside a group (the file is cut short)";
    return false;
  }
  return RecordsWhole(records, reason);
}

// Both commands differ only in run, which returns false with a reason on failure. The output is
// committed only after run has succeeded.
void AddOne(CLI::App& app, Program& program, const char* name, const char* help,
            bool (*run)(Input&, Output&, std::string&)) {
  struct Options {
    std::string in, out;
  };
  auto o = std::make_shared<Options>();
  CLI::App* cmd = app.add_subcommand(name, help);
  cmd->add_option("input", o->in, "event file (- for standard input)")->required();
  cmd->add_option("output", o->out, "file to write (- for standard output)")->required();
  cmd->callback([o, run, &program] {
    std::string reason;
    Input in;
    Output out(program);
    if (!OpenInputAndOutput(o->in, o->out, in, out)) throw CLI::RuntimeError(1);
    if (!run(in, out, reason)) {
      // run gives one reason for trouble on either side, so the output is asked whether it failed,
      // to name the right file.
      Fail(out.Failed() ? DisplayName(o->out, true) : DisplayName(o->in), reason);
      throw CLI::RuntimeError(1);
    }
    if (!out.Commit(reason)) {
      Fail(DisplayName(o->out, true), reason);
      throw CLI::RuntimeError(1);
    }
  });
}

}  // namespace

void AddPack(CLI::App& app, Program& program) {
  AddOne(app, program, "pack", "compress an event file as the converter does", Pack);
  AddOne(app, program, "unpack", "decompress a compressed event file", Unpack);
}

}  // namespace snt
