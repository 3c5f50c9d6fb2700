#include "raw_renamer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fake_platform.h"

namespace rawsort {
namespace {

// The lookup written the plain way: the first ID from 1 up whose name
// joined with ".RAW" equals the entry's name.
std::optional<int> ScanForSoundId(std::string_view entry_name, const SoundNameTable& table) {
  for (int id = 1; id <= MaxMatchedId; ++id) {
    if (std::string(table.Name(id)) + ".RAW" == entry_name) return id;
  }
  return std::nullopt;
}

TEST(FormatSoundNumber, PadsToFourDigits) {
  const std::pair<int, std::string> cases[] = {
      {1, "0001"}, {7, "0007"}, {45, "0045"}, {123, "0123"}, {1000, "1000"}, {8007, "8007"}};
  for (const auto& [id, number] : cases) EXPECT_EQ(FormatSoundNumber(id), number) << id;
}

TEST(SoundIdIndex, GivesWhatTheStraightScanGivesOnRandomTables) {
  std::mt19937 random(20261216);
  // Few, short names, so that tables hold many repeats and empty slots.
  const std::vector<std::string> pool = {"A",     "B",   "AB",     "A.RAW", ".RAW", "X Y",
                                         "\xe9",  "a",   "RAW",    "AB.RAW", "Q",   "Z9", "",
                                         // as the reader keeps a name too long to match
                                         std::string(MaxEntryNameLength + 1, 'L')};
  for (int round = 0; round < 60; ++round) {
    SoundNameTable table;
    // The first rounds fill almost nothing, so that whole pages of the
    // table are never written.
    const int fill_percent = round < 10 ? round / 4 : static_cast<int>(random() % 101);
    for (int id = 1; id <= MaxSoundId; ++id) {
      if (static_cast<int>(random() % 100) < fill_percent) {
        // Fill the table sparsely in low IDs now and then, so that names
        // held only above MaxMatchedId occur too.
        if (round % 4 == 0 && id <= MaxMatchedId && random() % 8 != 0) continue;
        table.SetName(id, pool[random() % pool.size()]);
      }
    }
    const SoundIdIndex index(table);
    for (const std::string& name : pool) {
      for (const std::string& entry :
           {name + ".RAW", name + ".raw", name, "." + name + ".RAW", name + ".RAW.RAW"}) {
        EXPECT_EQ(FindSoundId(entry, index), ScanForSoundId(entry, table))
            << "round " << round << ", entry '" << entry << "'";
      }
    }
    EXPECT_EQ(FindSoundId(".RAW", index), ScanForSoundId(".RAW", table)) << "round " << round;
    EXPECT_EQ(FindSoundId("", index), std::nullopt);
  }
}

TEST(SoundIdIndex, FindsASingleNameInAnySlot) {
  // One name in an otherwise empty table, at every ID in turn: whatever
  // the index skips over as empty, it must not skip that slot.
  for (int id = 1; id <= MaxSoundId; ++id) {
    SoundNameTable table;
    table.SetName(id, "X");
    const SoundIdIndex index(table);
    EXPECT_EQ(FindSoundId("X.RAW", index), id <= MaxMatchedId ? std::optional<int>(id) : std::nullopt)
        << "name in slot " << id;
    EXPECT_EQ(FindSoundId(".RAW", index), id == 1 ? 2 : 1) << "name in slot " << id;
  }
}

TEST(SoundIdIndex, MatchesDotRawToTheLowestEmptySlotOnly) {
  SoundNameTable table;
  const std::string name = "X";
  for (int id = 1; id <= MaxMatchedId; ++id) table.SetName(id, name);
  EXPECT_EQ(FindSoundId(".RAW", SoundIdIndex(table)), std::nullopt);
  table.SetName(MaxMatchedId, "");
  EXPECT_EQ(FindSoundId(".RAW", SoundIdIndex(table)), MaxMatchedId);
  table.SetName(4000, "");
  table.SetName(5000, "");
  EXPECT_EQ(FindSoundId(".RAW", SoundIdIndex(table)), 4000);
  EXPECT_EQ(FindSoundId("X.RAW", SoundIdIndex(table)), 1);
}

struct RenameCase {
  std::vector<std::string> entries;
  std::vector<std::string> expected_moves;
  std::string expected_output;
};

class RenameRawFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.SetName(12, "ABC");
    table_.SetName(40, "ABC");
    table_.SetName(7, "STEP");
    table_.SetName(9000, "HIGH");
    table_.SetName(45, "");
  }

