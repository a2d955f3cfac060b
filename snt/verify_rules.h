// What snt verify expects the converter to keep of a MIDI file, by rules of its own.
#pragma once

namespace snt::verify_rules {

// The compliancies, as the converter numbers them.
constexpr int kNone = 0, kGM = 1, kGS = 2, kXG = 3;

// Whether the converter writes a control change, by controller number.
//
// The converter has a table of its own for this, and verify does not use it: verify checks the
// converter from outside, and a table shared with the converter would let a wrong entry pass its
// own check. Both tables are pinned against one written out in controller_table_test.
constexpr bool ControllerKept(int compliancy, int controller) {
  const bool gsOrXg = compliancy == kGS || compliancy == kXG;
  switch (controller) {
    case 0:
    case 32:  // bank select, its value zeroed below GS
    case 1:
    case 7:
    case 10:
    case 11:
    case 64:
      return true;
    case 6:
    case 38:
    case 65:
    case 66:
    case 67:
    case 84:
    case 91:
    case 93:
    case 98:  // the parameter numbers go with the data entry that GS and XG keep
    case 99:
    case 100:
    case 101:
      return gsOrXg;
    case 71:
    case 72:
    case 73:
    case 74:
    case 94:
      return compliancy == kXG;
    default:
      return false;
  }
}

}  // namespace snt::verify_rules
