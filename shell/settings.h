// The two conversion settings: their display in the settings window, the dialog that changes
// them, and the settings file that keeps them between runs.
#pragma once

#include "shell/run.h"

namespace shell {

// Shows both settings in the settings window and leaves that window current. Returns 0.
int ShowSettings(Run& run);

// Loads the build's settings file, shows the settings and asks whether to change them; after both
// menus are answered with a valid digit, writes the file back. Leaves the settings window current.
void EditSettings(Run& run);

}  // namespace shell
