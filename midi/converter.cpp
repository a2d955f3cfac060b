#include "midi/converter.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "midi/pipeline.h"
#include "midi/records.h"

namespace midifile {

namespace {

bool KeepsCompressed(KeepRule keep, uint64_t midiSize, uint64_t uncompressed, uint64_t compressed) {
  switch (keep) {
    case KeepRule::kStandard:
      // A compressed file smaller than the MIDI file gives way to the uncompressed one.
      return !(midiSize > compressed);
    case KeepRule::kSmaller:
      return compressed < uncompressed;
    case KeepRule::kCompressed:
      return true;
    case KeepRule::kUncompressed:
      return false;
  }
  return true;
}

uint64_t SizeOf(const Store* s) {
  return s == nullptr ? 0 : static_cast<uint64_t>(std::max<int64_t>(s->Size(), 0));
}

// The compressor's own counts, which its Part names as 32-bit (held there past 4 GiB).
uint32_t Count32(uint64_t n) {
  return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
}

// The compressor as a stage: the event file's bytes in order, coded into the compressed store
// (none when it could not be made: the failure is told once the coding ends, as it would be
// for a write that failed). Put makes no call to a host, so it may run on a thread of its own.
class CompressStage final : public pipeline::Sink {
 public:
  CompressStage(zipper::Zipper& zp, Store* out) : coder_(zp), out_(out) {}
  void Put(uint8_t* data, size_t n) override { Write(coder_.Put(data, n)); }
  // Ends the coding; lengthField, when given, replaces the first bytes of the header (the
  // length field, known only at the end of a merge). False when anything failed.
  bool Close(std::span<const char> lengthField = {}) {
    Write(coder_.Finish());
    if (out_ == nullptr) return false;
    if (!lengthField.empty())
      out_->WriteAt(0, lengthField.data(), std::min(lengthField.size(), coder_.HeaderLength()));
    return out_->Finish();
  }
  // Why it failed: the store's errno, or the storage's when there was no store.
  int Error(const Storage& work) const { return out_ != nullptr ? out_->Error() : work.Error(); }

 private:
  void Write(std::span<const uint8_t> bytes) {
    if (out_ != nullptr && !bytes.empty()) out_->Append(bytes.data(), bytes.size());
  }
  zipper::FileCoder coder_;
  Store* out_;
};

// The steps of one conversion, each telling its own failures.
class Steps {
 public:
  Steps(Conversion& c, zipper::Zipper& zip, std::string_view inputName, std::string_view outputName,
        ConversionResult& result)
      : c_(c), zip_(zip), work_(c.storage), in_(inputName), out_(outputName), r_(result) {}

  // Phase 1; false when it failed (told).
  bool ReadInput() {
    int phase1 = ConvertPhase1(c_);
    r_.midiSize = c_.p1.MidiFileSize;
    r_.format = c_.MidiFormat;
    r_.tracks = static_cast<uint16_t>(c_.reader.trackCount);
    r_.songLength = c_.p1.songLength;
    r_.tracksLength = c_.p1.songLength;
    if (phase1 != 0) return true;
    // Phase 1 has told its own failures; a fault of the input is told here.
    if (c_.p1.inputFault == InputFault::kNotMidi) {
      Fail(c_, Failure::kNotMidi, Notice::kNotMidi, in_);
    } else if (c_.p1.inputFault == InputFault::kReadFailed) {
      Fail(c_, Failure::kCannotRead, Notice::kCannotRead, in_, c_.InputFile->Error());
    }
    return false;
  }

  bool FormatSupported() {
    if (c_.MidiFormat <= 1) return true;
    Fail(c_, Failure::kFormatUnsupported, Notice::kFormatNotSupported);
    return false;
  }

  // Phases 2 and 3 of a format-1 file, the compressor taking the re-timed file as the merge
  // makes it.
  bool MergeTracks(bool compress) {
    std::optional<CompressStage> zipping;
    if (compress) zipping.emplace(zip_, work_.Create(Slot::kCompressed));
    int merged = mf1to0::MergeFormat1(c_, compress ? &*zipping : c_.retimedCopy);
    FlushClock(c_);
    if (merged == 0) {
      if (compress) work_.Drop(Slot::kCompressed);
      Fail(c_, Failure::kStopped, Notice::kIncomplete);
      return false;
    }
    r_.songLength = c_.songLength;
    if (!compress) return true;
    c_.host.Phase(PhaseLabel::kZipping);
    char field[kLengthFieldSize];
    FormatLengthField(r_.songLength, field);
    if (!zipping->Close(field)) return CompressionFailed(zipping->Error(work_));
    return true;
  }

  // The compression of a finished event file (format 0).
  bool Compress() {
    c_.host.Phase(PhaseLabel::kZipping);
    Store* events = work_.Get(Slot::kEvents);
    CompressStage zipping(zip_, work_.Create(Slot::kCompressed));
    if (events == nullptr) {
      work_.Drop(Slot::kCompressed);
      Fail(c_, Failure::kCannotWrite, Notice::kCannotRead, work_.Name(Slot::kEvents));
      return false;
    }
    bool read = events->ForEachPiece([&](const uint8_t* data, size_t n) {
      zipping.Put(const_cast<uint8_t*>(data), n);
      c_.host.Idle();  // a screen may show the label while the work goes on
      return true;
    });
    if (!zipping.Close()) return CompressionFailed(zipping.Error(work_));
    if (!read) {
      work_.Drop(Slot::kCompressed);
      FailWrite(c_, Notice::kCannotRead, work_.Name(Slot::kEvents), events->Error());
      return false;
    }
    return true;
  }

