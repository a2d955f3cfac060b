// The DOS file layer: name rules, listings as the shell parses them, DOS text mode, and the
// case-insensitive and alias resolution of names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cp437.h"
#include "platform/dosdir.h"
#include "platform/dosfile.h"
#include "platform/dosnames.h"
#include "scratch_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Each test works in a directory of its own, removed afterwards.
class DosFsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void WriteRaw(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string ReadRaw(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string ReadAll(File& f) {
    std::string s;
    for (int c; (c = f.GetC()) >= 0;) s += static_cast<char>(c);
    return s;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchFolder scratch_{"dosfs_test"};
  const fs::path dir_ = scratch_.Path();
};

TEST(DosNames, MatchesPattern) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.mid", "song.mid", true},
      {"*.mid", "Song Two.MID", true},
      {"*.mid", "NOTMIDI.txt", false},
      {"*.mid", "a.midi", false},
      {"*.mid", ".mid", true},
      {"*.mid", "mid", false},
      {"*.MID", "x.mid.mid", true},
      {"s?ng.*", "SONG.MID", true},
      {"s?ng.*", "sng.mid", false},
      {"*.*", "README", true},
      {"*.*", "a.b", true},
      {"*", "anything at all", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

TEST(DosNames, IsValid83) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {
      {"song.mid", true},
      {"SONG.MID", true},
      {"A", true},
      {"ABCDEFGH.XYZ", true},
      {"ABCDEFGH", true},
      {"ABCDEFGHI", false},
      {"ABC.WXYZ", false},
      {"abc.", false},
      {".mid", false},
      {"", false},
      {"a.b.c", false},
      {"Song Two", false},
      {"!#$%&'()", true},
      {"-@^_`{}~.~~~", true},
      {"SONGTW~1.MID", true},
      {"a+b", false},
      {"a,b", false},
      {"a;b", false},
      {"a=b", false},
      {"a[b]", false},
      {"a\"b", false},
      {"a*b", false},
      {"a?b", false},
      {"a|b", false},
      {"a\\b", false},
      {"a/b", false},
      {"a:b", false},
      {"a<b>", false},
      {"a\tb", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid83(c.name), c.valid) << c.name;
}

std::vector<std::string> ShortNamesOf(std::vector<std::string> longNames,
                                      std::vector<std::string>* sortedLong = nullptr) {
  std::vector<DosEntry> entries;
  for (auto& n : longNames) entries.push_back(DosEntry{n, "", "", 0, 0});
  std::vector<std::string> out;
  for (const DosEntry& e : AssignShortNames(std::move(entries))) {
    out.push_back(e.ShortName());
    if (sortedLong) sortedLong->push_back(e.longName);
  }
  return out;
}

TEST(DosNames, AssignShortNamesSortsAndAliases) {
  std::vector<std::string> sorted;
  auto shorts = ShortNamesOf(
      {"song.mid", "averyveryverylongname.mid", "Song Two.MID", "NOTMIDI.txt", "README"}, &sorted);
  // Without regard to case; a blank sorts before the dot.
  EXPECT_EQ(sorted, (std::vector<std::string>{"averyveryverylongname.mid", "NOTMIDI.txt", "README",
                                              "Song Two.MID", "song.mid"}));
  EXPECT_EQ(shorts, (std::vector<std::string>{"AVERYV~1.MID", "NOTMIDI.TXT", "README",
                                              "SONGTW~1.MID", "SONG.MID"}));
}

TEST(DosNames, NameOrderIgnoresCaseThenTakesByteOrder) {
  std::vector<std::string> sorted;
  auto shorts = ShortNamesOf({"Zeta.mid", "long name b.mid", "charlie.mid", "Long Name A.mid",
                              "alpha.mid", "Bravo.MID", "ALPHA.MID", "alpha"},
                             &sorted);
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"alpha", "ALPHA.MID", "alpha.mid", "Bravo.MID", "charlie.mid",
                                      "Long Name A.mid", "long name b.mid", "Zeta.mid"}));
  // Aliases are numbered in that order too.
  EXPECT_EQ(shorts,
            (std::vector<std::string>{"ALPHA", "ALPHA.MID", "ALPHA~1.MID", "BRAVO.MID",
                                      "CHARLIE.MID", "LONGNA~1.MID", "LONGNA~2.MID", "ZETA.MID"}));
  // Bytes from 0x80 up sort after ASCII, as bytes.
  EXPECT_TRUE(DosNameLess("Fz.mid", "Für.mid"));
  EXPECT_FALSE(DosNameLess("Für.mid", "Fz.mid"));
  EXPECT_FALSE(DosNameLess("a", "A"));
  EXPECT_TRUE(DosNameLess("A", "a"));
  EXPECT_FALSE(DosNameLess("a", "a"));
}

