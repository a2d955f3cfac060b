// For tests that run a program on a real terminal: a private tmux server in a scratch
// directory, the shell helpers that drive it, and reading its screen back.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "file_support.h"
#include "scratch_folder.h"

namespace tmux_support {

using file_support::Quote;

inline int Shell(const std::string& command) {
  return std::system(command.c_str());
}

inline std::string RunOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  pclose(pipe);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}
inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  return WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

inline bool FileExists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// Polls a bounded number of times; the bound only keeps a broken run from hanging.
inline bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    usleep(25 * 1000);
  }
  return done();
}

inline std::u32string DecodeUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < s.size(); ++k)
      cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

inline bool TmuxInstalled() {
  return Shell("tmux -V >/dev/null 2>&1") == 0;
}

// One program in one session of a private tmux server, under /bin/sh, which records the
// terminal settings before and after, the program's stderr and its exit status in a scratch
// directory. The server and the directory go in the destructor.
class TmuxSession {
 public:
  // The scratch directory is <temporary directory>/<scratchName>.XXXXXX.
  explicit TmuxSession(const std::string& scratchName)
      : scratch_(scratchName), dir_(scratch_.Path().string()) {}
  // (The server goes before the directory that holds its socket.)
  ~TmuxSession() {
    if (!dir_.empty()) Shell(Tmux() + " kill-server >/dev/null 2>&1");
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // Empty when the scratch directory could not be made.
  const std::string& Dir() const { return dir_; }

  // Runs `program` on a cols x rows terminal. `prelude` is shell code run first (the
  // environment, a working directory) and `epilogue` shell code run once the program has ended
  // and the settings are recorded; in both, "$2" is the scratch directory and $rc (in the
  // epilogue) the exit status.
  bool Start(int cols, int rows, const std::string& program, const std::string& prelude,
             const std::string& epilogue = "") {
    if (dir_.empty()) return false;
    // Like an interactive shell, the pane's shell outlives a Ctrl-C meant for the program (a
    // trap, unlike ignoring it, is not inherited).
    std::string script = "trap : INT QUIT;";
    script += prelude;
    script += " stty -g > \"$2/before\";";
    script += " \"$1\" 2> \"$2/stderr\"; rc=$?;";
    script += " stty -g > \"$2/after\";";
    script += epilogue;
    script += " echo $rc > \"$2/status.part\"; mv \"$2/status.part\" \"$2/status\";";
    // Keeps the pane open (until the server goes) so that its state can be inspected.
    script += " read keep";
    std::string command = Tmux() + " new-session -d -s " + kSession + " -x " +
                          std::to_string(cols) + " -y " + std::to_string(rows) + " /bin/sh -c " +
                          Quote(script) + " sh " + Quote(program) + " " + Quote(dir_) +
                          " >/dev/null 2>&1";
    return Shell(command) == 0;
  }

  // The screen's rows as tmux writes them; `styled` adds the SGR sequences (capture-pane -e).
  std::vector<std::string> Capture(bool styled = false) const {
    std::string out = RunOutput(Tmux() + " capture-pane -p -N " + (styled ? "-e " : "") + "-t " +
                                kSession + " 2>/dev/null");
    std::vector<std::string> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
  }
  std::vector<std::u32string> Rows() const {
    std::vector<std::u32string> rows;
    for (const std::string& row : Capture()) rows.push_back(DecodeUtf8(row));
    return rows;
  }
  std::string Screen() const {
    std::string all;
    for (const std::string& row : Capture()) all += row + "\n";
    return all;
  }
  // Screen text at a column and row (from 0), of the given length.
  std::u32string Text(int col, int row, size_t len) const {
    std::vector<std::u32string> rows = Rows();
    if (row >= static_cast<int>(rows.size())) return U"";
    std::u32string r = rows[row];
    if (r.size() < col + len) r.resize(col + len, U' ');
    return r.substr(col, len);
  }
  // Waits until the screen holds text (ASCII) at a column and row of the screen (from 0).
  bool Shows(int col, int row, const std::string& text) const {
    std::u32string wide(text.begin(), text.end());
    return WaitFor([&] { return Text(col, row, text.size()) == wide; });
  }
  bool ScreenShows(const std::string& text) const {
    return WaitFor([&] { return Screen().find(text) != std::string::npos; });
  }
  bool StopsShowing(const std::string& text) const {
    return WaitFor([&] { return Screen().find(text) == std::string::npos; });
  }

  void SendKeys(const std::string& keys) const {
    Shell(Tmux() + " send-keys -t " + kSession + " " + keys + " >/dev/null 2>&1");
  }
  void Resize(int cols, int rows) const {
    Shell(Tmux() + " resize-window -t " + kSession + " -x " + std::to_string(cols) + " -y " +
          std::to_string(rows) + " >/dev/null 2>&1");
  }
  // A tmux format (display-message) expanded for the pane.
  std::string Format(const std::string& format) const {
    std::string out =
        RunOutput(Tmux() + " display-message -p -t " + kSession + " " + Quote(format));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Waits for the program to end and returns its exit status as the shell saw it (-1: never).
  int WaitForStatus() const {
    if (!WaitFor([&] { return FileExists(dir_ + "/status"); })) return -1;
    return std::atoi(ReadFile(dir_ + "/status").c_str());
  }
  std::string StderrText() const { return ReadFile(dir_ + "/stderr"); }
  // The program's process id (the child of the pane's shell), or -1.
  int ProgramPid() const {
    std::string shell = Format("#{pane_pid}");
    if (shell.empty()) return -1;
    std::string children = ReadFile("/proc/" + shell + "/task/" + shell + "/children");
    int pid = std::atoi(children.c_str());
    return pid > 0 ? pid : -1;
  }
  std::string SttyBefore() const { return ReadFile(dir_ + "/before"); }
  std::string SttyAfter() const { return ReadFile(dir_ + "/after"); }

 private:
  static constexpr const char* kSession = "test";

  // The server's socket lives in the scratch directory, so it is private and goes with it.
  std::string Tmux() const {
    return "env -u TMUX tmux -u -S " + Quote(dir_ + "/tmux.socket") + " -f /dev/null";
  }

  ScratchFolder scratch_;
  std::string dir_;
};

}  // namespace tmux_support
