// The interactive programs' work storage: the work files of their folder under fixed names
// (SONTRA.BIN, TEMPO.BIN, MF1TO0.BIN, SONTRA.TMP, ZIPPER.TMP), which stay in the folder as a
// stopped or failed conversion leaves them, and an output that takes its name by a rename.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "midi/storage.h"
#include "platform/dosdir.h"

namespace shell {

// Work files, all in the folder of the conversion.
constexpr std::string_view kSontraBin = "SONTRA.BIN";
constexpr std::string_view kTempoBin = "TEMPO.BIN";
constexpr std::string_view kMergeBin = "MF1TO0.BIN";
// The re-timed event file while it is written; it becomes SONTRA.BIN once complete.
constexpr std::string_view kNewSontraBin = "SONTRA.TMP";
// The compressed output before it takes the output's name.
constexpr std::string_view kZipperTmp = "ZIPPER.TMP";
// Used instead when the output itself is called ZIPPER.TMP.
constexpr std::string_view kAltZipperTmp = "ZIPPER2.TMP";

class WorkFolder final : public midifile::Storage {
 public:
  // The output, when delivered, is outputName in dir.
  WorkFolder(const platform::DosDir& dir, std::string outputName);
  // The output of the next conversion.
  void SetOutput(std::string outputName) { output_ = std::move(outputName); }

  midifile::Store* Create(midifile::Slot s) override;
  // The work file as it stands in the folder, opened afresh (a test or the user may have
  // written it).
  midifile::Store* Get(midifile::Slot s) override;
  // The merged records stay in MF1TO0.BIN for the user to see what a stopped merge did.
  bool Keeps(midifile::Slot) const override { return true; }
  void Drop(midifile::Slot s) override;
  bool Move(midifile::Slot from, midifile::Slot to) override;
  bool Deliver(midifile::Slot s) override;
  std::string_view Name(midifile::Slot s) const override;

 private:
  static size_t Index(midifile::Slot s) { return static_cast<size_t>(s); }
  const platform::DosDir& dir_;
  std::string output_;
  std::unique_ptr<midifile::Store> stores_[midifile::kSlotCount];
};

}  // namespace shell
