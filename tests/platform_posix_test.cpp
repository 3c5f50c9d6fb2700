// The POSIX platform against a real file system, in a fresh temporary
// folder for each test.
#include "platform_posix.h"

#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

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

// Fault injection: the calls a test makes fail, with the errno it sets, and
// how often each of them was made.
struct Faults {
  int renameat2_errno = 0;
  int write_errno = 0;
  long read_fails_after = -1;  // bytes of the script read before reads fail
  int readdir_fails_after = -1;
  int renameat2_calls = 0;
  int linkat_calls = 0;
  int mkdir_calls = 0;
};
Faults faults;

PosixCalls FaultyCalls() {
  faults = Faults();
  PosixCalls calls = SystemCalls();
  calls.renameat2 = [](int a, const char* b, int c, const char* d, unsigned e) {
    ++faults.renameat2_calls;
    if (faults.renameat2_errno != 0) {
      errno = faults.renameat2_errno;
      return -1;
    }
    return renameat2(a, b, c, d, e);
  };
  calls.linkat = [](int a, const char* b, int c, const char* d, int e) {
    ++faults.linkat_calls;
    return linkat(a, b, c, d, e);
  };
  calls.mkdir = [](const char* path, mode_t mode) {
    ++faults.mkdir_calls;
    return mkdir(path, mode);
  };
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (faults.write_errno != 0) {
      errno = faults.write_errno;
      return -1;
    }
    return write(fd, data, size);
  };
  calls.read = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (faults.read_fails_after >= 0) {
      if (faults.read_fails_after == 0) {
        errno = EIO;
        return -1;
      }
      size = std::min<size_t>(size, static_cast<size_t>(faults.read_fails_after));
      const ssize_t got = read(fd, buffer, size);
      if (got > 0) faults.read_fails_after -= got;
      return got;
    }
    return read(fd, buffer, size);
  };
  calls.readdir = [](DIR* directory) -> dirent* {
    if (faults.readdir_fails_after == 0) {
      errno = EIO;
      return nullptr;
    }
    if (faults.readdir_fails_after > 0) --faults.readdir_fails_after;
    return readdir(directory);
  };
  return calls;
}

// Every test of the move runs twice: with RENAME_NOREPLACE, and with the
// fallback for file systems that reject it (renameat2 failing with EINVAL).
class MoveNoReplaceTest : public ::testing::TestWithParam<bool> {
 protected:
  MoveNoReplaceTest() : platform_(FaultyCalls()) {
    if (GetParam()) faults.renameat2_errno = EINVAL;
    fs::create_directory("RAW");
  }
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

TEST(MoveFallback, IsTakenOnlyWhereTheFlagIsUnknown) {
  ScopedTempDir dir;
  PosixPlatform platform(FaultyCalls());
  fs::create_directory("RAW");
  const std::string target = (dir.path() / "RAW" / "0001 - A.RAW").string();
  const struct {
    int error;
    bool falls_back;
  } cases[] = {{EEXIST, false}, {EACCES, false}, {EXDEV, false}, {EBUSY, false},
               {ENOENT, false}, {EPERM, false},  {EINVAL, true},  {ENOSYS, true},
               {EOPNOTSUPP, true}};
  for (const auto& c : cases) {
    WriteFile("A.RAW", "bytes");
    faults.renameat2_errno = c.error;
    faults.linkat_calls = 0;
    const bool moved = platform.MoveNoReplace("A.RAW", target);
    EXPECT_EQ(moved, c.falls_back) << strerror(c.error);
    EXPECT_EQ(faults.linkat_calls, c.falls_back ? 1 : 0) << strerror(c.error);
    // Exactly one of the two names holds the bytes.
    EXPECT_EQ(fs::exists("A.RAW"), !c.falls_back) << strerror(c.error);
    EXPECT_EQ(fs::exists("RAW/0001 - A.RAW"), c.falls_back) << strerror(c.error);
    EXPECT_EQ(ReadFile(c.falls_back ? "RAW/0001 - A.RAW" : "A.RAW"), "bytes");
    fs::remove("RAW/0001 - A.RAW");
    fs::remove("A.RAW");
  }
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

TEST(PosixPlatform, AListingThatFailsPartWayKeepsTheNamesReadSoFar) {
  ScopedTempDir dir;
  PosixPlatform platform(FaultyCalls());
  for (int i = 0; i < 20; ++i) WriteFile(std::to_string(i) + ".RAW", "");
  faults.readdir_fails_after = 12;  // "." and ".." among them
  NameList names;
  EXPECT_FALSE(platform.ListEntries(".raw", names));
  EXPECT_GE(names.size(), 10u);
  EXPECT_LE(names.size(), 12u);
}

// A whole run on a real folder, with one of the system's calls failing.
class FaultyRunTest : public ::testing::Test {
 protected:
  FaultyRunTest() : platform_(FaultyCalls()) {
    for (int id = 1; id <= 100; ++id) {
      const std::string line = "data s as " + std::to_string(id) + ": \"s" + std::to_string(id) + "\"\r\n";
      if (id == 51) half_ = static_cast<long>(script_.size());
      script_ += line;
      WriteFile("S" + std::to_string(id) + ".RAW", "content " + std::to_string(id));
    }
    WriteFile("Sounds.rfs", script_);
  }

  // The IDs whose files were moved, each checked for its content; fails
  // the test if a file is missing or in both places.
  std::set<int> Moved() {
    std::set<int> moved;
    for (int id = 1; id <= 100; ++id) {
      const std::string old_name = "S" + std::to_string(id) + ".RAW";
      const fs::path new_name = fs::path("RAW") / ("0" + std::string(id < 10 ? "00" : id < 100 ? "0" : "") +
                                                   std::to_string(id) + " - " + old_name);
      const bool there = fs::exists(old_name), here = fs::exists(new_name);
      EXPECT_NE(there, here) << old_name;
      EXPECT_EQ(ReadFile(here ? new_name : fs::path(old_name)), "content " + std::to_string(id));
      if (here) moved.insert(id);
    }
    return moved;
  }

  ScopedTempDir dir_;
  PosixPlatform platform_;
  std::string script_;
  long half_ = 0;
};

std::set<int> Range(int first, int last) {
  std::set<int> ids;
  for (int id = first; id <= last; ++id) ids.insert(id);
  return ids;
}

TEST_F(FaultyRunTest, AReadErrorHalfwayKeepsTheLinesBeforeIt) {
  faults.read_fails_after = half_;
  EXPECT_EQ(RunTool(platform_, {}), 0);
  EXPECT_EQ(Moved(), Range(1, 50));
}

TEST_F(FaultyRunTest, AFailingStandardOutputChangesNothingElse) {
  for (int error : {EIO, ENOSPC, EPIPE, EBADF}) {
    faults.write_errno = error;
    EXPECT_EQ(RunTool(platform_, {}), 0);
  }
  EXPECT_EQ(Moved(), Range(1, 100));
}

TEST_F(FaultyRunTest, MovesFailingWithAnyErrorLeaveEverythingInPlace) {
  for (int error : {EEXIST, EACCES, EXDEV, EBUSY, ENOENT}) {
    faults.renameat2_errno = error;
    EXPECT_EQ(RunTool(platform_, {}), 0) << strerror(error);
    EXPECT_EQ(Moved(), std::set<int>()) << strerror(error);
  }
  EXPECT_EQ(faults.linkat_calls, 0);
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
