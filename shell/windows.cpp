/*
 * Opens the three windows and keeps their handles in the run's state, where the settings dialog
 * and the conversion's output find them.
 */
#include "shell/run.h"
#include "shell/window_table.h"

namespace shell {

void OpenWindows(Run& run) {
  platform::Console& con = run.con;
  con.ClearScreen();
  run.z.MessageWindow = con.OpenWindow(MessageWindowDef());
  run.z.MainWindow = con.OpenWindow(MainWindowDef());
  run.SettingsWindow = con.OpenWindow(SettingsWindowDef());
  // Titles are set by handle, so the windows are opened first.
  con.SetTitle(run.z.MainWindow, run.profile.mainTitle);
  con.SetTitle(run.SettingsWindow, kSettingsTitle);
  con.MakeCurrent(run.z.MainWindow);
}

}  // namespace shell
