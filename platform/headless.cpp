/*
 * Feeds key waits from a queue: Type, Key and Extended append at its end and WaitKey takes from
 * its front, while KeyReady removes nothing and answers from a separate poll countdown.
 */
#include "platform/headless.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void HeadlessBackend::Type(std::string_view text) {
  for (char c : text) keys_.push_back(static_cast<unsigned char>(c));
}

void HeadlessBackend::Key(int code) {
  keys_.push_back(code & 0xFF);
}

void HeadlessBackend::Extended(int scan) {
  keys_.push_back(key::kExtendedFlag | (scan & 0xFF));
}

int HeadlessBackend::WaitKey(const Screen& screen) {
  if (onWait_) onWait_(screen);
  if (!keys_.empty()) {
    int k = keys_.front();
    keys_.pop_front();
    // Ready keys are used up here, not in KeyReady, so repeated polls stay true until the key is
    // read.
    if (readyCount_ > 0 && readyAfter_ == 0) --readyCount_;
    return k;
  }
  ++exhaustedCount_;
  if (onExhausted_) onExhausted_();
  if (exhaustedCount_ > budget_) {
    std::fprintf(stderr, "headless console: key script exhausted %d times; giving up\n",
                 exhaustedCount_);
    std::abort();
  }
  return key::kEsc;
}

bool HeadlessBackend::KeyReady(const Screen& /*screen*/) {
  if (keys_.empty() || readyCount_ <= 0) return false;
  if (readyAfter_ > 0) {
    --readyAfter_;
    return false;
  }
  return true;
}

}  // namespace platform
