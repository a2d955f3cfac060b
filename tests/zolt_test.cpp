/*
 * Exercises the message and yes/no prompts on a headless console, then the byte appender that
 * fills the staging buffer. Console tests script keys before the call under test, since the call
 * reads them itself, and then inspect the screen it leaves. Main must end up current, in front and
 * unaltered, with the message window blanked. The staging tests need no console and check the fill
 * count and stored bytes.
 */
#include "console/zolt.h"

#include <gtest/gtest.h>

#include "console_fixture.h"
#include "midi/staging.h"

TEST(Zolt, ShowMessageWaitsThenLeavesMainCurrentWithItsOldText) {
  HeadlessConsole hc;
  zolt::PutText(hc.z, 32, 3, "HH:MM:SS:FF");
  hc.keys.Key('x');
  zolt::ShowMessage(hc.z, "Event Length Overflow");
  EXPECT_TRUE(hc.keys.Exhausted());
  EXPECT_EQ(hc.screen().Current(), hc.z.MainWindow);
  EXPECT_TRUE(hc.screen().IsFront(hc.z.MainWindow));
  EXPECT_EQ(hc.screen().WindowText(hc.z.MessageWindow).find_first_not_of(" \n"), std::string::npos);
  EXPECT_EQ(hc.screen().RowText(3).substr(32, 11), "HH:MM:SS:FF");
  // Row 8 is where the message text stood during the wait, so finding it here would mean main was
  // not redrawn over it.
  EXPECT_EQ(hc.screen().RowText(8).find("Event"), std::string::npos);
}

TEST(Zolt, ShowMessageLayoutWhileWaiting) {
  // The key wait finds an empty script: the handler sees the screen as the user would.
  std::string row7, row9;
  // Rows are copied inside the handler because the message is gone once ShowMessage returns.
  HeadlessConsole hc([&](const platform::Screen& screen) {
    row7 = screen.RowText(8);
    row9 = screen.RowText(10);
  });
  zolt::ShowMessage(hc.z, "MIDI format not supported !");
  // The message window's inner area starts at screen column 21, row 7: the text stands on its
  // inner row 2, the prompt on row 4.
  EXPECT_EQ(row7.substr(25, 27), "MIDI format not supported !");
  EXPECT_EQ(row9.substr(27, 25), "Press any key to continue");
  EXPECT_EQ(hc.screen().Current(), hc.z.MainWindow);
}

TEST(Zolt, AskYesNoKeyTable) {
  struct Case {
    const char* name;
    int first;
    int scan;  // -1: a plain key
    int answer;
  };
  const Case cases[] = {
      {"y", 'y', -1, 1},  {"Y", 'Y', -1, 1},    {"n", 'n', -1, 0},     {"N", 'N', -1, 0},
      {"Esc", 27, -1, 0}, {"Enter", 13, -1, 0}, {"digit", '1', -1, 0}, {"Up", 0, 72, 0},
  };
  for (const Case& c : cases) {
    // A fresh console per case keeps the unread scan code of "Up" from answering a later prompt.
    HeadlessConsole hc;
    zolt::PutText(hc.z, 2, 2, "old main text");
    if (c.scan >= 0)
      hc.keys.Extended(c.scan);
    else
      hc.keys.Key(c.first);
    EXPECT_EQ(zolt::AskYesNo(hc.z, "Filter System Exclusives ?"), c.answer) << c.name;
    EXPECT_EQ(hc.screen().Current(), hc.z.MainWindow) << c.name;
    EXPECT_TRUE(hc.screen().IsFront(hc.z.MainWindow)) << c.name;
    EXPECT_EQ(hc.screen().WindowText(hc.z.MessageWindow).find_first_not_of(" \n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(hc.Row(hc.z.MainWindow, 2), " old main text") << c.name;
    if (c.scan >= 0) {
      // Only the 0 was consumed; the scan code stays for the next read.
      EXPECT_TRUE(hc.con.KeyWaiting());
      EXPECT_EQ(hc.con.ReadKey(), c.scan);
    }
  }
}

TEST(Zolt, AddMessageBytes) {
  midifile::Staging z;
  midifile::AddMessageBytes(z, 0xC0, 5, -1);
  // A negative argument adds no byte, so this message takes two.
  EXPECT_EQ(z.fill, 2);
  midifile::AddMessageBytes(z, 0x90, 60, 64);
  EXPECT_EQ(z.fill, 5);
  midifile::AddMessageBytes(z, 0x1F8, -1, -1);  // only the low 8 bits
  EXPECT_EQ(z.fill, 6);
  const uint8_t want[] = {0xC0, 5, 0x90, 60, 64, 0xF8};
  EXPECT_EQ(0, memcmp(z.staging, want, sizeof want));
}

TEST(Zolt, AddMessageBytesNeverWritesPastTheStagingBuffer) {
  struct Guarded {
    midifile::Staging z;
    uint8_t after[8] = {};
  } g;
  for (int i = 0; i < 100; ++i) midifile::AddMessageBytes(g.z, 0x90, 60, 64);
  // 85 whole messages fill 255 bytes; the 86th adds only its status byte, so the limit cuts within
  // a message.
  EXPECT_EQ(g.z.fill, 256);
  for (uint8_t b : g.after) EXPECT_EQ(b, 0);
}