TEST(DosNames, AssignShortNamesTable) {
  struct Case {
    std::vector<std::string> names;  // in name order
    std::vector<std::string> shorts;
  } cases[] = {
      // Numbered in name order within the same six-character prefix, whatever the extension.
      {{"Long Name A.mid", "Long Name B.mid", "Long Name C.txt"},
       {"LONGNA~1.MID", "LONGNA~2.MID", "LONGNA~3.TXT"}},
      // An alias that another file holds as its own name is skipped.
      {{"Long Name A.mid", "Long Name B.mid", "LONGNA~1.MID"},
       {"LONGNA~2.MID", "LONGNA~3.MID", "LONGNA~1.MID"}},
      // ...but only with the same extension.
      {{"Long Name A.mid", "LONGNA~1.TXT"}, {"LONGNA~1.MID", "LONGNA~1.TXT"}},
      // The extension is what follows the last dot, cut to three valid characters; invalid
      // characters and further dots are dropped from the base.
      {{"my.song.final.midi"}, {"MYSONG~1.MID"}},
      {{"a b+c.m i d"}, {"ABC~1.MID"}},
      {{"noext but long"}, {"NOEXTB~1"}},
      {{"trailing."}, {"TRAILI~1"}},
      // Nothing valid in the base.
      {{"+++.mid", ".hidden"}, {"FILE~1.MID", "FILE~2.HID"}},
      // Names differing only in case: the first in name order keeps the 8.3 name.
      {{"SONG.MID", "Song.mid", "song.mid"}, {"SONG.MID", "SONG~1.MID", "SONG~2.MID"}},
      {{"caf\xc3\xa9.mid"}, {"CAF~1.MID"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sorted;
    EXPECT_EQ(ShortNamesOf(c.names, &sorted), c.shorts) << c.names[0];
    EXPECT_EQ(sorted, c.names);
  }
}

TEST(DosNames, AliasNumbersPastNineShortenThePrefix) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i)
    names.push_back("averylongname" + std::string(1, static_cast<char>('a' + i)));
  auto shorts = ShortNamesOf(names);
  EXPECT_EQ(shorts[0], "AVERYL~1");
  EXPECT_EQ(shorts[8], "AVERYL~9");
  EXPECT_EQ(shorts[9], "AVERY~10");
  EXPECT_EQ(shorts[11], "AVERY~12");
}

TEST(DosNames, LongListingLayout) {
  std::vector<DosEntry> entries = AssignShortNames({
      DosEntry{"Song Two.MID", "", "", 1234567, 0},
      DosEntry{"README", "", "", 5, 1000000000},
      DosEntry{"x", "", "", 12345678901234ULL, 0},
  });
  std::string text = FormatLongListing(entries, "C:\\MUSIC");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], " Volume in drive C has no label");
  EXPECT_EQ(lines[1], " Directory of C:\\MUSIC");
  EXPECT_EQ(lines[2], "");
  // The date and time depend on the host's time zone; only their shape is checked.
  std::regex fileLine(R"(([ -~]{8}) ([ -~]{3}) *([0-9,]+) (\d\d-\d\d-\d\d  [ 1]\d:\d\d[ap]) (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[3], m, fileLine)) << lines[3];
  EXPECT_EQ(m[1], "README  ");
  EXPECT_EQ(m[2], "   ");
  EXPECT_EQ(m[3], "5");
  EXPECT_EQ(m.position(5), 44);
  EXPECT_EQ(m[5], "README");
  ASSERT_TRUE(std::regex_match(lines[4], m, fileLine)) << lines[4];
  EXPECT_EQ(m[1], "SONGTW~1");
  EXPECT_EQ(m[2], "MID");
  EXPECT_EQ(m[3], "1,234,567");
  EXPECT_EQ(m.position(5), 44);
  EXPECT_EQ(m[5], "Song Two.MID");
  // A size too wide for its column drops the separators rather than move the long name.
  ASSERT_TRUE(std::regex_match(lines[5], m, fileLine)) << lines[5];
  EXPECT_EQ(m[3], "12345678901234");
  EXPECT_EQ(m.position(5), 44);
  EXPECT_EQ(m[5], "x");
  EXPECT_EQ(lines[6][0], ' ');
  EXPECT_NE(lines[6].find("3 file(s)"), std::string::npos);
  EXPECT_NE(lines[6].find("12,345,680,135,806 bytes"), std::string::npos);
  EXPECT_EQ(lines[7][0], ' ');
  EXPECT_NE(lines[7].find("0 dir(s)"), std::string::npos);
}