  SoundNameTable table_;
  FakePlatform platform_;
};

TEST_F(RenameRawFilesTest, PrintsEveryListedEntryAndOkAfterEachMove) {
  platform_.entries = {"ABC.RAW", "notes.txt", "abc.raw", "Abc.RAW", "ABC.raw", "HIGH.RAW",
                       "STEP.RAW", "RAW", "STEP.RAWX"};
  RenameRawFiles(table_, RunOptions{"/work", false}, platform_);
  EXPECT_EQ(platform_.output,
            "ABC.RAW\r\nok\r\nabc.raw\r\nAbc.RAW\r\nABC.raw\r\nHIGH.RAW\r\nSTEP.RAW\r\nok\r\n");
  EXPECT_EQ(platform_.Calls("move"),
            (std::vector<std::string>{"move ABC.RAW -> /work/RAW/0012 - ABC.RAW",
                                      "move STEP.RAW -> /work/RAW/0007 - STEP.RAW"}));
  // "RAW" is made first, and the listing is taken whole before any move.
  EXPECT_EQ(platform_.calls.at(0), "mkdir RAW");
  EXPECT_EQ(platform_.calls.at(1), "list .raw");
}

TEST_F(RenameRawFilesTest, NumberOnlyNamesAndSeparators) {
  platform_.entries = {"ABC.RAW", ".RAW"};
  platform_.separator = '\\';
  platform_.current_directory = "C:\\sounds";
  RenameRawFiles(table_, RunOptions{"C:\\sounds", true}, platform_);
  EXPECT_EQ(platform_.Calls("move"),
            (std::vector<std::string>{"move ABC.RAW -> C:\\sounds\\RAW\\0012.RAW",
                                      "move .RAW -> C:\\sounds\\RAW\\0001.RAW"}));
  EXPECT_EQ(platform_.output, "ABC.RAW\r\nok\r\n.RAW\r\nok\r\n");
}

TEST_F(RenameRawFilesTest, ARootDirectoryGetsNoSecondSeparator) {
  platform_.entries = {"ABC.RAW"};
  RenameRawFiles(table_, RunOptions{"/", false}, platform_);
  EXPECT_EQ(platform_.Calls("move"),
            (std::vector<std::string>{"move ABC.RAW -> /RAW/0012 - ABC.RAW"}));
}

TEST_F(RenameRawFilesTest, FailuresAreSilentAndTheStageGoesOn) {
  platform_.entries = {"ABC.RAW", "STEP.RAW", ".RAW"};
  platform_.existing = {"/work/RAW/0012 - ABC.RAW"};
  platform_.failing_moves = {"STEP.RAW"};
  platform_.fail_create_directory = true;
  platform_.fail_listing = true;
  RenameRawFiles(table_, RunOptions{"/work", false}, platform_);
  EXPECT_EQ(platform_.output, "ABC.RAW\r\nSTEP.RAW\r\n.RAW\r\nok\r\n");
  EXPECT_EQ(platform_.Calls("move").size(), 3u);
}

TEST_F(RenameRawFilesTest, WithoutAStartDirectoryNothingIsMoved) {
  platform_.entries = {"ABC.RAW"};
  RenameRawFiles(table_, RunOptions{"", false}, platform_);
  EXPECT_EQ(platform_.output, "ABC.RAW\r\n");
  EXPECT_TRUE(platform_.Calls("move").empty());
}

TEST_F(RenameRawFilesTest, AnEmptyListingPrintsNothing) {
  platform_.entries = {"Sounds.rfs", "RAW"};
  RenameRawFiles(table_, RunOptions{"/work", false}, platform_);
  EXPECT_EQ(platform_.output, "");
  EXPECT_TRUE(platform_.Calls("move").empty());
}

TEST(EndsWithCaseBlind, ComparesOnlyAsciiLettersWithoutCase) {
  const struct {
    std::string name;
    bool listed;
  } cases[] = {
      {"a.raw", true},   {"A.RAW", true},   {"a.RaW", true},   {".raw", true},
      {"raw", false},    {"a.rawx", false}, {"a.ra", false},   {"", false},
      {"a_raw", false},  {"a.r\xc1w", false}, {"x.raw.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsWithCaseBlind(c.name, ".raw"), c.listed) << c.name;
}

}  // namespace
}  // namespace rawsort
