// What snt dump and snt roll call keys, drum sounds, controllers and system messages.
#pragma once

#include <cstdint>
#include <string>

namespace snt {

// The name of a key: 60 is C4.
std::string NoteName(int key);
// The drum sound a key plays on channel 10, by the General MIDI percussion map (35 "Acoustic
// Bass Drum" to 81 "Open Triangle"); "key N" for a key outside it.
std::string DrumName(int key);
// The name of a controller number, "" when it has none here.
const char* ControllerName(int number);
// The name of a system common or real-time status, "" for other bytes.
const char* SystemName(uint8_t status);

}  // namespace snt