TEST(DosNames, ListingTimeIsTwelveHour) {
  // Whatever the time zone, noon-to-midnight hours end in 'p' and show 12 for hour 0 and 12;
  // scan a day in hour steps and check the hours shown run 12, 1, ..., 11 twice.
  std::vector<std::string> hours;
  for (int h = 0; h < 24; ++h) {
    std::string line = FormatLongListing({DosEntry{"A", "A", "", 0, 1700000000 + h * 3600}}, "X");
    size_t at = line.find(':', line.find("A       "));
    hours.push_back(line.substr(at - 2, 2) + line[at + 3]);
  }
  auto midnight = std::find(hours.begin(), hours.end(), "12a");
  ASSERT_NE(midnight, hours.end());
  int start = static_cast<int>(midnight - hours.begin());
  for (int i = 0; i < 24; ++i) {
    int h = i % 12 == 0 ? 12 : i % 12;
    char expect[8];
    std::snprintf(expect, sizeof expect, "%2d%c", h, i < 12 ? 'a' : 'p');
    EXPECT_EQ(hours[(start + i) % 24], expect) << i;
  }
}

// The shell's reading of a long listing: lines beginning with a letter or digit are files; the
// short name is the first 8 characters cut at a blank, the long name starts at offset 44.
struct ParsedEntry {
  std::string shortName;
  std::string longName;
  bool operator==(const ParsedEntry&) const = default;
};

std::vector<ParsedEntry> ParseLongListing(File& f) {
  std::vector<ParsedEntry> out;
  char line[255];
  while (f.GetLine(line, sizeof line)) {
    std::string s(line);
    unsigned char first = static_cast<unsigned char>(s[0]);
    if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
          (first >= '0' && first <= '9')))
      continue;
    std::string shortName = s.substr(0, 8);
    shortName = shortName.substr(0, shortName.find(' '));
    std::string longName = s.size() > 44 ? s.substr(44, s.size() - 45) : "";
    out.push_back({shortName, longName});
  }
  return out;
}

