#include "platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "failing_allocations.h"
#include "fake_platform.h"

namespace rawsort {
namespace {

std::vector<std::string> Listed(const NameList& names) {
  std::vector<std::string> listed;
  names.ForEach([&](std::string_view name) {
    listed.emplace_back(name);
    return true;
  });
  return listed;
}

TEST(EndsWithCaseBlind, ComparesOnlyAsciiLettersWithoutCase) {
  const struct {
    std::string name;
    std::string extension;
    bool listed;
  } cases[] = {
      {"a.raw", ".raw", true},    {"A.RAW", ".raw", true},     {"a.RaW", ".raw", true},
      {".raw", ".raw", true},     {"raw", ".raw", false},      {"a.rawx", ".raw", false},
      {"a.ra", ".raw", false},    {"", ".raw", false},         {"a_raw", ".raw", false},
      {"a.r\xc1w", ".raw", false}, {"x.raw.txt", ".raw", false},
      // Bytes that differ from a letter in the case bit alone are no
      // letters: "@" and "`" are not "A" and "a", "[" not "{".
      {"x@", "`", false},         {"x`", "@", false},          {"x[", "{", false},
      {"x{", "[", false},         {"x@", "@", true},
      // Longer and shorter extensions than four bytes, and none at all.
      {"NAME.AIFF", ".aiff", true}, {"NAME.AIFX", ".aiff", false}, {"a.R", ".r", true},
      {"a.Rz", ".r", false},      {"anything", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsWithCaseBlind(c.name, c.extension), c.listed) << c.name << " " << c.extension;
  }
}

TEST(ToCapital, ChangesOnlyTheSmallLettersAToZ) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const char expected = byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : c;
    EXPECT_EQ(ToCapital(c), expected) << byte;
  }
}

TEST(CopyCapitals, GivesWhatToCapitalGivesForEveryByteAndLength) {
  // Every byte at every place of every length up to a few words, so that
  // each of the copy's paths, and the overlap of its last load, meets
  // every byte.
  for (std::size_t size = 0; size <= 40; ++size) {
    for (std::size_t place = 0; place < std::max<std::size_t>(size, 1); ++place) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string from(size, 'q');
        for (std::size_t i = 0; i < size; ++i) from[i] = static_cast<char>((byte + 37 * i) % 256);
        if (size > 0) from[place] = static_cast<char>(byte);
        std::string expected = from;
        for (char& c : expected) c = ToCapital(c);
        std::string to(size + 2, '#');
        CopyCapitals(from.data(), size, to.data() + 1);
        ASSERT_EQ(to, "#" + expected + "#") << size << " " << place << " " << byte;
      }
    }
  }
}

TEST(FindInShort, FindsTheFirstByteAsAPlainSearchDoes) {
  // The byte looked for at every place of every length up to a few words,
  // alone and with a second one after it, and bytes beside it that differ
  // from it in one bit or stand for it in another lane of a word (0x00,
  // 0x80, 0xFF), so that the whole-word test and its overlapping last load
  // meet every case.
  for (const char wanted : {'\r', '"', ' ', '\0', '\x80', '\xff'}) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t place = 0; place <= size; ++place) {
        for (const bool second : {false, true}) {
          std::string bytes(size, '\0');
          for (std::size_t i = 0; i < size; ++i) {
            const char others[] = {static_cast<char>(wanted ^ 1), static_cast<char>(wanted ^ 0x80),
                                   static_cast<char>(wanted + 1), '\0', '\x80', '\xff'};
            bytes[i] = others[i % 6] == wanted ? static_cast<char>(wanted ^ 2) : others[i % 6];
          }
          if (place < size) bytes[place] = wanted;
          if (second && size > 0) bytes[size - 1] = wanted;
          const std::size_t expected = std::min(std::string_view(bytes).find(wanted), size);
          ASSERT_EQ(FindInShort(bytes.data(), size, wanted), expected)
              << static_cast<int>(wanted) << " " << size << " " << place << " " << second;
        }
      }
    }
  }
}

TEST(NameList, GivesEveryNameBackInOrderAndStopsWhenAsked) {
  NameList names;
  EXPECT_TRUE(names.empty());
  const std::vector<std::string> added = {"a.raw", "", "B.RAW", std::string(300, 'x'), "c"};
  for (const std::string& name : added) EXPECT_TRUE(names.Add(name));
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(Listed(names), added);
  std::vector<std::string> visited;
  names.ForEach([&](std::string_view name) {
    visited.emplace_back(name);
    // Each name is followed by a NUL byte, for the system calls.
    EXPECT_EQ(name.data()[name.size()], '\0');
    return visited.size() < 2;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a.raw", ""}));
}

TEST(NameList, ANameWithoutMemoryLeavesTheListAsItWas) {
  // The list holds names, and the next name is longer than its first
  // buffer, so that it needs a larger one.
  NameList names;
  std::vector<std::string> added;
  for (int i = 0; i < 1000; ++i) {
    added.push_back("name" + std::to_string(i) + ".raw");
    ASSERT_TRUE(names.Add(added.back()));
  }
  const std::string longer(1 << 20, 'L');
  {
    const FailingAllocations no_memory(1, std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(names.Add(longer));
  }
  EXPECT_EQ(Listed(names), added);
  EXPECT_TRUE(names.Add("after.raw"));
  added.push_back("after.raw");
  EXPECT_EQ(Listed(names), added);
}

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

}  // namespace
}  // namespace rawsort