  // The sizes, the keep rule, and the form kept delivered as the output.
  bool Deliver(bool compress, KeepRule keep) {
    Store* events = work_.Get(Slot::kEvents);
    r_.uncompressedSize = SizeOf(events);
    r_.compressedSize = compress ? SizeOf(work_.Get(Slot::kCompressed)) : 0;
    zip_.UncompressedSize = Count32(r_.uncompressedSize);
    zip_.CompressedSize = Count32(r_.compressedSize);
    bool compressed =
        compress && KeepsCompressed(keep, r_.midiSize, r_.uncompressedSize, r_.compressedSize);
    if (!work_.Deliver(compressed ? Slot::kCompressed : Slot::kEvents)) {
      FailWrite(c_, Notice::kCannotWrite, out_, work_.Error());
      return false;
    }
    if (compress && !compressed) work_.Drop(Slot::kCompressed);
    r_.kept = compressed ? KeptForm::kCompressed : KeptForm::kUncompressed;
    return true;
  }

 private:
  bool CompressionFailed(int error) {
    work_.Drop(Slot::kCompressed);
    FailWrite(c_, Notice::kCannotWrite, out_, error);
    return false;
  }

  Conversion& c_;
  zipper::Zipper& zip_;
  Storage& work_;
  std::string_view in_, out_;
  ConversionResult& r_;
};

// The diagnostics of the conversion, those of its end added, told to the host in order.
void TellDiagnostics(Conversion& c, ConversionResult& result, bool complete) {
  if (const uint64_t n = c.gauge.Overflows(); n > 0) {
    Diagnostic d;
    d.kind = DiagnosticKind::kEventLengthOverflow;
    d.count = n;
    c.diagnostics.Add(d);
  }
  if (complete && result.lengthCapped) {
    Diagnostic d;
    d.kind = DiagnosticKind::kLengthCapped;
    d.a = result.songLength;
    c.diagnostics.Add(d);
  }
  for (const Diagnostic& d : c.diagnostics.List()) c.host.Diagnose(d);
  result.diagnostics = static_cast<uint32_t>(c.diagnostics.List().size());
}

}  // namespace

ConversionResult ConvertInput(Conversion& c, zipper::Zipper& zip, const Settings& settings,
                              const Source& given, std::string_view inputName,
                              std::string_view outputName, pipeline::Sink* retimedCopy) {
  ConversionResult result;
  StartConversion(c, settings);
  c.retimedCopy = retimedCopy;
  c.gauge.Start(c, given);
  // A host that hears the progress has the input read through the gauge.
  std::optional<GaugedSource> gauged;
  if (c.gauge.Measuring()) gauged.emplace(given, c.gauge);
  const Source& input = gauged ? static_cast<const Source&>(*gauged) : given;
  c.InputFile = &input;
  Steps steps(c, zip, inputName, outputName, result);
  const bool compress = settings.compression;
  const KeepRule keep = settings.keep;
  // The form kept is known only at the end; the one the settings make likely may go where the
  // output goes from the start. (A format-0 event file is phase 1's own, which a format-1 song
  // also writes and does not keep.)
  if (keep != KeepRule::kUncompressed || !compress)
    c.storage.ExpectOutput(compress ? Slot::kCompressed : Slot::kRetimed);
  c.storage.ExpectInput(input.Size());
  bool ok = false;
  try {
    ok = steps.ReadInput() && steps.FormatSupported() &&
         (c.MidiFormat == 1 ? steps.MergeTracks(compress) : !compress || steps.Compress()) &&
         steps.Deliver(compress, keep);
  } catch (const std::bad_alloc&) {
    Fail(c, Failure::kNoMemory, Notice::kOutOfMemory);
  }
  c.InputFile = nullptr;
  c.retimedCopy = nullptr;
  result.lengthCapped = result.songLength > kLengthFieldMax;
  TellDiagnostics(c, result, ok);
  if (ok) c.gauge.Done();
  if (c.gauge.Stopped()) {
    // The host asked to stop (even at the last report): whatever failed on the way failed
    // for that, and what was made is not the caller's.
    ok = false;
    c.failure = Failure::kStopped;
    c.failureError = 0;
  }
  result.status = ok ? 1 : 0;
  if (!ok) {
    result.failure = c.failure == Failure::kNone ? Failure::kCannotWrite : c.failure;
    result.error = c.failureError;
    // A store kept in the output's own file (a large output, written in place) fails as the
    // output does.
    result.inWork = !c.failureName.empty() && c.failureName != inputName &&
                    c.failureName != outputName && !c.storage.FailedInOutput();
  }
  return result;
}

ConversionResult Convert(const Settings& settings, Host& host, Storage& storage,
                         const Source& input, std::string_view inputName,
                         std::string_view outputName, pipeline::Sink* retimedCopy) {
  std::unique_ptr<zipper::Zipper> zip;
  std::unique_ptr<Conversion> c;
  try {
    zip = std::make_unique<zipper::Zipper>();
    c = std::make_unique<Conversion>(host, storage);
  } catch (const std::bad_alloc&) {
    ConversionResult failed;
    failed.failure = Failure::kNoMemory;
    host.Tell(Notice::kOutOfMemory, {});
    return failed;
  }
  return ConvertInput(*c, *zip, settings, input, inputName, outputName, retimedCopy);
}

}  // namespace midifile