TEST(Cp437Names, FormOfHostNames) {
  struct Case {
    const char* host;  // UTF-8, or not
    const char* form;
  } cases[] = {
      {"Für Elise.mid", "F\x81r Elise.mid"},
      {"café", "caf\x82"},
      {"Maß", "Ma\xe1"},
      {"Ñu.mid", "\xa5u.mid"},
      {"x\xc2\xa0y", "x\xffy"},  // no-break space
      {"plain ~!#.MID", "plain ~!#.MID"},
      // Characters the code page lacks: one '?' each, whatever their length in UTF-8.
      {"€uro", "?uro"},
      {"日本.mid", "??.mid"},
      {"\xf0\x9d\x84\x9e clef", "? clef"},
      {"u\xcc\x88", "u?"},  // a combining mark is a character of its own
      // Not UTF-8: one '?' for each piece that cannot be decoded.
      {"bad\xff.mid", "bad?.mid"},
      {"\x80", "?"},
      {"cut\xe2\x82.mid", "cut?.mid"},
      {"cut\xe2\x82", "cut?"},
      {"\xc3ü", "?\x81"},            // a lead byte cut off by the next character
      {"\xc0\xaf", "??"},            // overlong
      {"\xed\xa0\x80", "???"},       // surrogate
      {"\xf4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\xe0\x9f\xbf", "???"},       // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(cp437::FromUtf8(c.host), c.form) << c.host;
}

TEST(Cp437Names, BackToUtf8) {
  EXPECT_EQ(cp437::ToUtf8("F\x81r Elise.SNT"), "Für Elise.SNT");
  EXPECT_EQ(cp437::ToUtf8("\xe1\xc9\xff"), "\xc3\x9f\xe2\x95\x94\xc2\xa0");
  // Bytes below 0x80 are themselves, control bytes too: a name is not a screen glyph.
  EXPECT_EQ(cp437::ToUtf8(std::string("\x01 A~\x7f", 5)), std::string("\x01 A~\x7f", 5));
  for (int b = 0x80; b < 0x100; ++b) {
    std::string one(1, static_cast<char>(b));
    EXPECT_EQ(cp437::FromUtf8(cp437::ToUtf8(one)), one) << "byte 0x" << std::hex << b;
  }
  EXPECT_EQ(static_cast<uint32_t>(cp437::ToUnicode(0x81)), 0xFCu);
  EXPECT_EQ(static_cast<uint32_t>(cp437::ToUnicode(0x01)), 0x263Au);
  EXPECT_EQ(cp437::FromUnicode(0xE9), 0x82);
  EXPECT_EQ(cp437::FromUnicode(U'A'), -1);
  EXPECT_EQ(cp437::FromUnicode(0x263A), -1);
  EXPECT_EQ(cp437::FromUnicode(0x20AC), -1);
}

TEST(Cp437Names, ListingsShowTheCp437Form) {
  std::vector<DosEntry> entries = AssignShortNames({
      DosEntry{"€uro.mid", "", "", 1, 0},
      DosEntry{"Für Elise.mid", "", "", 2, 0},
  });
  std::string text = FormatLongListing(entries, "C:\\");
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3].substr(0, 12), "FRELIS~1 MID");
  EXPECT_EQ(lines[3].substr(44), "F\x81r Elise.mid");
  EXPECT_EQ(lines[4].substr(0, 12), "URO~1    MID");
  EXPECT_EQ(lines[4].substr(44), "?uro.mid");
  EXPECT_EQ(FormatBareListing(entries), "F\x81r Elise.mid\n?uro.mid\n");
}

TEST_F(DosFsTest, LongListingParsesBackAndShortNamesOpen) {
  WriteRaw("song.mid", "first");
  WriteRaw("Song Two.MID", "second");
  WriteRaw("averyveryverylongname.mid", "third");
  WriteRaw("NOTMIDI.txt", "not a midi file");
  fs::create_directory(dir_ / "folder.mid");  // directories are never listed
  DosDir dos(dir_.string());
  ASSERT_TRUE(dos.WriteListing("*.mid", "MID.TXT", ListingLayout::kLong));

  std::string raw = ReadRaw("MID.TXT");
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n') {
      EXPECT_TRUE(i > 0 && raw[i - 1] == '\r') << "bare LF at " << i;
    }
  }

  File f = dos.Open("MID.TXT", "rt");
  ASSERT_TRUE(f.IsOpen());
  std::vector<ParsedEntry> parsed = ParseLongListing(f);
  EXPECT_EQ(parsed, (std::vector<ParsedEntry>{{"AVERYV~1", "averyveryverylongname.mid"},
                                              {"SONGTW~1", "Song Two.MID"},
                                              {"SONG", "song.mid"}}));
  for (const ParsedEntry& e : parsed) {
    File byShort = dos.Open(e.shortName + ".MID", "rb");
    ASSERT_TRUE(byShort.IsOpen()) << e.shortName;
    EXPECT_EQ(ReadAll(byShort), ReadRaw(e.longName)) << e.shortName;
  }
}

TEST_F(DosFsTest, BareListing) {
  WriteRaw("song.mid", "1");
  WriteRaw("Song Two.MID", "2");
  WriteRaw("averyveryverylongname.mid", "3");
  WriteRaw("NOTMIDI.txt", "4");
  DosDir dos(dir_.string());
  ASSERT_TRUE(dos.WriteListing("*.mid", "mid.txt", ListingLayout::kBare));
  EXPECT_EQ(ReadRaw("mid.txt"), "averyveryverylongname.mid\r\nSong Two.MID\r\nsong.mid\r\n");

  // Rewriting replaces the old listing, found case-insensitively; an empty match is empty.
  ASSERT_TRUE(dos.WriteListing("*.xyz", "MID.TXT", ListingLayout::kBare));
  EXPECT_EQ(ReadRaw("mid.txt"), "");
  EXPECT_FALSE(fs::exists(dir_ / "MID.TXT"));
}

