// Headless backend for tests and batch runs: a scripted key queue and no display.
#pragma once

#include <deque>
#include <functional>
#include <string_view>

#include "platform/console.h"

namespace platform {

class HeadlessBackend : public Backend {
 public:
  // What to do when the script has run out of keys. The handler is called once per key asked
  // for; the key returned is then Esc, so every loop of the program ends. After `budget`
  // such keys the process aborts: a test can fail but never hang.
  using ExhaustedHandler = std::function<void()>;

  HeadlessBackend() = default;
  explicit HeadlessBackend(ExhaustedHandler onExhausted, int budget = 1000)
      : onExhausted_(std::move(onExhausted)), budget_(budget) {}

  // Appends the characters of text as keys.
  void Type(std::string_view text);
  // Appends one key code 0..255.
  void Key(int code);
  // Appends an extended key (it arrives as 0, then scan).
  void Extended(int scan);
  // Keys that KeyReady reports as waiting (for keys pressed during long work): after `polls`
  // calls of KeyReady the next `count` keys of the queue count as waiting. Otherwise queued
  // keys are only read by a key wait.
  void ReadyAfterPolls(long polls, int count = 1) {
    readyAfter_ = polls;
    readyCount_ = count;
  }

  // Called with the screen at every key wait, before the key is taken (to see what the user
  // would see when asked for a key).
  void OnWait(std::function<void(const Screen&)> observer) { onWait_ = std::move(observer); }

  // Drops the keys not yet taken.
  void Clear() {
    keys_.clear();
    readyCount_ = 0;
  }
  bool Exhausted() const { return keys_.empty(); }
  size_t Remaining() const { return keys_.size(); }
  int ExhaustedCount() const { return exhaustedCount_; }

  int WaitKey(const Screen& screen) override;
  bool KeyReady(const Screen& screen) override;

 private:
  std::deque<int> keys_;
  ExhaustedHandler onExhausted_;
  std::function<void(const Screen&)> onWait_;
  int budget_ = 1000;
  int exhaustedCount_ = 0;
  long readyAfter_ = 0;
  int readyCount_ = 0;  // keys still to be reported as waiting
};

}  // namespace platform
