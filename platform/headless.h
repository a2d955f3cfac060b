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
  // Keys that KeyReady reports as waiting right away (for aborts during long work): after
  // `polls` calls of KeyReady the next key of the queue counts as waiting.
  void ReadyAfterPolls(long polls) { readyAfter_ = polls; }

  bool Exhausted() const { return keys_.empty(); }
  size_t Remaining() const { return keys_.size(); }
  int ExhaustedCount() const { return exhaustedCount_; }

  int WaitKey(const Screen& screen) override;
  bool KeyReady(const Screen& screen) override;

 private:
  std::deque<int> keys_;
  ExhaustedHandler onExhausted_;
  int budget_ = 1000;
  int exhaustedCount_ = 0;
  long readyAfter_ = -1;  // -1: queued keys are never reported as waiting
};

}  // namespace platform