TEST_F(DosFsTest, ListingSeesItselfWhenItMatches) {
  WriteRaw("a.txt", "12345");
  DosDir dos(dir_.string());
  ASSERT_TRUE(dos.WriteListing("*.txt", "LIST.TXT", ListingLayout::kBare));
  EXPECT_EQ(ReadRaw("LIST.TXT"), "a.txt\r\nLIST.TXT\r\n");
}

TEST_F(DosFsTest, ListingLeavesOutNamesThatBreakLines) {
  WriteRaw("bad\nname.mid", "x");
  WriteRaw("good.mid", "y");
  DosDir dos(dir_.string());
  ASSERT_TRUE(dos.WriteListing("*.mid", "MID.TXT", ListingLayout::kBare));
  EXPECT_EQ(ReadRaw("MID.TXT"), "good.mid\r\n");
}

TEST_F(DosFsTest, ListingIntoMissingDirectoryFails) {
  DosDir dos((dir_ / "missing").string());
  EXPECT_FALSE(dos.WriteListing("*.mid", "MID.TXT", ListingLayout::kLong));
}

TEST_F(DosFsTest, TextModeRoundTrip) {
  DosDir dos(dir_.string());
  {
    File f = dos.Open("SET.CFG", "wt+");
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.IsText());
    EXPECT_TRUE(f.Write("MidiCompliancy=1\nFileCompression=2\n"));
    EXPECT_TRUE(f.PutC('x'));
    EXPECT_TRUE(f.PutC('\n'));
    // Read back through the same stream after a seek: carriage returns are dropped.
    ASSERT_TRUE(f.Seek(0, Whence::kSet));
    EXPECT_EQ(ReadAll(f), "MidiCompliancy=1\nFileCompression=2\nx\n");
    EXPECT_TRUE(f.Close());
  }
  EXPECT_EQ(ReadRaw("SET.CFG"), "MidiCompliancy=1\r\nFileCompression=2\r\nx\r\n");
  EXPECT_EQ(dos.Size("set.cfg"), static_cast<long>(ReadRaw("SET.CFG").size()));

  File f = dos.Open("set.cfg", "rt");
  ASSERT_TRUE(f.IsOpen());
  char buf[64];
  ASSERT_TRUE(f.GetLine(buf, sizeof buf));
  EXPECT_STREQ(buf, "MidiCompliancy=1\n");
  ASSERT_TRUE(f.GetLine(buf, sizeof buf));
  EXPECT_STREQ(buf, "FileCompression=2\n");
  ASSERT_TRUE(f.GetLine(buf, sizeof buf));
  EXPECT_STREQ(buf, "x\n");
  EXPECT_FALSE(f.GetLine(buf, sizeof buf));
}

TEST_F(DosFsTest, GetLineIsBoundedLikeFgets) {
  WriteRaw("LINES.TXT", "abcdef\r\nlast");
  DosDir dos(dir_.string());
  File f = dos.Open("LINES.TXT", "rt");
  ASSERT_TRUE(f.IsOpen());
  char buf[4];
  std::vector<std::string> pieces;
  while (f.GetLine(buf, sizeof buf)) pieces.push_back(buf);
  // At most size-1 characters a call; the line feed ends a piece; the last line needs none.
  EXPECT_EQ(pieces, (std::vector<std::string>{"abc", "def", "\n", "las", "t"}));
}

TEST_F(DosFsTest, BinaryRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\r\n\n\r\x1a";
  DosDir dos(dir_.string());
  {
    File f = dos.Open("SONTRA.BIN", "wb+");
    ASSERT_TRUE(f.IsOpen());
    EXPECT_FALSE(f.IsText());
    EXPECT_EQ(f.Write(bytes.data(), bytes.size()), bytes.size());
    EXPECT_EQ(f.Tell(), static_cast<long>(bytes.size()));
    ASSERT_TRUE(f.Seek(0, Whence::kSet));
    EXPECT_EQ(ReadAll(f), bytes);
    EXPECT_TRUE(f.Close());
  }
  EXPECT_EQ(ReadRaw("SONTRA.BIN"), bytes);
  File f = dos.Open("sontra.bin", "rb");
  ASSERT_TRUE(f.IsOpen());
  std::string back(bytes.size() + 10, '\0');
  EXPECT_EQ(f.Read(back.data(), back.size()), bytes.size());
  back.resize(bytes.size());
  EXPECT_EQ(back, bytes);
}

