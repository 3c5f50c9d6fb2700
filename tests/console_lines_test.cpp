#include "console_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"

namespace rawsort {
namespace {

TEST(ConsoleLines, HandEachLineToWriteInOnePieceWithCrLf) {
  const struct {
    std::vector<std::string> texts;
    bool names;  // written as names, not as lines of the tool's own
    bool terminal;
    std::vector<std::string> writes;
  } cases[] = {
      {{"ok"}, false, false, {"ok\r\n"}},
      {{""}, false, false, {"\r\n"}},
      // A line of the tool's own is written as it is, even on a terminal.
      {{"a\rb\x1b"}, false, true, {"a\rb\x1b\r\n"}},
      // A longer line, then shorter ones: no byte of an earlier line shows.
      {{"press Enter to exit", "ok", ""},
       false,
       false,
       {"press Enter to exit\r\n", "ok\r\n", "\r\n"}},
      {{"LONGER NAME\r.RAW", "A\r.RAW", "B.RAW"}, true, false,
       {"LONGER NAME?.RAW\r\n", "A?.RAW\r\n", "B.RAW\r\n"}},
      {{"\r\r", "x\r"}, true, false, {"??\r\n", "x?\r\n"}},
      {{"\x1b[2J\x7f" "ESC.RAW", "E.RAW"}, true, true, {"?[2J?ESC.RAW\r\n", "E.RAW\r\n"}},
      {{"NAME\x1b.RAW"}, true, false, {"NAME\x1b.RAW\r\n"}},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.terminal = c.terminal;
    ConsoleLines console(platform);
    for (const std::string& text : c.texts) {
      if (c.names) {
        console.WriteNameLine(text);
      } else {
        console.WriteLine(text);
      }
    }
    std::vector<std::string> expected;
    for (const std::string& write : c.writes) expected.push_back("write " + write);
    EXPECT_EQ(platform.Calls("write"), expected) << c.texts.front();
    // Whether the output is a terminal is asked once, and only for names.
    EXPECT_EQ(platform.Calls("is terminal").size(), c.names ? 1u : 0u) << c.texts.front();
  }
}

TEST(ConsoleLines, ShowsCarriageReturnsAndOnATerminalEveryControlAsQuestionMarks) {
#ifdef _WIN32
  // The Windows console is given letters of the ANSI code page, in which
  // bytes 0x80 to 0x9F are letters.
  constexpr bool kC1Controls = false;
#else
  constexpr bool kC1Controls = true;
#endif
  // "Ā", "ś", the euro sign and a G clef, in UTF-8.
  const std::string kLetters = "\xc4\x80 \xc5\x9b \xe2\x82\xac \xf0\x9d\x84\x9e";
  const struct {
    std::string name;  // without ".RAW"
    std::string on_terminal, elsewhere;
    bool only_c1 = false;  // differs on a terminal by the C1 controls alone
  } cases[] = {
      {"\x1b]0;x\x07\x7f\r\n\x01" "A\xe9~", "?]0;x?????A\xe9~",
       "\x1b]0;x\x07\x7f?\n\x01" "A\xe9~"},
      // A carriage return could end the record's line early.
      {"FAKE\r\nok\r\nZ", "FAKE??ok??Z", "FAKE?\nok?\nZ"},
      {"\r", "?", "?"},
      {"A B\x1f", "A B?", "A B\x1f"},
      // The 8-bit CSI, alone and in its UTF-8 form.
      {"X\x9b" "2J", "X?2J", "X\x9b" "2J", true},
      {"X\xc2\x9b" "2J", "X?2J", "X\xc2\x9b" "2J", true},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "??\xc2\xa0", "\xc2\x80\xc2\x9f\xc2\xa0", true},
      {"\x80\x9f\xa0\xff\xe9", "??\xa0\xff\xe9", "\x80\x9f\xa0\xff\xe9", true},
      // Letters whose later bytes lie in 0x80 to 0x9F stay whole.
      {kLetters, kLetters, kLetters},
      // Not UTF-8: cut short, overlong, a surrogate, past U+10FFFF.
      {"\xe2\x9bX\xe2\x82", "\xe2?X\xe2?", "\xe2\x9bX\xe2\x82", true},
      {"\xc0\x9b\xc1\x80\xe0\x80\x9b", "\xc0?\xc1?\xe0??", "\xc0\x9b\xc1\x80\xe0\x80\x9b", true},
      {"\xed\xa0\x80\xf4\x90\x80\x80", "\xed\xa0?\xf4???", "\xed\xa0\x80\xf4\x90\x80\x80",
       true},
  };
  for (const auto& c : cases) {
    for (const bool terminal : {false, true}) {
      FakePlatform platform;
      platform.terminal = terminal;
      ConsoleLines console(platform);
      EXPECT_TRUE(console.WriteNameLine(c.name + ".RAW"));
      EXPECT_TRUE(console.WriteNameLine("STEP.RAW"));
      const std::string shown =
          !terminal ? c.elsewhere : c.only_c1 && !kC1Controls ? c.elsewhere : c.on_terminal;
      EXPECT_EQ(platform.output, shown + ".RAW\r\nSTEP.RAW\r\n") << c.on_terminal;
      EXPECT_EQ(platform.Calls("is terminal").size(), 1u);
    }
  }
}

}  // namespace
}  // namespace rawsort
