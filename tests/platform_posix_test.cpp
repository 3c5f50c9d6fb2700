// The POSIX platform against a real file system, in a fresh temporary
// folder for each test.
#include "platform_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace rawsort {
namespace {

namespace fs = std::filesystem;

// Creates a temporary folder and makes it the working directory; goes
// back and removes it at the end, whether the test passed or not.
class ScopedTempDir {
 public:
  ScopedTempDir() : previous_(fs::current_path()) {
    std::string pattern = (fs::temp_directory_path() / "rawsort-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    fs::current_path(path_);
  }
  ~ScopedTempDir() {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path previous_;
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every test of the move runs twice: with RENAME_NOREPLACE, and with the
// fallback for file systems that reject it.
class MoveNoReplaceTest : public ::testing::TestWithParam<bool> {
 protected:
  MoveNoReplaceTest() : platform_(GetParam()) { fs::create_directory("RAW"); }
  std::string Target(const std::string& name) const { return (dir_.path() / "RAW" / name).string(); }

  ScopedTempDir dir_;
  PosixPlatform platform_;
};

TEST_P(MoveNoReplaceTest, MovesFilesDirectoriesAndLinksAsThemselves) {
  WriteFile("A.RAW", "file bytes");
  fs::create_directory("D.RAW");
  WriteFile("D.RAW/inner", "inner bytes");
  fs::create_symlink("elsewhere", "L.RAW");

  EXPECT_TRUE(platform_.MoveNoReplace("A.RAW", Target("0001 - A.RAW")));
  EXPECT_TRUE(platform_.MoveNoReplace("D.RAW", Target("0002 - D.RAW")));
  EXPECT_TRUE(platform_.MoveNoReplace("L.RAW", Target("0003 - L.RAW")));

  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "file bytes");
  EXPECT_EQ(ReadFile("RAW/0002 - D.RAW/inner"), "inner bytes");
  EXPECT_TRUE(fs::is_symlink("RAW/0003 - L.RAW"));
  EXPECT_EQ(fs::read_symlink("RAW/0003 - L.RAW"), "elsewhere");
  for (const char* gone : {"A.RAW", "D.RAW", "L.RAW"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

TEST_P(MoveNoReplaceTest, NeverReplacesAnyKindOfExistingEntry) {
  fs::create_directory("RAW/empty dir");
  fs::create_directory("RAW/full dir");
  WriteFile("RAW/full dir/kept", "kept");
  WriteFile("RAW/file", "old file");
  fs::create_symlink("nowhere", "RAW/dangling link");

  WriteFile("A.RAW", "new file");
  fs::create_directory("D.RAW");
  for (const char* target : {"empty dir", "full dir", "file", "dangling link"}) {
    for (const char* source : {"A.RAW", "D.RAW"}) {
      EXPECT_FALSE(platform_.MoveNoReplace(source, Target(target))) << source << " onto " << target;
    }
  }
  EXPECT_EQ(ReadFile("A.RAW"), "new file");
  EXPECT_TRUE(fs::is_directory("D.RAW"));
  EXPECT_TRUE(fs::is_empty("RAW/empty dir"));
  EXPECT_EQ(ReadFile("RAW/full dir/kept"), "kept");
  EXPECT_EQ(ReadFile("RAW/file"), "old file");
  EXPECT_EQ(fs::read_symlink("RAW/dangling link"), "nowhere");
  // Nothing was left behind by a refused move.
  std::set<std::string> inside;
  for (const auto& entry : fs::directory_iterator("RAW")) inside.insert(entry.path().filename());
  EXPECT_EQ(inside, (std::set<std::string>{"empty dir", "full dir", "file", "dangling link"}));
}

TEST_P(MoveNoReplaceTest, FailsWhenTheTargetDirectoryIsMissing) {
  WriteFile("A.RAW", "bytes");
  fs::create_directory("D.RAW");
  EXPECT_FALSE(platform_.MoveNoReplace("A.RAW", (dir_.path() / "none" / "x").string()));
  EXPECT_FALSE(platform_.MoveNoReplace("D.RAW", (dir_.path() / "none" / "x").string()));
  EXPECT_FALSE(platform_.MoveNoReplace("missing.RAW", Target("x")));
  EXPECT_EQ(ReadFile("A.RAW"), "bytes");
  EXPECT_TRUE(fs::is_directory("D.RAW"));
  EXPECT_FALSE(fs::exists(dir_.path() / "none"));
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveNoReplaceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "NoReplaceFlag"; });

TEST(PosixPlatform, OpensOnlyRegularFilesAndNeverWaitsOnAFifo) {
  ScopedTempDir dir;
  PosixPlatform platform;
  EXPECT_EQ(platform.OpenForReading("Sounds.rfs"), nullptr);
  fs::create_directory("Sounds.rfs");
  EXPECT_EQ(platform.OpenForReading("Sounds.rfs"), nullptr);
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform.OpenForReading("fifo"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  WriteFile("script", std::string("a\0b", 3));
  const std::unique_ptr<InputFile> file = platform.OpenForReading("script");
  ASSERT_NE(file, nullptr);
  char buffer[16];
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("a\0b", 3));
  EXPECT_EQ(file->Read(buffer, sizeof buffer), 0);
}

TEST(PosixPlatform, ListsEntriesOfEveryKindEndingInRawWithoutRegardToCase) {
  ScopedTempDir dir;
  PosixPlatform platform;
  for (const char* name : {"a.raw", "B.RAW", "c.RaW", ".raw", "x.rawx", "raw", "y.wav", "\xe9.RAW"}) {
    WriteFile(name, "");
  }
  fs::create_directory("dir.RAW");
  fs::create_directory("RAW");
  fs::create_symlink("nowhere", "link.raw");
  ASSERT_EQ(mkfifo("pipe.Raw", 0600), 0);
  chmod("a.raw", 0);

  NameList names;
  EXPECT_TRUE(platform.ListEntries(".raw", names));
  std::multiset<std::string> listed;
  names.ForEach([&](std::string_view name) { listed.emplace(name); });
  EXPECT_EQ(listed, (std::multiset<std::string>{"a.raw", "B.RAW", "c.RaW", ".raw", "\xe9.RAW",
                                                "dir.RAW", "link.raw", "pipe.Raw"}));
}

TEST(PosixPlatform, CurrentDirectoryIsAbsolute) {
  ScopedTempDir dir;
  PosixPlatform platform;
  std::string path;
  ASSERT_TRUE(platform.CurrentDirectory(path));
  EXPECT_EQ(fs::canonical(path), fs::canonical(dir.path()));
  EXPECT_EQ(path.front(), '/');
}

}  // namespace
}  // namespace rawsort