TEST_F(DosFsTest, OpenResolvesCaseInsensitivelyAndByAlias) {
  WriteRaw("Song Two.MID", "two");
  WriteRaw("averyveryverylongname.mid", "long");
  DosDir dos(dir_.string());
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"Song Two.MID", "two"}, {"song two.mid", "two"},  {"SONGTW~1.MID", "two"},
      {"songtw~1.mid", "two"}, {"AVERYV~1.MID", "long"}, {"AVERYVERYVERYLONGNAME.MID", "long"},
  };
  for (const Case& c : cases) {
    File f = dos.Open(c.name, "rb");
    ASSERT_TRUE(f.IsOpen()) << c.name;
    EXPECT_EQ(ReadAll(f), c.content) << c.name;
    EXPECT_TRUE(dos.Exists(c.name)) << c.name;
  }
  // Writing through a resolved name replaces the existing file instead of adding one.
  {
    File f = dos.Open("SONGTW~1.MID", "wb");
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.Write("new"));
  }
  EXPECT_EQ(ReadRaw("Song Two.MID"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Song Two.MID", "averyveryverylongname.mid"}));
}

TEST_F(DosFsTest, ResolvePrefersExactThenFirstCaseInsensitiveMatch) {
  WriteRaw("song.mid", "lower");
  WriteRaw("SONG.MID", "upper");
  WriteRaw("Song.mid", "mixed");
  DosDir dos(dir_.string());
  EXPECT_EQ(dos.Resolve("song.mid"), Path("song.mid"));
  EXPECT_EQ(dos.Resolve("Song.mid"), Path("Song.mid"));
  EXPECT_EQ(dos.Resolve("sONG.MID"), Path("SONG.MID"));
  // The aliases of the names that lost the 8.3 name reach them too.
  EXPECT_EQ(dos.Resolve("SONG~1.MID"), Path("Song.mid"));
  EXPECT_EQ(dos.Resolve("song~2.mid"), Path("song.mid"));
}

// What the listing shows of a name that is not ASCII leads back to its file.
TEST_F(DosFsTest, Cp437NamesReachTheirUtf8Files) {
  WriteRaw("Für Elise.mid", "elise");
  WriteRaw("€uro.mid", "euro");
  WriteRaw("bad\xff.mid", "bad");
  DosDir dos(dir_.string());
  ASSERT_TRUE(dos.WriteListing("*.mid", "MID.TXT", ListingLayout::kLong));
  File listing = dos.Open("MID.TXT", "rt");
  ASSERT_TRUE(listing.IsOpen());
  EXPECT_EQ(ParseLongListing(listing),
            (std::vector<ParsedEntry>{
                {"BAD~1", "bad?.mid"}, {"FRELIS~1", "F\x81r Elise.mid"}, {"URO~1", "?uro.mid"}}));
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"F\x81r Elise.mid", "elise"}, {"f\x81R ELISE.MID", "elise"}, {"FRELIS~1.MID", "elise"},
      {"?URO.MID", "euro"},          {"bad?.mid", "bad"},
  };
  for (const Case& c : cases) {
    File f = dos.Open(c.name, "rb");
    ASSERT_TRUE(f.IsOpen()) << c.name;
    EXPECT_EQ(ReadAll(f), c.content) << c.name;
    EXPECT_TRUE(dos.Exists(c.name)) << c.name;
    EXPECT_EQ(dos.Size(c.name), static_cast<long>(std::string(c.content).size())) << c.name;
  }
  // Only ASCII letters fold (0x9A is "Ü"), and a DOS name is CP437, never UTF-8 bytes.
  EXPECT_FALSE(dos.Exists("F\x9Ar Elise.mid"));
  EXPECT_FALSE(dos.Exists("Für Elise.mid"));
  // A pattern's '?' is one character as listed, not one byte of the host name.
  ASSERT_TRUE(dos.WriteListing("F?R*.MID", "MID.TXT", ListingLayout::kBare));
  EXPECT_EQ(ReadRaw("MID.TXT"), "F\x81r Elise.mid\r\n");

  EXPECT_TRUE(dos.Delete("F\x81R ELISE.MID"));
  EXPECT_TRUE(dos.Delete("?uro.mid"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"MID.TXT", "bad\xff.mid"}));
}

