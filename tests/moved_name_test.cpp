#include "moved_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "sound_script.h"

namespace rawsort {
namespace {

TEST(NewName, IsTheFourDigitNumberThenTheOldNameOrRawAlone) {
  const struct {
    int id;
    std::string entry;
    bool number_only;
    std::string new_name;
  } cases[] = {
      {1, "A.RAW", false, "0001 - A.RAW"},       {7, "STEP.RAW", false, "0007 - STEP.RAW"},
      {45, "X.RAW", true, "0045.RAW"},           {123, ".RAW", false, "0123 - .RAW"},
      {1000, "\xe9 \x01.RAW", false, "1000 - \xe9 \x01.RAW"}, {8007, "Z.RAW", true, "8007.RAW"},
  };
  std::string new_name = "left from the entry before, longer than any of these";
  for (const auto& c : cases) {
    BuildNewName(c.entry, c.id, c.number_only, new_name);
    EXPECT_EQ(new_name, c.new_name) << c.id;
  }
}

// The old names the forms are tried with: of any bytes but a NUL, ".RAW"
// alone, names that hold the forms' own parts.
constexpr std::string_view kOldNames[] = {
    "A.RAW", ".RAW", "0012.RAW", "0012 - B.RAW", " - .RAW", "\xe9\x81 \x01.RAW", "X.RAW.RAW",
};

TEST(MovedName, ReadsBackWhatTheBuildGivesForEveryIdAndBothForms) {
  std::string built, other;
  for (int id = 1; id <= MaxMatchedId; ++id) {
    for (const std::string_view old_name : kOldNames) {
      BuildNewName(old_name, id, false, built);
      ASSERT_EQ(ReadMovedName(built), (MovedName{id, old_name})) << built;
      ASSERT_EQ(OldNameIn(built), old_name) << built;
      BuildNewName(old_name, id, true, built);
      ASSERT_EQ(ReadMovedName(built), (MovedName{id, std::nullopt})) << built;
      ASSERT_EQ(OldNameIn(built), "") << built;
      // Each form turns into the other, and back.
      ASSERT_TRUE(OtherForm(built, old_name, other)) << built;
      ASSERT_EQ(ReadMovedName(other), (MovedName{id, old_name})) << other;
      ASSERT_TRUE(OtherForm(other, old_name, other)) << id << " " << old_name;
      ASSERT_EQ(other, built);
    }
  }
}

TEST(MovedName, NothingElseIsReadAsAMovedName) {
  const std::string_view names[] = {
      "0000.RAW", "8008.RAW", "9999 - A.RAW", "012.RAW", "00a2.RAW", "0012.raw", "0012 - A.raw",
      "0012-A.RAW", "0012 -A.RAW", "0012", "", "ABC.RAW", "+012.RAW", " 012.RAW", "0012.RAWX",
  };
  for (const std::string_view name : names) {
    EXPECT_EQ(ReadMovedName(name), std::nullopt) << name;
    EXPECT_EQ(OldNameIn(name), "") << name;
  }
}

TEST(MovedName, OnlyAPairOfOneOldNameHasAnOtherForm) {
  std::string other;
  const struct {
    std::string_view raw_name, old_name;
  } pairs[] = {
      // Another old name than the one in the name.
      {"0012 - A.RAW", "B.RAW"},
      // An old name that no moved entry has: not ending in ".RAW".
      {"0012.RAW", "A.raw"},
      {"0012 - A.raw", "A.raw"},
      // A name of neither form.
      {"12.RAW", "A.RAW"},
      {"9000.RAW", "A.RAW"},
      {"A.RAW", "A.RAW"},
  };
  for (const auto& pair : pairs) {
    EXPECT_FALSE(OtherForm(pair.raw_name, pair.old_name, other))
        << pair.raw_name << " / " << pair.old_name;
  }
}

}  // namespace
}  // namespace rawsort
