#include "midi/converter.h"

#include <optional>
#include <string>

#include "midi/mf1to0.h"
#include "midi/midifile.h"
#include "midi/records.h"

namespace midifile {

namespace {

bool KeepsCompressed(KeepRule keep, uint32_t midiSize, uint32_t uncompressed, uint32_t compressed) {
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

// The compressor as the last stage of the format-1 merge.
class CompressorSink final : public pipeline::Sink {
 public:
  explicit CompressorSink(zipper::StreamCompressor& zip) : zip_(zip) {}
  void Put(uint8_t* data, size_t n) override { zip_.Put(data, n); }

 private:
  zipper::StreamCompressor& zip_;
};

}  // namespace

ConversionResult ConvertInput(Conversion& c, zipper::Zipper& zip, platform::File input,
                              std::string_view inputName, std::string_view outputName,
                              KeepRule keep) {
  ConversionResult result;
  StartConversion(c);
  auto fail = [&]() {
    result.failure = c.host.LastSaid();
    result.status = 0;
    return result;
  };

  c.InputFile = std::move(input);
  if (!c.InputFile.IsOpen()) {
    ReportFileFailure(c, "Cannot read", inputName);
    return fail();
  }
  int phase1 = ConvertPhase1(c);
  c.InputFile.Close();
  result.midiSize = c.p1.MidiFileSize;
  result.format = c.MidiFormat;
  result.tracks = c.reader.trackCount;
  result.songLength = c.p1.songLength;
  if (phase1 == 0) {
    // Phase 1 has told its own failures; a fault of the input is told here.
    if (c.p1.inputFault == InputFault::kNotMidi) {
      Tell(c, std::string(inputName) + " is not a MIDI file");
    } else if (c.p1.inputFault == InputFault::kReadFailed) {
      ReportFileFailure(c, "Cannot read", inputName);
    }
    return fail();
  }

  if (c.MidiFormat > 1) {
    Tell(c, "MIDI format not supported !");
    return fail();
  }
  const bool compress = c.FileCompression > 0;
  if (c.MidiFormat == 1) {
    // The compressor takes the re-timed file as the merge makes it.
    std::optional<zipper::StreamCompressor> zipping;
    std::optional<CompressorSink> toZip;
    if (compress) toZip.emplace(zipping.emplace(zip, c.dir, outputName));
    int merged = mf1to0::MergeFormat1(c, compress ? &*toZip : nullptr);
    FlushClock(c);
    if (merged == 0) {
      if (zipping) zipping->Abandon();
      Tell(c, "SONTRA Conversion Incomplete !");
      return fail();
    }
    result.songLength = static_cast<uint32_t>(c.time.EventTime);
    if (compress) {
      c.host.Phase(zolt::PhaseLabel::kZipping);
      char field[kLengthFieldSize];
      FormatLengthField(result.songLength, field);
      if (!zipping->Close(field) || !zipping->Commit()) {
        zipping->Abandon();
        ReportFileFailure(c, "Cannot write", outputName);
        return fail();
      }
    }
  }

  if (compress) {
    if (c.MidiFormat != 1 && zipper::CompressFile(zip, c.host, c.dir, outputName) == 0)
      return fail();
  } else {
    long size = c.dir.Size(kSontraBin);
    zip.UncompressedSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    zip.CompressedSize = 0;
    // Renaming replaces an older output only once the new file is complete.
    if (!c.dir.Rename(kSontraBin, outputName)) {
      ReportFileFailure(c, "Cannot write", outputName);
      return fail();
    }
  }
  result.uncompressedSize = zip.UncompressedSize;
  result.compressedSize = compress ? zip.CompressedSize : 0;
  result.kept = KeptForm::kUncompressed;
  if (compress) {
    if (KeepsCompressed(keep, result.midiSize, zip.UncompressedSize, zip.CompressedSize)) {
      result.kept = KeptForm::kCompressed;
    } else if (!c.dir.Rename(kSontraBin, outputName)) {
      ReportFileFailure(c, "Cannot write", outputName);
      return fail();
    }
  }
  result.status = 1;
  return result;
}

}  // namespace midifile