TEST_F(DosFsTest, NewFilesFromCp437NamesGetUtf8Names) {
  WriteRaw("Für Elise.mid", "midi");
  WriteRaw("F\x81r.mid", "raw");  // raw CP437 bytes, as another program may have left it
  WriteRaw("SONTRA.BIN", "events");
  DosDir dos(dir_.string());
  {
    File f = dos.Open("F\x81r Elise.SNT", "wb");
    ASSERT_TRUE(f.IsOpen());
    EXPECT_TRUE(f.Write("out"));
  }
  EXPECT_EQ(ReadRaw("Für Elise.SNT"), "out");
  EXPECT_TRUE(dos.Rename("SONTRA.BIN", "\x84rger.SNT"));
  EXPECT_EQ(ReadRaw("ärger.SNT"), "events");
  // The raw-named file is listed as "F?r.mid" and reached by that name only.
  EXPECT_TRUE(dos.Copy("F\x81r Elise.mid", "F\x81r.MID"));
  EXPECT_EQ(ReadRaw("Für.MID"), "midi");
  EXPECT_EQ(ReadRaw("F\x81r.mid"), "raw");
  File raw = dos.Open("F?r.mid", "rb");
  ASSERT_TRUE(raw.IsOpen());
  EXPECT_EQ(ReadAll(raw), "raw");
  // A change of case takes the new name in UTF-8 too.
  EXPECT_TRUE(dos.Rename("f\x81r.mid", "F\x81R.mId"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"F\x81r.mid", "FüR.mId", "Für Elise.SNT",
                                               "Für Elise.mid", "ärger.SNT"}));
}

TEST_F(DosFsTest, ResolvePrefersExactCp437FormThenFirstInNameOrder) {
  WriteRaw("Für.mid", "lower");
  WriteRaw("FüR.mid", "upper");
  // Both read "A?B.MID" case-insensitively; in name order the currency sign (C2 A4) comes
  // before the euro sign (E2 82 AC), whatever the case of the letters.
  WriteRaw("A€b.mid", "euro");
  WriteRaw("a¤B.mid", "currency");
  DosDir dos(dir_.string());
  // A name that is some file's CP437 form exactly reaches that file; one that matches only
  // without regard to case reaches the first match.
  EXPECT_EQ(dos.Resolve("F\x81r.mid"), Path("Für.mid"));
  EXPECT_EQ(dos.Resolve("F\x81R.mid"), Path("FüR.mid"));
  EXPECT_EQ(dos.Resolve("f\x81r.MID"), Path("FüR.mid"));
  EXPECT_EQ(dos.Resolve("A?B.MID"), Path("a¤B.mid"));
}

TEST_F(DosFsTest, ResolveNewNamesAndPaths) {
  WriteRaw("exists.mid", "x");
  fs::create_directory(dir_ / "Sub");
  WriteRaw("Sub/inner.mid", "y");
  DosDir dos(dir_.string());
  // A new file takes the name as given.
  EXPECT_EQ(dos.Resolve("New File.SNT"), Path("New File.SNT"));
  EXPECT_EQ(dos.Resolve("NOSUCH~1.MID"), Path("NOSUCH~1.MID"));
  // A directory is no match for a file name.
  EXPECT_EQ(dos.Resolve("SUB"), Path("SUB"));
  EXPECT_FALSE(dos.Exists("Sub"));
  // Paths are taken literally below the root, without case folding.
  EXPECT_EQ(dos.Resolve("Sub/inner.mid"), Path("Sub/inner.mid"));
  EXPECT_TRUE(dos.Exists("Sub/inner.mid"));
  EXPECT_FALSE(dos.Exists("sub/INNER.MID"));
  EXPECT_EQ(dos.Resolve("/abs"), dir_.string() + "//abs");
}

TEST_F(DosFsTest, WorksInItsRootNotTheCurrentDirectory) {
  WriteRaw("only_here.mid", "z");
  fs::path cwd = fs::current_path();
  ASSERT_NE(fs::weakly_canonical(cwd), fs::weakly_canonical(dir_));
  DosDir dos(dir_.string());
  EXPECT_TRUE(dos.Exists("ONLY_H~1.MID"));
  EXPECT_FALSE(fs::exists(cwd / "only_here.mid"));
  EXPECT_FALSE(DosDir((dir_ / "elsewhere").string()).Exists("only_here.mid"));
}

