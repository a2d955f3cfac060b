// Runs a program's main procedure headless in a scratch directory, with a key script and checks
// that look at the screen when the program waits for a given key.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "midi_builder.h"
#include "platform/console.h"
#include "platform/dosdir.h"
#include "platform/headless.h"
#include "platform/hostfs.h"
#include "shell/mainscreen.h"
#include "shell/run.h"

struct ShellFixture {
  std::string path = platform::MakeScratchDirectory("shell-test.");
  platform::DosDir dir{path};
  // A script that runs out fails the test; the Esc keys given then end every loop.
  platform::HeadlessBackend keys{[] { ADD_FAILURE() << "key script ran out"; }, 50};
  platform::Console con{keys};
  std::unique_ptr<shell::Run> run = std::make_unique<shell::Run>(con, dir);

  ShellFixture() {
    keys.OnWait([this](const platform::Screen&) { RunDueChecks(); });
  }
  ~ShellFixture() { platform::RemoveTree(path); }

  // The key script.
  void Type(const std::string& text) {
    keys.Type(text);
    queued_ += text.size();
  }
  void Key(int code) {
    keys.Key(code);
    ++queued_;
  }
  void Ext(int scan) {
    keys.Extended(scan);
    ++queued_;
  }
  void Up() { Ext(platform::key::kUp); }
  void Down() { Ext(platform::key::kDown); }
  void Enter() { Key(platform::key::kEnter); }
  void Esc() { Key(platform::key::kEsc); }
  void Tab() { Key(platform::key::kTab); }
  void Backspace() { Key(platform::key::kBackspace); }
  // Runs check when the program waits for the key queued next (after those queued so far).
  void Then(std::function<void()> check) { checks_.push_back({queued_, std::move(check)}); }

  // Runs the program (the earlier build when earlier) to its end; every check must have been
  // reached.
  int RunProgram(bool earlier = false) {
    run->profile = earlier ? shell::EarlierBuild() : shell::CurrentBuild();
    int result = shell::MainProcedure(*run);
    RunDueChecks();
    EXPECT_EQ(done_, checks_.size()) << "the program ended before every check was reached";
    EXPECT_TRUE(keys.Exhausted()) << keys.Remaining() << " keys were not read";
    return result;
  }

  // Screen text of a window's inner row from a column (both from 1), trailing blanks removed.
  std::string At(platform::WindowHandle w, int col, int row) const {
    std::string s = con.screen().WindowRow(w, row);
    s = col - 1 < static_cast<int>(s.size()) ? s.substr(col - 1) : std::string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  // The same, exactly len characters.
  std::string Cells(platform::WindowHandle w, int col, int row, size_t len) const {
    std::string s = con.screen().WindowRow(w, row);
    return col - 1 < static_cast<int>(s.size()) ? s.substr(col - 1, len) : std::string();
  }
  std::string Main(int col, int row) const { return At(run->z.MainWindow, col, row); }
  std::string Settings(int col, int row) const { return At(run->SettingsWindow, col, row); }
  bool MainInFront() const { return con.screen().IsFront(run->z.MainWindow); }

  // Files of the scratch directory, by host name.
  void Write(const std::string& name, const std::string& bytes) const {
    std::FILE* f = std::fopen((path + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr) << name;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  void Write(const std::string& name, const Bytes& bytes) const {
    Write(name, std::string(bytes.begin(), bytes.end()));
  }
  Bytes HostBytes(const std::string& name) const {
    std::string s = Read(name);
    return Bytes(s.begin(), s.end());
  }
  std::string Read(const std::string& name) const {
    std::string out;
    std::FILE* f = std::fopen((path + "/" + name).c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  bool HostFileExists(const std::string& name) const {
    std::FILE* f = std::fopen((path + "/" + name).c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
  }

  // A short format-0 song; `notes` varies its length.
  static Bytes Song(int notes = 8) {
    Track t;
    for (int i = 0; i < notes; ++i)
      t.Event(48, {0x90, 60 + i % 12, 100}).Event(48, {0x80, 60 + i % 12, 0});
    t.End();
    return MidiFile(0, 96, {t});
  }

 private:
  void RunDueChecks() {
    size_t consumed = queued_ - keys.Remaining();
    while (done_ < checks_.size() && checks_[done_].at <= consumed) checks_[done_++].check();
  }

  struct Check {
    size_t at;  // keys read before it
    std::function<void()> check;
  };
  std::vector<Check> checks_;
  size_t done_ = 0;
  size_t queued_ = 0;
};
