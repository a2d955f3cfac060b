/*
 * Turns key, controller and status numbers into the words shown to the user. Each function is a
 * plain lookup that keeps no state, so they can be called in any order. They differ in what they
 * do with a number they have no name for: drum keys fall back to "key N", while controllers and
 * system messages give an empty string that the caller has to test for. Notes have no such case,
 * as the name is worked out from the number.
 */
#include "snt/midinames.h"

#include <cstdint>
#include <string>

namespace snt {

// The key must not be negative, since the remainder would then index before the table. Black keys
// are named as sharps only.
std::string NoteName(int key) {
  static constexpr const char* kNames[12] = {"C",  "C#", "D",  "D#", "E",  "F",
                                             "F#", "G",  "G#", "A",  "A#", "B"};
  // Twelve keys make an octave, and the -1 puts key 60 in octave 4: 60 % 12 = 0 is "C" and 60 / 12
  // - 1 = 4, so "C4". Key 0 gives "C-1" and key 127 gives "G9".
  return std::string(kNames[key % 12]) + std::to_string(key / 12 - 1);
}

namespace {

// The General MIDI percussion key map: the drum sound of keys 35 to 81 on channel 10.
constexpr int kFirstDrum = 35;
// The place in the list is the key less kFirstDrum, so the order is part of the data: a name put
// in or taken out moves all those after it.
constexpr const char* kDrumNames[] = {"Acoustic Bass Drum",
                                      "Bass Drum 1",
                                      "Side Stick",
                                      "Acoustic Snare",
                                      "Hand Clap",
                                      "Electric Snare",
                                      "Low Floor Tom",
                                      "Closed Hi-Hat",
                                      "High Floor Tom",
                                      "Pedal Hi-Hat",
                                      "Low Tom",
                                      "Open Hi-Hat",
                                      "Low-Mid Tom",
                                      "Hi-Mid Tom",
                                      "Crash Cymbal 1",
                                      "High Tom",
                                      "Ride Cymbal 1",
                                      "Chinese Cymbal",
                                      "Ride Bell",
                                      "Tambourine",
                                      "Splash Cymbal",
                                      "Cowbell",
                                      "Crash Cymbal 2",
                                      "Vibraslap",
                                      "Ride Cymbal 2",
                                      "Hi Bongo",
                                      "Low Bongo",
                                      "Mute Hi Conga",
                                      "Open Hi Conga",
                                      "Low Conga",
                                      "High Timbale",
                                      "Low Timbale",
                                      "High Agogo",
                                      "Low Agogo",
                                      "Cabasa",
                                      "Maracas",
                                      "Short Whistle",
                                      "Long Whistle",
                                      "Short Guiro",
                                      "Long Guiro",
                                      "Claves",
                                      "Hi Wood Block",
                                      "Low Wood Block",
                                      "Mute Cuica",
                                      "Open Cuica",
                                      "Mute Triangle",
                                      "Open Triangle"};
// The array takes its size from the list, so a missing or extra name would otherwise go unnoticed.
// Keys 35 to 81 need 81 - 35 + 1 = 47 names. Two names that changed places would still pass.
static_assert(std::size(kDrumNames) == 81 - kFirstDrum + 1);

}  // namespace

// Key 38 gives k = 3, "Acoustic Snare". Key 30 gives k = -5, fails the range test and comes back
// as "key 30".
std::string DrumName(int key) {
  const int k = key - kFirstDrum;
  // The size is cast to int so that the comparison stays signed.
  if (k >= 0 && k < static_cast<int>(std::size(kDrumNames))) return kDrumNames[k];
  return "key " + std::to_string(key);
}

// The result points to a string literal: it stays valid for the whole run and must not be freed. A
// number without a name gives "" and not null, so callers may build a std::string from it or look
// at its first character.
const char* ControllerName(int number) {
  switch (number) {
    case 0:
      return "bank select";
    case 1:
      return "modulation";
    case 2:
      return "breath";
    case 4:
      return "foot";
    case 5:
      return "portamento time";
    case 6:
      return "data entry";
    case 7:
      return "volume";
    case 8:
      return "balance";
    case 10:
      return "pan";
    case 11:
      return "expression";
    // Controllers 32 to 63 carry the low halves of 0 to 31, so this one belongs to 0, and 38 to 6.
    case 32:
      return "bank select LSB";
    case 38:
      return "data entry LSB";
    case 64:
      return "sustain";
    case 65:
      return "portamento";
    case 66:
      return "sostenuto";
    case 67:
      return "soft pedal";
    case 71:
      return "resonance";
    case 72:
      return "release time";
    case 73:
      return "attack time";
    case 74:
      return "brightness";
    case 84:
      return "portamento control";
    case 91:
      return "reverb";
    case 93:
      return "chorus";
    case 94:
      return "variation";
    case 96:
      return "data increment";
    case 97:
      return "data decrement";
    case 98:
      return "NRPN LSB";
    case 99:
      return "NRPN MSB";
    case 100:
      return "RPN LSB";
    case 101:
      return "RPN MSB";
    // From 120 up these are channel mode messages, which act on the channel as a whole and do not
    // set a controller's value.
    case 120:
      return "all sound off";
    case 121:
      return "reset all controllers";
    case 122:
      return "local control";
    case 123:
      return "all notes off";
    case 124:
      return "omni off";
    case 125:
      return "omni on";
    case 126:
      return "mono on";
    case 127:
      return "poly on";
    default:
      return "";
  }
}

// snt dump also makes its JSON types from these texts, with blanks turned into underscores, so a
// change of wording here changes that output too. As in ControllerName, the result is a literal
// and never null.
const char* SystemName(uint8_t status) {
  switch (status) {
    case 0xF1:
      return "time code quarter frame";
    case 0xF2:
      return "song position";
    case 0xF3:
      return "song select";
    case 0xF6:
      return "tune request";
    case 0xF8:
      return "timing clock";
    case 0xFA:
      return "start";
    case 0xFB:
      return "continue";
    case 0xFC:
      return "stop";
    case 0xFE:
      return "active sensing";
    case 0xFF:
      return "system reset";
    // Reached by 0xF0 and 0xF7, which frame system exclusives, by the statuses MIDI leaves
    // undefined, such as 0xF4 and 0xF9, and by any byte below 0xF0.
    default:
      return "";
  }
}

}  // namespace snt