TEST_F(DosFsTest, DeleteResolves) {
  WriteRaw("Song Two.MID", "two");
  WriteRaw("keep.mid", "k");
  fs::create_directory(dir_ / "EMPTY");
  DosDir dos(dir_.string());
  EXPECT_TRUE(dos.Delete("SONGTW~1.MID"));
  EXPECT_FALSE(dos.Delete("SONGTW~1.MID"));
  EXPECT_TRUE(dos.Delete("KEEP.MID"));
  EXPECT_FALSE(dos.Delete("missing.mid"));
  EXPECT_FALSE(dos.Delete("EMPTY"));  // only files are deleted
  EXPECT_EQ(Names(), (std::vector<std::string>{"EMPTY"}));
}

TEST_F(DosFsTest, RenameResolvesAndReplaces) {
  WriteRaw("SONTRA.BIN", "output");
  WriteRaw("Song Two.snt", "old output");
  WriteRaw("averyveryverylongname.mid", "long");
  DosDir dos(dir_.string());
  // The target is found case-insensitively and replaced.
  EXPECT_TRUE(dos.Rename("sontra.bin", "SONG TWO.SNT"));
  EXPECT_EQ(ReadRaw("Song Two.snt"), "output");
  // A source found by its alias; a new target keeps the name as given.
  EXPECT_TRUE(dos.Rename("AVERYV~1.MID", "LONG.MID"));
  EXPECT_EQ(ReadRaw("LONG.MID"), "long");
  // A target naming the source itself changes the case.
  EXPECT_TRUE(dos.Rename("long.mid", "Long.Mid"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Long.Mid", "Song Two.snt"}));
  EXPECT_FALSE(dos.Rename("missing.bin", "X.BIN"));
  EXPECT_FALSE(fs::exists(dir_ / "X.BIN"));
}

TEST_F(DosFsTest, CopyResolvesAndReplaces) {
  std::string bytes("MThd\0\0\0\x06\r\n\x1a\xff", 12);
  WriteRaw("averyveryverylongname.mid", bytes);
  WriteRaw("short.mid", "an older, longer file that must be replaced entirely");
  DosDir dos(dir_.string());
  EXPECT_TRUE(dos.Copy("AVERYV~1.MID", "SHORT.MID"));
  EXPECT_EQ(ReadRaw("short.mid"), bytes);
  EXPECT_TRUE(dos.Copy("averyveryverylongname.MID", "NEWCOPY.MID"));
  EXPECT_EQ(ReadRaw("NEWCOPY.MID"), bytes);
  // Onto itself: nothing is lost.
  EXPECT_TRUE(dos.Copy("AVERYV~1.MID", "averyveryverylongname.mid"));
  EXPECT_EQ(ReadRaw("averyveryverylongname.mid"), bytes);
  EXPECT_FALSE(dos.Copy("missing.mid", "OTHER.MID"));
  EXPECT_FALSE(fs::exists(dir_ / "OTHER.MID"));
  EXPECT_EQ(dos.Size("newcopy.mid"), 12);
}

TEST_F(DosFsTest, MissingFile) {
  DosDir dos(dir_.string());
  File f = dos.Open("NOFILE.MID", "rb");
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(dos.Exists("NOFILE.MID"));
  EXPECT_EQ(dos.Size("NOFILE.MID"), -1);
  EXPECT_FALSE(dos.Open("NOFILE.MID", "rt").IsOpen());
  fs::create_directory(dir_ / "DIR.MID");
  EXPECT_EQ(dos.Size("DIR.MID"), -1);
  EXPECT_FALSE(dos.Open("X.MID", "bogus").IsOpen());
}

TEST_F(DosFsTest, ResolveCopesWithManyFiles) {
  // A few thousand names sharing one alias prefix: resolving the last alias works and the
  // numbering follows name order.
  for (int i = 0; i < 3000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "longprefix %04d.mid", i);
    WriteRaw(name, std::to_string(i));
  }
  DosDir dos(dir_.string());
  File f = dos.Open("LONGPR~1.MID", "rb");
  ASSERT_TRUE(f.IsOpen());
  EXPECT_EQ(ReadAll(f), "0");
  File g = dos.Open("LONGP~99.MID", "rb");
  ASSERT_TRUE(g.IsOpen());
  EXPECT_EQ(ReadAll(g), "98");
  File h = dos.Open("LON~3000.MID", "rb");
  ASSERT_TRUE(h.IsOpen());
  EXPECT_EQ(ReadAll(h), "2999");
}

}  // namespace
}  // namespace platform
