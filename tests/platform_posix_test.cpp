// The POSIX platform against a real file system, in a fresh temporary
// folder for each test.
#include "platform_posix.h"

#include "console_lines.h"
#include "moved_name.h"
#include "program.h"
#include "run.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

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
  int write_eagain_times = 0;   // writes that report EAGAIN before one goes through
  std::size_t write_at_most = 0;  // the most bytes one write takes; 0: all
  int open_directory_errno = 0;  // opening a directory as a handle fails
  int renameat_errno = 0;
  long read_fails_after = -1;  // bytes of the script read before reads fail
  int readdir_fails_after = -1;
  // Instead of a link, the new name gets a copy: a file system on which two
  // names of one file show different identities looks like this.
  bool link_makes_copy = false;
  bool linked = false;
  // Steps on the holding folder of a fallback move, after its link, that
  // fail once.
  int take_errno = 0;            // the rename of the old name into it
  int holding_look_errno = 0;    // a look at a name in it
  // The removal of a held name (a name of the tool's sounds, never the
  // file that tells how links show) from a holding folder fails once, in a
  // move or in the clearing at the start.
  int holding_remove_errno = 0;
  void (*before_link)() = nullptr;  // what another program does just before the first link
  void (*after_link)() = nullptr;   // and just after it
  // A file shown under another's identity, as a union file system that
  // passes inode numbers through shows two files of its branches: looks
  // at the inode `impostor` show `shown_dev` and `shown_ino` instead.
  ino_t impostor = 0;
  dev_t shown_dev = 0;
  ino_t shown_ino = 0;
  // Looks at the folder of all holding folders show another device, as a
  // file system mounted there does.
  bool holding_root_elsewhere = false;
  // And looks at the working folder, as where "RAW" is a mount of its own.
  bool working_elsewhere = false;
  // Looks at the inode `foreign` show another user as its owner.
  ino_t foreign = 0;
  // Looks that cannot tell all they were asked, as a file system that
  // leaves fields out answers: these bits are missing from the mask, and
  // their fields read 0, as the kernel leaves them.
  unsigned looks_lack = 0;
  // Looks at an entry named `failing_look` fail, as on a flaky share.
  const char* failing_look = nullptr;
  int failing_look_errno = 0;
  int link_errno = 0;  // the moves' links fail: a file system without hard links
  // What another program does just before a name is taken into a holding
  // folder, once (a take that `take_errno` fails is none).
  void (*before_take)() = nullptr;
  int writes_taking_nothing = 0;      // writes that take no byte, before one takes some
  long read_interrupted_after = -1;  // bytes of the script read before a signal cuts a read short
  int failing_open_errno = 0;  // the open of the script fails with it
  // Looks at the file systems show FUSE (statfs gives FUSE_SUPER_MAGIC),
  // and the mount table is read from the file `mount_table`, where given.
  bool on_fuse = false;
  const char* mount_table = nullptr;
  int mount_table_opens = 0;  // of /proc/self/mountinfo, faked or not
  int renameat2_calls = 0;
  int renameat2_rejected = 0;  // of which failed with EINVAL: the fallback's cue
  int linkat_calls = 0;
  int renameat_calls = 0;
  int mkdir_calls = 0;
};
Faults faults;

// The path the system gives a handle; empty where it gives none.
std::string HandlePath(int dir) {
  if (dir < 0) return {};
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  char target[4096];
  const ssize_t size = readlink(link, target, sizeof target);
  return size < 0 ? std::string() : std::string(target, static_cast<std::size_t>(size));
}

// Whether a call names an entry in a holding folder, which the moves reach
// through a handle of the folder: the path the system gives the handle
// tells.
bool InHoldingFolder(int dir, const char* path) {
  if (std::strstr(path, ".rawsort-moves/") != nullptr) return true;
  return HandlePath(dir).find("/.rawsort-moves/") != std::string::npos;
}

// Whether a handle is of the folder of all holding folders.
bool IsHoldingRoot(int dir) { return std::string_view(HandlePath(dir)).ends_with("/.rawsort-moves"); }

// The name that a move gives the entry `entry` of the sound `id` in RAW.
std::string NewName(std::string_view entry, int id, bool number_only = false) {
  std::string name;
  BuildNewName(entry, id, number_only, name);
  return name;
}

// Where the instance folder `instance` holds the name of a move whose pair
// of names `pair` (the one with the old name in it) holds both: the
// moves' own form.
std::string HeldPath(const std::string& instance, const std::string& pair) {
  return "RAW/.rawsort-moves/" + instance + "/" + pair;
}
// Where it holds the name `held` in a folder of the move to `to`, as the
// moves do where the pair's name would be too long, and as earlier
// versions did for every move: into RAW, `to` is the new name and `held`
// the old one; back out of it, the other way round.
std::string HeldPath(const std::string& instance, const std::string& to, std::string_view held) {
  return "RAW/.rawsort-moves/" + instance + "/" + to + "/" + std::string(held);
}

// Makes looks at the file `impostor` show the identity of the file `shown`.
void ShowAs(const fs::path& impostor, const fs::path& shown) {
  struct stat a, b;
  ASSERT_EQ(stat(impostor.c_str(), &a), 0);
  ASSERT_EQ(stat(shown.c_str(), &b), 0);
  faults.impostor = a.st_ino;
  faults.shown_dev = b.st_dev;
  faults.shown_ino = b.st_ino;
}

ino_t InodeOf(const fs::path& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

PosixCalls FaultyCalls() {
  faults = Faults();
  PosixCalls calls = SystemCalls();
  calls.renameat2 = [](int a, const char* b, int c, const char* d, unsigned e) {
    ++faults.renameat2_calls;
    const int result = faults.renameat2_errno != 0 ? (errno = faults.renameat2_errno, -1)
                                                   : renameat2(a, b, c, d, e);
    if (result != 0 && errno == EINVAL) ++faults.renameat2_rejected;
    return result;
  };
  calls.linkat = [](int a, const char* b, int c, const char* d, int e) {
    // The links of the moves are counted and raced; those the platform
    // makes in its own folder to find out how links show are not.
    const bool own = InHoldingFolder(a, b) && InHoldingFolder(c, d);
    if (!own) ++faults.linkat_calls;
    if (!own && faults.before_link) std::exchange(faults.before_link, nullptr)();
    int result;
    if (!own && faults.link_errno != 0) {
      errno = faults.link_errno;
      result = -1;
    } else if (faults.link_makes_copy) {
      const int to = openat(c, d, O_WRONLY | O_CREAT | O_EXCL, 0644);
      result = to < 0 ? -1 : 0;
      const int from = openat(a, b, O_RDONLY);
      if (from < 0) result = -1;
      if (to >= 0 && from >= 0) {
        char bytes[256];
        const ssize_t got = read(from, bytes, sizeof bytes);
        if (got < 0 || write(to, bytes, static_cast<size_t>(got)) != got) result = -1;
      }
      if (from >= 0) close(from);
      if (to >= 0) close(to);
    } else {
      result = linkat(a, b, c, d, e);
    }
    if (result == 0 && !own) faults.linked = true;
    if (result == 0 && !own && faults.after_link) std::exchange(faults.after_link, nullptr)();
    return result;
  };
  calls.fstatat = [](int dir, const char* path, struct stat* status, int flags) {
    if (faults.linked && InHoldingFolder(dir, path) && faults.holding_look_errno != 0) {
      errno = std::exchange(faults.holding_look_errno, 0);
      return -1;
    }
    if (faults.failing_look != nullptr && std::strcmp(path, faults.failing_look) == 0) {
      errno = faults.failing_look_errno;
      return -1;
    }
    if (fstatat(dir, path, status, flags) != 0) return -1;
    if (faults.foreign != 0 && status->st_ino == faults.foreign) status->st_uid = geteuid() + 1;
    if (faults.impostor != 0 && status->st_ino == faults.impostor) {
      status->st_dev = faults.shown_dev;
      status->st_ino = faults.shown_ino;
    }
    if (faults.holding_root_elsewhere && path[0] == '\0' && IsHoldingRoot(dir)) ++status->st_dev;
    if (faults.working_elsewhere && dir == AT_FDCWD && std::strcmp(path, ".") == 0) ++status->st_dev;
    return 0;
  };
  calls.statx = [](int dir, const char* path, int flags, unsigned mask, struct statx* status) {
    if (faults.linked && InHoldingFolder(dir, path) && faults.holding_look_errno != 0) {
      errno = std::exchange(faults.holding_look_errno, 0);
      return -1;
    }
    if (faults.failing_look != nullptr && std::strcmp(path, faults.failing_look) == 0) {
      errno = faults.failing_look_errno;
      return -1;
    }
    if (statx(dir, path, flags, mask, status) != 0) return -1;
    if (faults.impostor != 0 && status->stx_ino == faults.impostor) {
      status->stx_dev_major = major(faults.shown_dev);
      status->stx_dev_minor = minor(faults.shown_dev);
      status->stx_ino = faults.shown_ino;
    }
    status->stx_mask &= ~faults.looks_lack;
    if ((faults.looks_lack & STATX_TYPE) != 0) status->stx_mode &= ~S_IFMT;
    if ((faults.looks_lack & STATX_INO) != 0) status->stx_ino = 0;
    if ((faults.looks_lack & STATX_NLINK) != 0) status->stx_nlink = 0;
    if ((faults.looks_lack & STATX_SIZE) != 0) status->stx_size = 0;
    return 0;
  };
  calls.unlinkat = [](int dir, const char* path, int flags) {
    if (faults.holding_remove_errno != 0 && flags == 0 &&
        std::string_view(path).ends_with(".RAW") && InHoldingFolder(dir, path)) {
      errno = std::exchange(faults.holding_remove_errno, 0);
      return -1;
    }
    return unlinkat(dir, path, flags);
  };
  calls.renameat = [](int a, const char* b, int c, const char* d) {
    ++faults.renameat_calls;
    if (faults.renameat_errno != 0) {
      errno = faults.renameat_errno;
      return -1;
    }
    if (InHoldingFolder(c, d) && faults.take_errno != 0) {
      errno = std::exchange(faults.take_errno, 0);
      return -1;
    }
    if (faults.before_take && InHoldingFolder(c, d) && !InHoldingFolder(a, b)) {
      std::exchange(faults.before_take, nullptr)();
    }
    return renameat(a, b, c, d);
  };
  calls.open = [](const char* path, int flags) {
    if ((flags & O_DIRECTORY) != 0 && faults.open_directory_errno != 0) {
      errno = faults.open_directory_errno;
      return -1;
    }
    if (faults.failing_open_errno != 0 && std::strcmp(path, "Sounds.rfs") == 0) {
      errno = faults.failing_open_errno;
      return -1;
    }
    if (std::strcmp(path, "/proc/self/mountinfo") == 0) {
      ++faults.mount_table_opens;
      if (faults.mount_table != nullptr) path = faults.mount_table;
    }
    return open(path, flags);
  };
  calls.statfs = [](const char* path, struct statfs* status) {
    if (statfs(path, status) != 0) return -1;
    if (faults.on_fuse) status->f_type = 0x65735546;
    return 0;
  };
  calls.mkdir = [](const char* path, mode_t mode) {
    ++faults.mkdir_calls;
    return mkdir(path, mode);
  };
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (faults.writes_taking_nothing > 0) {
      --faults.writes_taking_nothing;
      return 0;
    }
    if (faults.write_eagain_times > 0) {
      --faults.write_eagain_times;
      errno = EAGAIN;
      return -1;
    }
    if (faults.write_errno != 0) {
      errno = faults.write_errno;
      return -1;
    }
    // A pipe or a full file system takes a line in parts.
    if (faults.write_at_most > 0) size = std::min(size, faults.write_at_most);
    return write(fd, data, size);
  };
  calls.read = [](int fd, void* buffer, size_t size) -> ssize_t {
    if (faults.read_interrupted_after == 0) {
      faults.read_interrupted_after = -1;
      errno = EINTR;
      return -1;
    }
    if (faults.read_interrupted_after > 0) {
      size = std::min<size_t>(size, static_cast<size_t>(faults.read_interrupted_after));
      const ssize_t got = read(fd, buffer, size);
      if (got > 0) faults.read_interrupted_after -= got;
      return got;
    }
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

// How many names the file at `path` has, asked afresh: FUSE file systems
// answer a plain look from a cache of about a second.
std::uintmax_t FreshLinkCount(const fs::path& path) {
  struct statx status;
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_NLINK, &status) != 0) return 0;
  return status.stx_nlink;
}

// The names in a directory.
std::set<std::string> Names(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Every test of the move runs twice: with RENAME_NOREPLACE, and with the
// fallback for file systems that reject it (renameat2 failing with EINVAL).
// On a file system that rejects the flag itself (a FUSE mount), both take
// the fallback.
class MoveTest : public ::testing::TestWithParam<bool> {
 protected:
  MoveTest() : platform_(FaultyCalls()) {
    if (GetParam()) faults.renameat2_errno = EINVAL;
    fs::create_directory("RAW");
    platform_.OpenTargetDirectory("RAW", kMovedForms);
  }
  // Whether the moves so far took the fallback: by the test's choice, or
  // because the file system under the test rejects the flag.
  bool FellBack() const { return faults.renameat2_rejected > 0; }

  ScopedTempDir dir_;
  PosixPlatform platform_;
};

TEST_P(MoveTest, MovesFilesDirectoriesAndLinksAsThemselves) {
  WriteFile("A.RAW", "file bytes");
  fs::create_directory("D.RAW");
  WriteFile("D.RAW/inner", "inner bytes");
  fs::create_symlink("elsewhere", "L.RAW");
  fs::create_directory_symlink("D.RAW", "M.RAW");

  EXPECT_TRUE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_TRUE(platform_.MoveIntoTarget("L.RAW", "0003 - L.RAW"));
  // A link to a directory is a link, not a directory: it is moved as one.
  EXPECT_TRUE(platform_.MoveIntoTarget("M.RAW", "0004 - M.RAW"));
  EXPECT_EQ(faults.linkat_calls, FellBack() ? 3 : 0);
  // A directory's link is refused by the system, and it moves by rename.
  EXPECT_TRUE(platform_.MoveIntoTarget("D.RAW", "0002 - D.RAW"));
  EXPECT_EQ(faults.linkat_calls, FellBack() ? 4 : 0);
  EXPECT_EQ(faults.renameat_calls, FellBack() ? 4 : 0);
  platform_.CloseTargetDirectory();

  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "file bytes");
  EXPECT_EQ(ReadFile("RAW/0002 - D.RAW/inner"), "inner bytes");
  EXPECT_EQ(fs::read_symlink("RAW/0003 - L.RAW"), "elsewhere");
  EXPECT_EQ(fs::read_symlink("RAW/0004 - M.RAW"), "D.RAW");
  for (const char* gone : {"A.RAW", "D.RAW", "L.RAW", "M.RAW"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

TEST_P(MoveTest, NeverReplacesAnyKindOfExistingEntry) {
  fs::create_directory("RAW/empty dir");
  fs::create_directory("RAW/full dir");
  WriteFile("RAW/full dir/kept", "kept");
  WriteFile("RAW/file", "old file");
  fs::create_symlink("nowhere", "RAW/dangling link");

  WriteFile("A.RAW", "new file");
  fs::create_directory("D.RAW");
  for (const char* target : {"empty dir", "full dir", "file", "dangling link"}) {
    for (const char* source : {"A.RAW", "D.RAW"}) {
      EXPECT_FALSE(platform_.MoveIntoTarget(source, target)) << source << " onto " << target;
    }
  }
  EXPECT_EQ(ReadFile("A.RAW"), "new file");
  EXPECT_TRUE(fs::is_directory("D.RAW"));
  EXPECT_TRUE(fs::is_empty("RAW/empty dir"));
  EXPECT_EQ(ReadFile("RAW/full dir/kept"), "kept");
  EXPECT_EQ(ReadFile("RAW/file"), "old file");
  EXPECT_EQ(fs::read_symlink("RAW/dangling link"), "nowhere");
  // Nothing was left behind by a refused move.
  platform_.CloseTargetDirectory();
  EXPECT_EQ(Names("RAW"), (std::set<std::string>{"empty dir", "full dir", "file", "dangling link"}));
}

TEST_P(MoveTest, FailsWhenTheEntryIsMissingOrTheTargetDirectoryIsGone) {
  WriteFile("A.RAW", "bytes");
  EXPECT_FALSE(platform_.MoveIntoTarget("missing.RAW", "x"));
  fs::remove_all("RAW");
  fs::create_directory("D.RAW");
  EXPECT_FALSE(platform_.MoveIntoTarget("A.RAW", "x"));
  EXPECT_FALSE(platform_.MoveIntoTarget("D.RAW", "y"));
  EXPECT_EQ(ReadFile("A.RAW"), "bytes");
  EXPECT_TRUE(fs::is_directory("D.RAW"));
}

// A run killed after the link of a fallback move leaves the file under
// both names; the next run, on any file system, removes the old one.
TEST_P(MoveTest, AMoveCutShortAfterItsLinkIsCompletedByTheNextRun) {
  WriteFile("A.RAW", "bytes");
  fs::create_hard_link("A.RAW", "RAW/0001 - A.RAW");
  // Equal bytes are not the same file: that one stays as it is.
  WriteFile("B.RAW", "bytes");
  WriteFile("RAW/0002 - B.RAW", "bytes");
  // Nor is a directory ever taken for one left halfway.
  fs::create_directory("D.RAW");
  fs::create_directory("RAW/0003 - D.RAW");

  EXPECT_TRUE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_FALSE(platform_.MoveIntoTarget("B.RAW", "0002 - B.RAW"));
  EXPECT_FALSE(platform_.MoveIntoTarget("D.RAW", "0003 - D.RAW"));
  platform_.CloseTargetDirectory();
  EXPECT_FALSE(fs::exists("A.RAW"));
  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "bytes");
  EXPECT_EQ(fs::hard_link_count("RAW/0001 - A.RAW"), 1u);
  EXPECT_EQ(ReadFile("B.RAW"), "bytes");
  EXPECT_TRUE(fs::is_directory("D.RAW"));
  EXPECT_EQ(Names("RAW"), (std::set<std::string>{"0001 - A.RAW", "0002 - B.RAW", "0003 - D.RAW"}));
}

// A look that cannot tell the inode (a file system that leaves it out)
// proves nothing: a link left by an earlier run is not taken for the
// file's own, and both names stay for a run on which looks tell.
TEST_P(MoveTest, ALookThatCannotTellTheInodeRemovesNoName) {
  WriteFile("A.RAW", "bytes");
  fs::create_hard_link("A.RAW", "RAW/0001 - A.RAW");
  faults.looks_lack = STATX_INO;
  EXPECT_FALSE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  platform_.CloseTargetDirectory();
  EXPECT_EQ(fs::hard_link_count("A.RAW"), 2u);
  EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"});
}

// The moves back out of RAW, as the undo makes them: the same guarantees,
// with the holding folders in RAW whichever way a file goes.
TEST_P(MoveTest, MovesBackOutOfTheTargetAsThemselvesAndNeverReplaces) {
  WriteFile("RAW/0001 - A.RAW", "file bytes");
  fs::create_directory("RAW/0002 - D.RAW");
  WriteFile("RAW/0002 - D.RAW/inner", "inner bytes");
  fs::create_symlink("elsewhere", "RAW/0003 - L.RAW");
  WriteFile("RAW/0004 - T.RAW", "moved bytes");
  WriteFile("T.RAW", "made at the old name since");
  fs::create_directory("E.RAW");
  WriteFile("RAW/0005 - E.RAW", "cannot replace a folder");

  EXPECT_TRUE(platform_.MoveOutOfTarget("0001 - A.RAW", "A.RAW"));
  EXPECT_TRUE(platform_.MoveOutOfTarget("0002 - D.RAW", "D.RAW"));
  EXPECT_TRUE(platform_.MoveOutOfTarget("0003 - L.RAW", "L.RAW"));
  EXPECT_FALSE(platform_.MoveOutOfTarget("0004 - T.RAW", "T.RAW"));
  EXPECT_FALSE(platform_.MoveOutOfTarget("0005 - E.RAW", "E.RAW"));
  EXPECT_FALSE(platform_.MoveOutOfTarget("0006 - missing.RAW", "missing.RAW"));
  platform_.CloseTargetDirectory();

  EXPECT_EQ(ReadFile("A.RAW"), "file bytes");
  EXPECT_EQ(fs::hard_link_count("A.RAW"), 1u);
  EXPECT_EQ(ReadFile("D.RAW/inner"), "inner bytes");
  EXPECT_EQ(fs::read_symlink("L.RAW"), "elsewhere");
  EXPECT_EQ(ReadFile("T.RAW"), "made at the old name since");
  EXPECT_EQ(ReadFile("RAW/0004 - T.RAW"), "moved bytes");
  EXPECT_TRUE(fs::is_empty("E.RAW"));
  EXPECT_EQ(ReadFile("RAW/0005 - E.RAW"), "cannot replace a folder");
  // Nothing of the moves' own is left, in RAW or in the folder.
  EXPECT_EQ(Names("RAW"), (std::set<std::string>{"0004 - T.RAW", "0005 - E.RAW"}));
  EXPECT_EQ(Names("."), (std::set<std::string>{"A.RAW", "D.RAW", "E.RAW", "L.RAW", "RAW",
                                               "T.RAW"}));
}

// A move back cut short after its link leaves the file under both names;
// the next run, either way, leaves it under one.
TEST_P(MoveTest, AMoveBackCutShortAfterItsLinkIsCompletedByTheNextRun) {
  WriteFile("RAW/0001 - A.RAW", "a");
  fs::create_hard_link("RAW/0001 - A.RAW", "A.RAW");
  WriteFile("RAW/0002 - B.RAW", "b");
  fs::create_hard_link("RAW/0002 - B.RAW", "B.RAW");
  EXPECT_TRUE(platform_.MoveOutOfTarget("0001 - A.RAW", "A.RAW"));
  EXPECT_TRUE(platform_.MoveIntoTarget("B.RAW", "0002 - B.RAW"));
  platform_.CloseTargetDirectory();
  EXPECT_EQ(ReadFile("A.RAW"), "a");
  EXPECT_EQ(fs::hard_link_count("A.RAW"), 1u);
  EXPECT_EQ(ReadFile("RAW/0002 - B.RAW"), "b");
  EXPECT_EQ(fs::hard_link_count("RAW/0002 - B.RAW"), 1u);
  EXPECT_EQ(Names("RAW"), std::set<std::string>{"0002 - B.RAW"});
}

TEST(MoveFallback, IsTakenOnlyWhereTheFlagIsUnknown) {
  ScopedTempDir dir;
  PosixPlatform platform(FaultyCalls());
  fs::create_directory("RAW");
  platform.OpenTargetDirectory("RAW", kMovedForms);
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
    const bool moved = platform.MoveIntoTarget("A.RAW", "0001 - A.RAW");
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

// The calls a move makes, counted over those of FaultyCalls.
int counted_calls = 0;
PosixCalls CountedCalls() {
  static PosixCalls base;
  base = FaultyCalls();
  PosixCalls calls = base;
  calls.openat = [](auto... a) { return ++counted_calls, base.openat(a...); };
  calls.opendirat = [](auto... a) { return ++counted_calls, base.opendirat(a...); };
  calls.create = [](auto... a) { return ++counted_calls, base.create(a...); };
  calls.close = [](auto... a) { return ++counted_calls, base.close(a...); };
  calls.fstatat = [](auto... a) { return ++counted_calls, base.fstatat(a...); };
  calls.statx = [](auto... a) { return ++counted_calls, base.statx(a...); };
  calls.renameat2 = [](auto... a) { return ++counted_calls, base.renameat2(a...); };
  calls.linkat = [](auto... a) { return ++counted_calls, base.linkat(a...); };
  calls.unlinkat = [](auto... a) { return ++counted_calls, base.unlinkat(a...); };
  calls.renameat = [](auto... a) { return ++counted_calls, base.renameat(a...); };
  calls.mkdirat = [](auto... a) { return ++counted_calls, base.mkdirat(a...); };
  return calls;
}

// Each call is a round trip to the file system's process on FUSE. Once
// the first move has made the instance's folder, a move costs the link,
// the take of the old name, the two looks that allow a removal, and the
// removal; a taken target, the refused link and one look at the old name,
// or, where the old name counts another name, a look at the target too.
TEST(MoveFallback, CostsFiveCallsAMoveAndTwoATakenTarget) {
  ScopedTempDir dir;
  fs::create_directory("RAW");
  for (const char* name : {"A.RAW", "B.RAW", "C.RAW", "D.RAW"}) WriteFile(name, name);
  fs::create_hard_link("D.RAW", "D.bak");
  WriteFile("RAW/0003 - C.RAW", "theirs");
  WriteFile("RAW/0004 - D.RAW", "theirs");
  PosixPlatform platform(CountedCalls());
  faults.renameat2_errno = EINVAL;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  const struct {
    const char* from;
    const char* to;
    bool moved;
    int calls;
  } cases[] = {
      {"B.RAW", "0002 - B.RAW", true, 5},
      {"C.RAW", "0003 - C.RAW", false, 2},
      {"D.RAW", "0004 - D.RAW", false, 3},
  };
  for (const auto& c : cases) {
    counted_calls = 0;
    EXPECT_EQ(platform.MoveIntoTarget(c.from, c.to), c.moved) << c.from;
    EXPECT_EQ(counted_calls, c.calls) << c.from;
  }
  platform.CloseTargetDirectory();
  EXPECT_EQ(ReadFile("RAW/0002 - B.RAW"), "B.RAW");
  EXPECT_EQ(ReadFile("C.RAW"), "C.RAW");
  EXPECT_EQ(ReadFile("RAW/0003 - C.RAW"), "theirs");
}

// A file system without hard links refuses every link: a file stays where
// it is, since a plain rename could replace what another program puts at
// its new name; a directory, never linked, still moves by its rename.
TEST(MoveFallback, WithoutHardLinksLeavesFilesWhereTheyAre) {
  ScopedTempDir dir;
  fs::create_directory("RAW");
  WriteFile("A.RAW", "bytes");
  fs::create_directory("D.RAW");
  PosixPlatform platform(FaultyCalls());
  faults.renameat2_errno = EINVAL;
  faults.link_errno = EPERM;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  EXPECT_FALSE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_TRUE(platform.MoveIntoTarget("D.RAW", "0002 - D.RAW"));
  platform.CloseTargetDirectory();
  EXPECT_EQ(ReadFile("A.RAW"), "bytes");
  EXPECT_EQ(Names("RAW"), std::set<std::string>{"0002 - D.RAW"});
}

// A move that meets its file under both names, left by a run cut short,
// and then finds the old name gone as it takes it: another instance
// completed it meanwhile. "ok" only while the new name still shows the
// file it looked at.
TEST(MoveFallback, AMoveCompletedMeanwhileIsOkOnlyForTheFileItLookedAt) {
  const struct {
    const char* what;
    void (*before_take)();
    bool ok;
  } cases[] = {
      {"completed by another instance", [] { fs::remove("A.RAW"); }, true},
      {"and its new name replaced since",
       [] {
         fs::remove("A.RAW");
         WriteFile("theirs.tmp", "theirs");
         fs::rename("theirs.tmp", "RAW/0001 - A.RAW");
       },
       false},
  };
  for (const bool fallback : {false, true}) {
    for (const auto& c : cases) {
      ScopedTempDir dir;
      fs::create_directory("RAW");
      WriteFile("A.RAW", "original");
      fs::create_hard_link("A.RAW", "RAW/0001 - A.RAW");
      PosixPlatform platform(FaultyCalls());
      if (fallback) faults.renameat2_errno = EINVAL;
      faults.before_take = c.before_take;
      platform.OpenTargetDirectory("RAW", kMovedForms);
      EXPECT_EQ(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"), c.ok) << c.what << fallback;
      platform.CloseTargetDirectory();
      EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), c.ok ? "original" : "theirs") << c.what;
      EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"}) << c.what;
    }
  }
}

// What another program may do to the entry while a fallback move is under
// way, and what each leaves: the fallback never removes a name it has not
// just seen naming the file it moved.
class FallbackRaceTest : public ::testing::Test {
 protected:
  FallbackRaceTest() : platform_(FaultyCalls()) {
    faults.renameat2_errno = EINVAL;
    fs::create_directory("RAW");
    platform_.OpenTargetDirectory("RAW", kMovedForms);
    WriteFile("A.RAW", "original");
  }
  // Another program puts a new file in the entry's place, as a rename over
  // it does.
  static void ReplaceTheEntry() {
    WriteFile("newcomer.tmp", "newcomer");
    fs::rename("newcomer.tmp", "A.RAW");
  }
  // And one of its own in place of the new name.
  static void ReplaceTheNewName() {
    WriteFile("RAW/theirs.tmp", "theirs");
    fs::rename("RAW/theirs.tmp", "RAW/0001 - A.RAW");
  }

  ScopedTempDir dir_;
  PosixPlatform platform_;
};

TEST_F(FallbackRaceTest, AnEntryReplacedAfterTheLinkIsPutBack) {
  faults.after_link = ReplaceTheEntry;
  // The newcomer is taken from the old name and put back there; the
  // original, whose old name the other program took, stays under the new
  // name. Which of the two was looked at cannot be told afterwards, so
  // there is no "ok".
  EXPECT_FALSE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "original");
  EXPECT_EQ(ReadFile("A.RAW"), "newcomer");
  EXPECT_EQ(fs::hard_link_count("A.RAW"), 1u);
  platform_.CloseTargetDirectory();
  EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"});
}

TEST_F(FallbackRaceTest, WhatStandsAtTheOldNameAtTheLinkIsWhatMoves) {
  // Replaced just before the link, the newcomer is the entry, as it would
  // be for a plain rename. A file that grows while it moves is the same
  // file. A file system that gives two names of one file different
  // identities links nothing, so no file is left under two names.
  const struct {
    const char* what;
    void (*before_link)();
    bool copy;
    bool moved;
    const char* at_new_name;
  } cases[] = {
      {"replaced before the link", ReplaceTheEntry, false, true, "newcomer"},
      {"written to while it moves", [] { std::ofstream("A.RAW", std::ios::app) << " grown"; },
       false, true, "original grown"},
      {"two identities for one file", nullptr, true, false, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove_all("RAW");
    fs::create_directory("RAW");
    PosixPlatform platform(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    WriteFile("A.RAW", "original");
    faults.before_link = c.before_link;
    faults.link_makes_copy = c.copy;
    EXPECT_EQ(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"), c.moved) << c.what;
    platform.CloseTargetDirectory();
    EXPECT_EQ(fs::exists("A.RAW"), !c.moved) << c.what;
    if (!c.moved) {
      EXPECT_EQ(ReadFile("A.RAW"), "original") << c.what;
    }
    if (c.at_new_name != nullptr) {
      EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), c.at_new_name) << c.what;
      EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"}) << c.what;
    } else {
      EXPECT_EQ(Names("RAW"), std::set<std::string>{}) << c.what;
    }
  }
}

TEST_F(FallbackRaceTest, FailingStepsAfterTheLinkKeepTheFileUnderOneNameAndTheNextRunCompletes) {
  // Each fault strikes one step once; the file is never without a name,
  // "ok" comes only with the old name gone, a link whose old name could
  // not be taken goes again, and a second run (a fresh platform) leaves
  // the file under its new name alone.
  const struct {
    const char* what;
    int take_errno;      // the rename that takes the old name away
    int look_errno;      // the looks in the holding folder after it
    int remove_errno;    // the removal of the holding name
    bool moved;
  } cases[] = {
      {"the old name cannot be taken", EPERM, 0, 0, false},
      {"the old name is on a read-only file system", EROFS, 0, 0, false},
      {"what was taken cannot be looked at", 0, EIO, 0, false},
      {"the holding name will not go", 0, 0, EIO, true},
      {"the take is interrupted", EINTR, 0, 0, false},
  };
  for (const auto& c : cases) {
    fs::remove_all("RAW");
    fs::create_directory("RAW");
    WriteFile("A.RAW", "original");
    {
      PosixPlatform platform(FaultyCalls());
      faults.renameat2_errno = EINVAL;
      faults.take_errno = c.take_errno;
      faults.holding_look_errno = c.look_errno;
      faults.holding_remove_errno = c.remove_errno;
      platform.OpenTargetDirectory("RAW", kMovedForms);
      EXPECT_EQ(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"), c.moved) << c.what;
      platform.CloseTargetDirectory();
      // Under one name, whichever.
      const fs::path at = c.moved ? "RAW/0001 - A.RAW" : "A.RAW";
      EXPECT_EQ(ReadFile(at), "original") << c.what;
      EXPECT_EQ(fs::exists(c.moved ? "A.RAW" : "RAW/0001 - A.RAW"), false) << c.what;
      EXPECT_EQ(fs::hard_link_count(at), c.remove_errno != 0 ? 2u : 1u) << c.what;
    }
    PosixPlatform again(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    again.OpenTargetDirectory("RAW", kMovedForms);
    if (!c.moved) {
      EXPECT_TRUE(again.MoveIntoTarget("A.RAW", "0001 - A.RAW")) << c.what;
    }
    again.CloseTargetDirectory();
    EXPECT_FALSE(fs::exists("A.RAW")) << c.what;
    EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "original") << c.what;
    EXPECT_EQ(fs::hard_link_count("RAW/0001 - A.RAW"), 1u) << c.what;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"}) << c.what;
  }
}

// The newcomer that another program put at the old name after the link is
// put back there by a link; where the program takes the old name again
// before that link, or just after it, the newcomer has no name but its
// holding name, and keeps it, whole.
TEST_F(FallbackRaceTest, ANewcomerWhosePutBackIsRefusedOrUndoneKeepsItsHoldingName) {
  const struct {
    const char* what;
    void (*after_link)();
  } cases[] = {
      {"taken again before the put-back",
       [] {
         ReplaceTheEntry();
         faults.before_link = [] { WriteFile("A.RAW", "third"); };
       }},
      {"replaced again just after it",
       [] {
         ReplaceTheEntry();
         faults.after_link = [] {
           WriteFile("third.tmp", "third");
           fs::rename("third.tmp", "A.RAW");
         };
       }},
  };
  const fs::path held = HeldPath(std::to_string(getpid()) + ".0", NewName("A.RAW", 1));
  for (const auto& c : cases) {
    fs::remove_all("RAW");
    fs::create_directory("RAW");
    WriteFile("A.RAW", "original");
    PosixPlatform platform(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    faults.after_link = c.after_link;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW")) << c.what;
    platform.CloseTargetDirectory();
    EXPECT_EQ(ReadFile("A.RAW"), "third") << c.what;
    EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "original") << c.what;
    EXPECT_EQ(ReadFile(held), "newcomer") << c.what;
  }
}

// A file kept under its holding name is never renamed over: a later move
// of the same pair of names in the same run, whose held name would be the
// same, holds its own file in a new folder of the instance's.
TEST_F(FallbackRaceTest, AFileKeptUnderItsHoldingNameIsNeverRenamedOver) {
  faults.after_link = [] {
    ReplaceTheEntry();
    faults.before_link = [] { WriteFile("A.RAW", "third"); };
  };
  EXPECT_FALSE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_TRUE(platform_.MoveIntoTarget("A.RAW", "0001.RAW"));
  platform_.CloseTargetDirectory();
  const std::string instance = std::to_string(getpid()) + ".";
  EXPECT_EQ(ReadFile(HeldPath(instance + "0", NewName("A.RAW", 1))), "newcomer");
  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "original");
  EXPECT_EQ(ReadFile("RAW/0001.RAW"), "third");
  EXPECT_FALSE(fs::exists("A.RAW"));
  // The new folder went at the end, as it held nothing.
  EXPECT_FALSE(fs::exists(HeldPath(instance + "1", "")));
}

// A spare name is taken away only where a look shows it a second name of
// the file, and looked at again once taken. Here the file also counts a
// name of the user's own, and another program's file stands under the
// other form of its new name: that file is never taken, so a program that
// makes a file there the moment the name is free never gets the chance.
TEST_F(FallbackRaceTest, AFileOfAnothersUnderTheOtherFormIsNeverTaken) {
  fs::create_hard_link("A.RAW", "A.bak");
  WriteFile("RAW/0001.RAW", "theirs");
  faults.after_link = [] {
    faults.before_link = [] {
      if (!fs::exists("RAW/0001.RAW")) WriteFile("RAW/0001.RAW", "newer");
    };
  };
  EXPECT_TRUE(platform_.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  platform_.CloseTargetDirectory();
  EXPECT_EQ(ReadFile("RAW/0001.RAW"), "theirs");
  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "original");
  EXPECT_EQ(Names("RAW"), (std::set<std::string>{"0001 - A.RAW", "0001.RAW"}));
}

// Where the old name cannot be taken, the move takes its link at the new
// name back. Another program that puts a file of its own at the new name
// just then has that file taken instead: the look after the take sees it,
// and it goes back. Where yet another file, one that also stands under the
// other form of the new name, takes the new name before that, the
// program's file keeps its holding name, and nothing is taken into that
// place over it.
TEST_F(FallbackRaceTest, ANewNameReplacedAsItsLinkIsTakenBackGoesBack) {
  const fs::path held = HeldPath(std::to_string(getpid()) + ".0", NewName("A.RAW", 1));
  const struct {
    const char* what;
    void (*before_take)();  // as the link is taken
    const char* theirs_at;
    const char* at_new_name;
  } cases[] = {
      {"replaced as it is taken", ReplaceTheNewName, "RAW/0001 - A.RAW", "theirs"},
      {"and taken again",
       [] {
         ReplaceTheNewName();
         faults.before_link = [] {
           WriteFile("RAW/0001 - A.RAW", "newer");
           fs::create_hard_link("RAW/0001 - A.RAW", "RAW/0001.RAW");
         };
       },
       held.c_str(), "newer"},
  };
  for (const auto& c : cases) {
    fs::remove_all("RAW");
    fs::create_directory("RAW");
    WriteFile("A.RAW", "original");
    PosixPlatform platform(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    faults.take_errno = EPERM;
    faults.before_take = c.before_take;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW")) << c.what;
    platform.CloseTargetDirectory();
    EXPECT_EQ(ReadFile("A.RAW"), "original") << c.what;
    EXPECT_EQ(ReadFile(c.theirs_at), "theirs") << c.what;
    EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), c.at_new_name) << c.what;
  }
}

// A directory is renamed only onto a name seen free: a look at the new
// name that fails for another reason (a flaky share) tells nothing.
TEST_F(FallbackRaceTest, ADirectoryWhoseNewNameCannotBeLookedAtStays) {
  fs::create_directory("D.RAW");
  faults.failing_look = "0002 - D.RAW";
  faults.failing_look_errno = EIO;
  EXPECT_FALSE(platform_.MoveIntoTarget("D.RAW", "0002 - D.RAW"));
  platform_.CloseTargetDirectory();
  EXPECT_TRUE(fs::is_directory("D.RAW"));
  EXPECT_EQ(Names("RAW"), std::set<std::string>{});
}

TEST_F(FallbackRaceTest, ADirectoryWhoseRenameFailsLeavesNothingBehind) {
  fs::create_directory("D.RAW");
  WriteFile("D.RAW/inner", "inner");
  faults.renameat_errno = EACCES;
  EXPECT_FALSE(platform_.MoveIntoTarget("D.RAW", "0002 - D.RAW"));
  EXPECT_EQ(ReadFile("D.RAW/inner"), "inner");
  // Beside this instance's own folder, kept for the run.
  EXPECT_EQ(Names("RAW"), std::set<std::string>{".rawsort-moves"});
  // Without the fault the same move goes through, as one rename.
  faults.renameat_errno = 0;
  EXPECT_TRUE(platform_.MoveIntoTarget("D.RAW", "0002 - D.RAW"));
  EXPECT_EQ(ReadFile("RAW/0002 - D.RAW/inner"), "inner");
  EXPECT_EQ(faults.renameat_calls, 2);
  // Each time the system refused its link.
  EXPECT_EQ(faults.linkat_calls, 2);
  platform_.CloseTargetDirectory();
  EXPECT_EQ(Names("RAW"), std::set<std::string>{"0002 - D.RAW"});
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "NoReplaceFlag"; });

TEST(TargetDirectory, HeldOpenItKeepsTheMovesInTheFoldersOwnRaw) {
  // The working directory is renamed during the run, and another folder
  // with a RAW of its own appears at its old path.
  ScopedTempDir dir;
  fs::create_directory("work");
  fs::current_path("work");
  fs::create_directory("RAW");
  WriteFile("A.RAW", "a");
  PosixPlatform platform;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  fs::rename(dir.path() / "work", dir.path() / "renamed");
  fs::create_directories(dir.path() / "work" / "RAW");
  EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  EXPECT_EQ(ReadFile(dir.path() / "renamed" / "RAW" / "0001 - A.RAW"), "a");
  EXPECT_TRUE(fs::is_empty(dir.path() / "work" / "RAW"));
}

// What the start of a run clears in the holding folders: a held name only
// where another name of its file stands in RAW or in the working folder,
// and where every level has the form and the owner the tool gives it;
// everything else stays as it is.
TEST(HoldingFolders, AreClearedOnlyOfHeldNamesWhoseFileHasAnotherName) {
  const std::string new_name = NewName("ABC.RAW", 12), number = NewName("ABC.RAW", 12, true);
  const struct {
    const char* what;
    std::string path;  // in the working folder
    const char* other_name;  // another name of the same file, or null
    bool cleared;
  } cases[] = {
      {"its file is also at its new name", HeldPath("7.0", new_name, "ABC.RAW"), "RAW/0012 - ABC.RAW", true},
      {"its file is back at its old name", HeldPath("7.0", new_name, "ABC.RAW"), "ABC.RAW", true},
      {"under the number alone", HeldPath("7.0", number, "ABC.RAW"),
       "RAW/0012.RAW", true},
      {"its file is under the other form", HeldPath("7.0", new_name, "ABC.RAW"), "RAW/0012.RAW", true},
      {"moved back, its file is at its old name", HeldPath("7.0", "ABC.RAW", number),
       "ABC.RAW", true},
      // Names of both forms, looked at both ways: moved back to an old name
      // that is a number itself.
      {"moved back to a number's name", HeldPath("7.0", NewName("X.RAW", 2, true), NewName("X.RAW", 1, true)), "0002.RAW",
       true},
      {"its file has no other name", HeldPath("7.0", new_name, "ABC.RAW"), nullptr, false},
      {"its other name is none of its move's", HeldPath("7.0", new_name, "ABC.RAW"), "RAW/0013 - ABC.RAW", false},
      {"not a name the tool holds", HeldPath("7.0", new_name, "notes.txt"), "notes.txt", false},
      {"nor under the number alone", HeldPath("7.0", number, "notes.txt"), "notes.txt",
       false},
      {"the new name not made of the old", HeldPath("7.0", NewName("XYZ.RAW", 12), "ABC.RAW"),
       "ABC.RAW", false},
      {"the new name not of a number", HeldPath("7.0", "ABCD.RAW", "ABC.RAW"), "ABC.RAW",
       false},
      {"not an instance's folder", HeldPath("mine", new_name, "ABC.RAW"),
       "ABC.RAW", false},
      {"a process without its count", HeldPath("7", new_name, "ABC.RAW"), "ABC.RAW",
       false},
      {"a count without its process", HeldPath(".0", new_name, "ABC.RAW"), "ABC.RAW",
       false},
      {"a dot without a count", HeldPath("7.", new_name, "ABC.RAW"), "ABC.RAW", false},
      {"a count not of digits", HeldPath("7.x", new_name, "ABC.RAW"), "ABC.RAW",
       false},
      // Held in the instance's folder itself, under the name of the pair
      // that holds both.
      {"held, its file at its new name", HeldPath("7.0", new_name), "RAW/0012 - ABC.RAW", true},
      {"held, its file at its old name", HeldPath("7.0", new_name), "ABC.RAW", true},
      {"held, its file under the number alone", HeldPath("7.0", new_name), "RAW/0012.RAW", true},
      {"held, its file with no other name", HeldPath("7.0", new_name), nullptr, false},
      {"held, its other name another sound's", HeldPath("7.0", new_name), "RAW/0013 - ABC.RAW",
       false},
      {"held under the number alone", HeldPath("7.0", number), "RAW/0012.RAW", false},
      {"held under a name of no form", HeldPath("7.0", "notes.txt"), "notes.txt", false},
      {"held in no instance's folder", HeldPath("mine", new_name), "ABC.RAW", false},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path held = c.path;
    fs::create_directories(held.parent_path());
    WriteFile(held, "bytes");
    if (c.other_name != nullptr) fs::create_hard_link(held, c.other_name);
    // A file with the same bytes is not the same file.
    if (c.other_name == nullptr) WriteFile("RAW/0012 - ABC.RAW", "bytes");
    PosixPlatform platform;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    platform.CloseTargetDirectory();
    EXPECT_EQ(fs::exists(held), !c.cleared) << c.what;
    if (c.other_name != nullptr) {
      EXPECT_EQ(ReadFile(c.other_name), "bytes") << c.what;
    }
    // With its held name gone, the folders go too.
    EXPECT_EQ(fs::exists("RAW/.rawsort-moves"), !c.cleared) << c.what;
  }
}

// A union file system can show two different files under one inode
// number, each with its one link: no move, move back or clearing takes
// them for two names of one file, and each keeps its name and bytes.
TEST(MadeUpIdentity, TwoFilesShownAsOneBothKeepTheirNames) {
  const struct {
    const char* what;
    bool fallback;  // without RENAME_NOREPLACE
    bool back;      // the move back out of RAW
  } cases[] = {
      {"a move that meets a taken target", false, false},
      {"the same by a link", true, false},
      {"a move back", false, true},
      {"the same by a link", true, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    fs::create_directory("RAW");
    WriteFile("A.RAW", "mine");
    WriteFile("RAW/0001 - A.RAW", "theirs");
    PosixPlatform platform(FaultyCalls());
    if (c.fallback) faults.renameat2_errno = EINVAL;
    ShowAs(c.back ? "A.RAW" : "RAW/0001 - A.RAW", c.back ? "RAW/0001 - A.RAW" : "A.RAW");
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(c.back ? platform.MoveOutOfTarget("0001 - A.RAW", "A.RAW")
                        : platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"))
        << c.what;
    platform.CloseTargetDirectory();
    EXPECT_EQ(ReadFile("A.RAW"), "mine") << c.what;
    EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "theirs") << c.what;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"}) << c.what;
  }
  // A held name whose file shows the identity of another at its new name
  // or its old one stays too.
  for (const std::string& held_path :
       {HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW"), HeldPath("7.0", NewName("ABC.RAW", 12))}) {
    for (const char* other : {"RAW/0012 - ABC.RAW", "ABC.RAW"}) {
      ScopedTempDir dir;
      const fs::path held = held_path;
      fs::create_directories(held.parent_path());
      WriteFile(held, "held");
      WriteFile(other, "theirs");
      PosixPlatform platform(FaultyCalls());
      ShowAs(other, held);
      platform.OpenTargetDirectory("RAW", kMovedForms);
      platform.CloseTargetDirectory();
      EXPECT_EQ(ReadFile(held), "held") << held_path << " " << other;
      EXPECT_EQ(ReadFile(other), "theirs") << held_path << " " << other;
    }
  }
}

// A held name whose file counts a second name of its own, away from its
// move's names: another file shown under its inode number at its new
// name still differs in its link count, its kind or its device, and the
// held name stays.
TEST(MadeUpIdentity, AFileOfTwoNamesIsToldApartByItsCountKindAndDevice) {
  const struct {
    const char* what;
    bool folder;          // the other is a folder, which counts two names itself
    bool two_names;       // the other counts a second name as well
    bool another_device;  // and shows another device
  } cases[] = {
      {"another count", false, false, false},
      {"another kind", true, false, false},
      {"another device", false, true, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path held = HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW");
    const fs::path other = "RAW/0012 - ABC.RAW";
    fs::create_directories(held.parent_path());
    WriteFile(held, "held");
    fs::create_hard_link(held, "RAW/kept");
    if (c.folder) {
      fs::create_directory(other);
    } else {
      WriteFile(other, "theirs");
    }
    if (c.two_names) fs::create_hard_link(other, "RAW/theirs too");
    PosixPlatform platform(FaultyCalls());
    ShowAs(other, held);
    if (c.another_device) faults.shown_dev = makedev(major(faults.shown_dev) + 1, 0);
    platform.OpenTargetDirectory("RAW", kMovedForms);
    platform.CloseTargetDirectory();
    EXPECT_EQ(ReadFile(held), "held") << c.what;
  }
}

// Two folders shown as one count two names each, their own and ".": a
// folder is never taken for a second name of another, by a move or by the
// completion of one.
TEST(MadeUpIdentity, TwoFoldersShownAsOneBothStay) {
  for (const bool fallback : {false, true}) {
    ScopedTempDir dir;
    fs::create_directories("RAW/0001 - D.RAW");
    fs::create_directory("D.RAW");
    PosixPlatform platform(FaultyCalls());
    if (fallback) faults.renameat2_errno = EINVAL;
    ShowAs("RAW/0001 - D.RAW", "D.RAW");
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(platform.MoveIntoTarget("D.RAW", "0001 - D.RAW")) << fallback;
    platform.CloseTargetDirectory();
    EXPECT_TRUE(fs::is_directory("D.RAW")) << fallback;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - D.RAW"}) << fallback;
  }
}

// A run of either form cut short after its link leaves the file under its
// old name and one new name; a run of the other form then leaves it under
// its own new name alone. The moves back, which list every name in RAW,
// put such a file back once, and under one name.
TEST(MoveFallback, ARunOfEitherFormCompletesWhatTheOtherLeft) {
  for (const auto& [left, wanted] : {std::pair{"0001.RAW", "0001 - A.RAW"},
                                     std::pair{"0001 - A.RAW", "0001.RAW"}}) {
    ScopedTempDir dir;
    fs::create_directory("RAW");
    WriteFile("A.RAW", "bytes");
    fs::create_hard_link("A.RAW", fs::path("RAW") / left);
    PosixPlatform platform(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", wanted)) << wanted;
    platform.CloseTargetDirectory();
    EXPECT_EQ(Names("."), (std::set<std::string>{"RAW"})) << wanted;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{wanted}) << wanted;
    EXPECT_EQ(FreshLinkCount(fs::path("RAW") / wanted), 1u) << wanted;
  }
  for (const bool fallback : {false, true}) {
    ScopedTempDir dir;
    fs::create_directory("RAW");
    WriteFile("RAW/0001 - A.RAW", "bytes");
    fs::create_hard_link("RAW/0001 - A.RAW", "RAW/0001.RAW");
    PosixPlatform platform(FaultyCalls());
    if (fallback) faults.renameat2_errno = EINVAL;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_TRUE(platform.MoveOutOfTarget("0001 - A.RAW", "A.RAW")) << fallback;
    platform.MoveOutOfTarget("0001.RAW", "A.RAW");
    platform.CloseTargetDirectory();
    EXPECT_EQ(Names("RAW"), std::set<std::string>{}) << fallback;
    EXPECT_EQ(ReadFile("A.RAW"), "bytes") << fallback;
    EXPECT_EQ(FreshLinkCount("A.RAW"), 1u) << fallback;
  }
}

// A file under its new name, the other form of it and a held name whose
// removal fails: the file keeps the held name, and the other form stays
// with it for the next run (taken into the place the held name still
// takes, it would not go), which leaves the file under its new name alone.
// So for a move, and for the clearing at the start.
TEST(MoveFallback, AHeldNameThatWillNotGoLeavesTheOtherFormForTheNextRun) {
  for (const bool at_start : {false, true}) {
    ScopedTempDir dir;
    fs::create_directory("RAW");
    if (at_start) {
      const fs::path held = HeldPath("7.0", NewName("A.RAW", 1), "A.RAW");
      fs::create_directories(held.parent_path());
      WriteFile(held, "bytes");
      fs::create_hard_link(held, "RAW/0001 - A.RAW");
    } else {
      WriteFile("A.RAW", "bytes");
    }
    fs::create_hard_link(at_start ? "RAW/0001 - A.RAW" : "A.RAW", "RAW/0001.RAW");
    {
      PosixPlatform platform(FaultyCalls());
      faults.renameat2_errno = EINVAL;
      faults.holding_remove_errno = EIO;
      platform.OpenTargetDirectory("RAW", kMovedForms);
      if (!at_start) {
        EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
      }
      platform.CloseTargetDirectory();
    }
    PosixPlatform again;
    again.OpenTargetDirectory("RAW", kMovedForms);
    again.CloseTargetDirectory();
    EXPECT_EQ(Names("."), (std::set<std::string>{"RAW"})) << at_start;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{"0001 - A.RAW"}) << at_start;
    EXPECT_EQ(FreshLinkCount("RAW/0001 - A.RAW"), 1u) << at_start;
  }
}

// Holding folders on another file system (one mounted there) are not the
// tool's: nothing in them is cleared, and no move links a file it could
// not take the old name of into them.
TEST(HoldingFolders, OnAnotherFileSystemAreLeftAlone) {
  ScopedTempDir dir;
  const fs::path held = HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW");
  fs::create_directories(held.parent_path());
  WriteFile(held, "held");
  fs::create_hard_link(held, "RAW/0012 - ABC.RAW");
  fs::create_directory("RAW/.rawsort-moves/8.0");
  WriteFile("A.RAW", "bytes");
  PosixPlatform platform(FaultyCalls());
  faults.renameat2_errno = EINVAL;
  faults.holding_root_elsewhere = true;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  EXPECT_FALSE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  platform.CloseTargetDirectory();
  EXPECT_EQ(faults.linkat_calls, 0);
  EXPECT_EQ(fs::hard_link_count("A.RAW"), 1u);
  EXPECT_EQ(ReadFile(held), "held");
  EXPECT_TRUE(fs::is_directory("RAW/.rawsort-moves/8.0"));
}

// Folders among the holding folders that are another user's are not the
// tool's: none is removed, even where it is empty.
TEST(HoldingFolders, OfAnotherUsersAreLeftAloneEvenEmpty) {
  const std::string move_folder = fs::path(HeldPath("7.0", NewName("ABC.RAW", 12), "")).parent_path();
  for (const std::string& folder : {std::string("RAW/.rawsort-moves/8.0"), move_folder}) {
    ScopedTempDir dir;
    fs::create_directories(folder);
    PosixPlatform platform(FaultyCalls());
    faults.foreign = InodeOf(folder);
    platform.OpenTargetDirectory("RAW", kMovedForms);
    platform.CloseTargetDirectory();
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
}

// Nor, on a file system where two names of one file do not show as one,
// is any held name removed, whatever the looks at it show.
TEST(HoldingFolders, StayWhereLinksDoNotShowAsOneFile) {
  ScopedTempDir dir;
  const fs::path held = HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW");
  fs::create_directories(held.parent_path());
  WriteFile(held, "held");
  fs::create_hard_link(held, "RAW/0012 - ABC.RAW");
  PosixPlatform platform(FaultyCalls());
  faults.link_makes_copy = true;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  platform.CloseTargetDirectory();
  EXPECT_EQ(ReadFile(held), "held");
}

// A holding folder that is "RAW" itself or the working folder, reached
// another way (a bind mount), is not read: what stands in them is not
// held. One that shares only its inode number with the working folder, on
// another file system, is read as any other.
TEST(HoldingFolders, ThatAreRawOrTheWorkingFolderReachedAnotherWayAreNotRead) {
  const struct {
    const char* what;
    const char* shown_as;
    bool working_elsewhere;  // the working folder on another file system than RAW
    bool read;
  } cases[] = {
      {"RAW itself", "RAW", false, false},
      {"the working folder", ".", false, false},
      {"the working folder's inode number elsewhere", ".", true, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path held = HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW");
    fs::create_directories(held.parent_path());
    WriteFile(held, "held");
    fs::create_hard_link(held, "RAW/0012 - ABC.RAW");
    PosixPlatform platform(FaultyCalls());
    ShowAs(held.parent_path(), c.shown_as);
    faults.working_elsewhere = c.working_elsewhere;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    platform.CloseTargetDirectory();
    EXPECT_EQ(fs::exists(held), !c.read) << c.what;
  }
}

// A file made only to find out how links show, left by a run killed
// before it removed it, is empty: only a file known to be empty goes under
// its name, and the folders with it.
TEST(HoldingFolders, ALeftoverLinkTestGoesOnlyWhereItIsKnownToBeEmpty) {
  const struct {
    const char* what;
    const char* bytes;  // null: a fifo
    unsigned looks_lack;
    bool removed;
  } cases[] = {
      {"an empty file", "", 0, true},
      {"a file with bytes", "bytes", 0, false},
      {"a fifo", nullptr, 0, false},
      {"a file whose size a look cannot tell", "bytes", STATX_SIZE, false},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path probe = "RAW/.rawsort-moves/7.0/link-test.1";
    fs::create_directories(probe.parent_path());
    if (c.bytes != nullptr) {
      WriteFile(probe, c.bytes);
    } else {
      ASSERT_EQ(mkfifo(probe.c_str(), 0600), 0);
    }
    PosixPlatform platform(FaultyCalls());
    faults.looks_lack = c.looks_lack;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    platform.CloseTargetDirectory();
    EXPECT_EQ(fs::exists(fs::symlink_status(probe)), !c.removed) << c.what;
    EXPECT_EQ(fs::exists("RAW/.rawsort-moves"), !c.removed) << c.what;
  }
}

// The modes of the holding folders, as a move that holds them finds them:
// the folder of all of them, the instance's and the move's.
mode_t holding_modes[2];

// The holding folders are the user's alone, whatever the umask: no other
// user can put a name among them, or take one away.
TEST(HoldingFolders, AreTheUsersAloneWhateverTheUmask) {
  ScopedTempDir dir;
  fs::create_directory("RAW");
  WriteFile("A.RAW", "bytes");
  const mode_t umask_before = umask(0);
  PosixPlatform platform(FaultyCalls());
  faults.renameat2_errno = EINVAL;
  faults.after_link = [] {
    const fs::path root = "RAW/.rawsort-moves";
    const fs::path instance = root / (std::to_string(getpid()) + ".0");
    const fs::path levels[] = {root, instance};
    for (std::size_t i = 0; i < std::size(levels); ++i) {
      struct stat status;
      holding_modes[i] = lstat(levels[i].c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }
  };
  platform.OpenTargetDirectory("RAW", kMovedForms);
  EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  platform.CloseTargetDirectory();
  umask(umask_before);
  for (const mode_t mode : holding_modes) EXPECT_EQ(mode, 0700u) << std::oct << mode;
}

// How many descriptors the process holds open.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Every descriptor that the clearing at the start and the moves open, of
// the holding folders and of the file that tells how links show, is closed
// once the target is: a run over many entries would otherwise run out.
TEST(HoldingFolders, LeaveNoDescriptorOpen) {
  ScopedTempDir dir;
  const fs::path held = HeldPath("7.0", NewName("ABC.RAW", 12), "ABC.RAW");
  fs::create_directories(held.parent_path());
  WriteFile(held, "held");
  fs::create_hard_link(held, "RAW/0012 - ABC.RAW");
  WriteFile("A.RAW", "bytes");
  const std::size_t before = OpenDescriptors();
  PosixPlatform platform(FaultyCalls());
  faults.renameat2_errno = EINVAL;
  platform.OpenTargetDirectory("RAW", kMovedForms);
  EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  platform.CloseTargetDirectory();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Names("RAW"), (std::set<std::string>{"0001 - A.RAW", "0012 - ABC.RAW"}));
}

// The entries whose clearing is watched: a stop is asked for once one of
// them is gone.
std::vector<fs::path> watched;
bool OneWatchedIsGone() {
  return std::any_of(watched.begin(), watched.end(),
                     [](const fs::path& path) { return !fs::exists(fs::symlink_status(path)); });
}

// The clearing at the start looks at the stop flag between two entries, at
// each level: a stop asked for leaves the rest, even an empty folder, for
// the next run. Each layout has two entries of one level, either of which
// the clearing may come to first.
TEST(HoldingFolders, AStopEndsTheirClearingBetweenTwoEntries) {
  const std::string root = "RAW/.rawsort-moves/";
  const struct {
    const char* what;
    std::string entries[2];
    bool held;  // held names, each with its file back at its old name; else empty folders
  } cases[] = {
      {"two instances' folders", {root + "7.0", root + "8.0"}, false},
      {"two holding folders",
       {root + "7.0/" + NewName("ABC.RAW", 12), root + "7.0/" + NewName("XYZ.RAW", 13)},
       false},
      {"two held names",
       {HeldPath("7.0", NewName("ABC.RAW", 12, true), "ABC.RAW"),
        HeldPath("7.0", NewName("XYZ.RAW", 12, true), "XYZ.RAW")},
       true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    for (const std::string& name : c.entries) {
      const fs::path entry = name;
      fs::create_directories(c.held ? entry.parent_path() : entry);
      if (c.held) {
        WriteFile(entry, "held");
        fs::create_hard_link(entry, entry.filename());
      }
    }
    watched.assign(std::begin(c.entries), std::end(c.entries));
    const PosixCalls calls = SystemCalls();
    FallbackMoves moves(calls, OneWatchedIsGone);
    const int raw = open("RAW", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    moves.Begin(raw, kMovedForms);
    moves.End();
    close(raw);
    watched.clear();
    EXPECT_NE(fs::exists(c.entries[0]), fs::exists(c.entries[1])) << c.what;
    EXPECT_TRUE(fs::exists("RAW/.rawsort-moves")) << c.what;
  }
}

// Where the holding folders cannot be had, a move that needs them links
// nothing: no file is left under two names that no run could complete.
TEST(HoldingFolders, ThatCannotBeHadLeaveTheEntryUnderItsOneName) {
  const struct {
    const char* what;
    void (*make)();  // what stands where the folder of all holding folders would
    bool another_users;
  } cases[] = {
      {"a file", [] { WriteFile("RAW/.rawsort-moves", "a file of the user's"); }, false},
      {"a symbolic link", [] { fs::create_directory_symlink("..", "RAW/.rawsort-moves"); }, false},
      // Opened as anything but a folder, it would hold the run up for good.
      {"a fifo", [] { ASSERT_EQ(mkfifo("RAW/.rawsort-moves", 0600), 0); }, false},
      {"a folder of another user's", [] { fs::create_directory("RAW/.rawsort-moves"); }, true},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    fs::create_directory("RAW");
    c.make();
    WriteFile("A.RAW", "bytes");
    PosixPlatform platform(FaultyCalls());
    faults.renameat2_errno = EINVAL;
    if (c.another_users) faults.foreign = InodeOf("RAW/.rawsort-moves");
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW")) << c.what;
    platform.CloseTargetDirectory();
    EXPECT_EQ(faults.linkat_calls, 0) << c.what;
    EXPECT_EQ(ReadFile("A.RAW"), "bytes") << c.what;
    EXPECT_EQ(fs::hard_link_count("A.RAW"), 1u) << c.what;
    EXPECT_EQ(Names("RAW"), std::set<std::string>{".rawsort-moves"}) << c.what;
    EXPECT_EQ(Names("."), (std::set<std::string>{"A.RAW", "RAW"})) << c.what;
  }
}

TEST(TargetDirectory, IsNamedByItsPathOnlyWhereItCannotBeHeldOpen) {
  ScopedTempDir dir;
  fs::create_directory("RAW");
  WriteFile("A.RAW", "a");
  WriteFile("B.RAW", "b");
  {
    PosixPlatform platform(FaultyCalls());
    faults.open_directory_errno = EMFILE;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_TRUE(platform.MoveIntoTarget("A.RAW", "0001 - A.RAW"));
  }
  {
    // Made in a folder that was removed, the platform has no path to name
    // it by either: nothing can move.
    fs::create_directory("gone");
    fs::current_path("gone");
    fs::remove(dir.path() / "gone");
    PosixPlatform platform(FaultyCalls());
    fs::current_path(dir.path());
    faults.open_directory_errno = EMFILE;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_FALSE(platform.MoveIntoTarget("B.RAW", "0002 - B.RAW"));
    EXPECT_EQ(faults.renameat2_calls, 0);
  }
  EXPECT_EQ(ReadFile("RAW/0001 - A.RAW"), "a");
  EXPECT_EQ(ReadFile("B.RAW"), "b");
}

TEST(PosixPlatform, AWriteThatMustWaitOrGoesInPartsIsFinishedNotDropped) {
  for (const std::size_t at_most : {0, 1, 3}) {
    ScopedTempDir dir;
    PosixPlatform platform(FaultyCalls());
    const int file = open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    const int saved = dup(STDOUT_FILENO);
    fflush(stdout);
    dup2(file, STDOUT_FILENO);
    faults.write_eagain_times = 3;
    faults.write_at_most = at_most;
    const std::size_t whole = platform.Write("whole\r\n");
    ConsoleLines console(platform);
    console.WriteLine("first");
    console.WriteNameLine("second\x1b");
    // A failing descriptor: what went out is all that is counted.
    faults.write_errno = ENOSPC;
    const std::size_t failed = platform.Write("lost\r\n");
    faults.write_errno = 0;
    // Nor is one that takes nothing, and says no error, asked again and
    // again: it would hang the run. (Asked a thousand times, it would give.)
    faults.writes_taking_nothing = 1000;
    const std::size_t taken = platform.Write("none\r\n");
    faults.writes_taking_nothing = 0;
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(file);
    EXPECT_EQ(whole, 7u);
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(taken, 0u);
    // A file is no terminal: the name's bytes go out exactly.
    EXPECT_EQ(ReadFile("out"), "whole\r\nfirst\r\nsecond\x1b\r\n") << at_most;
  }
}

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
  names.ForEach([&](NulEndedName name, bool movable) {
    EXPECT_TRUE(movable);
    listed.emplace(name.view());
    return true;
  });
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
  int count = 0;
  names.ForEach([&](NulEndedName, bool) {
    ++count;
    return true;
  });
  EXPECT_GE(count, 10);
  EXPECT_LE(count, 12);
}

// The looks that the preview and the undo's dry run make, each held
// against what the move it foretells then does: every row in a folder of
// its own, looked at first, then moved as the run moves, once with
// RENAME_NOREPLACE and once, in another folder, by the fallback.

// The looks' answers by name, for the tests' messages.
std::string_view Named(TargetState state) {
  switch (state) {
    case TargetState::kUsable: return "usable";
    case TargetState::kMissing: return "missing";
    case TargetState::kNotAFolder: return "not a folder";
    case TargetState::kDanglingLink: return "a link to nowhere";
    case TargetState::kOtherFileSystem: return "another file system";
    case TargetState::kNotWritable: return "not writable";
    case TargetState::kUnsafeFileSystem: return "no safe moves";
  }
  return "?";
}

std::string_view Named(EntryLook look) {
  switch (look) {
    case EntryLook::kFree: return "free";
    case EntryLook::kTaken: return "taken";
    case EntryLook::kSameFile: return "the same file";
    case EntryLook::kTooLong: return "too long";
    case EntryLook::kHeldOpen: return "held open";
    case EntryLook::kNotPermitted: return "not permitted";
    case EntryLook::kReserved: return "reserved";
  }
  return "?";
}

std::string_view Named(OpenFailure failure) {
  switch (failure) {
    case OpenFailure::kMissing: return "missing";
    case OpenFailure::kHeldOpen: return "held open";
    case OpenFailure::kNotAFile: return "not a file";
    case OpenFailure::kUnreadable: return "unreadable";
  }
  return "?";
}

// The entry each row moves, with its bytes, and its new name in RAW.
constexpr char kEntry[] = "A.RAW";
constexpr char kBytes[] = "the sound";
constexpr char kNewName[] = "0001 - A.RAW";

// Whether the moves go into RAW, as TargetState says.
bool MovesInto(TargetState state) {
  return state == TargetState::kUsable || state == TargetState::kMissing;
}

// Whether a move is made, as EntryLook says.
bool Moves(EntryLook look) { return look == EntryLook::kFree || look == EntryLook::kSameFile; }

// Moves `from` of the working folder into RAW as `to`, or back out of RAW
// (`from` in RAW, `to` in the working folder), as the run and the undo do:
// RAW made first where it is missing, and held open; by the fallback
// where `fallback`. True where it moved.
bool MoveAsTheRunDoes(PosixPlatform& platform, bool into_target, NulEndedName from,
                      NulEndedName to, bool fallback) {
  if (fallback) faults.renameat2_errno = EINVAL;
  if (into_target) platform.MakeDirectory("RAW");
  platform.OpenTargetDirectory("RAW", kMovedForms);
  const bool moved =
      into_target ? platform.MoveIntoTarget(from, to) : platform.MoveOutOfTarget(from, to);
  platform.CloseTargetDirectory();
  faults.renameat2_errno = 0;
  return moved;
}

// The names in a folder, none where it is missing.
std::set<std::string> NamesIfAny(const fs::path& directory) {
  return fs::is_directory(directory) ? Names(directory) : std::set<std::string>();
}

// Checks that a row's entry went to `there` whole where it `moved`, and
// stayed whole at `here` otherwise.
void ExpectMovedOrKept(const fs::path& here, const fs::path& there, bool moved,
                       const std::string& row) {
  EXPECT_EQ(fs::exists(fs::symlink_status(here)), !moved) << row;
  EXPECT_EQ(ReadFile(moved ? there : here), kBytes) << row;
}

TEST(LookAtTarget, SaysWhetherTheMovesGoIntoEachKindOfName) {
  const struct {
    const char* what;
    void (*make)();
    TargetState state;
  } cases[] = {
      {"nothing", [] {}, TargetState::kMissing},
      {"a folder", [] { fs::create_directory("RAW"); }, TargetState::kUsable},
      {"a file", [] { WriteFile("RAW", "a file"); }, TargetState::kNotAFolder},
      {"a fifo", [] { mkfifo("RAW", 0600); }, TargetState::kNotAFolder},
      {"a link to nothing", [] { fs::create_symlink("nowhere", "RAW"); },
       TargetState::kDanglingLink},
      {"a link to itself", [] { fs::create_symlink("RAW", "RAW"); }, TargetState::kDanglingLink},
      {"a link through a file",
       [] {
         WriteFile("file", "");
         fs::create_symlink("file/RAW", "RAW");
       },
       TargetState::kDanglingLink},
      {"a link to a file",
       [] {
         WriteFile("file", "");
         fs::create_symlink("file", "RAW");
       },
       TargetState::kNotAFolder},
      {"a link to a folder",
       [] {
         fs::create_directory("elsewhere");
         fs::create_directory_symlink("elsewhere", "RAW");
       },
       TargetState::kUsable},
      {"a link to the working folder", [] { fs::create_directory_symlink(".", "RAW"); },
       TargetState::kUsable},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      const std::string row = std::string(c.what) + (fallback ? ", by the fallback" : "");
      ScopedTempDir dir;
      WriteFile(kEntry, kBytes);
      c.make();
      PosixPlatform platform(FaultyCalls());
      const std::set<std::string> before = Names(".");
      const TargetState state = platform.LookAtTarget("RAW");
      EXPECT_EQ(Named(state), Named(c.state)) << row;
      EXPECT_EQ(Names("."), before) << row;
      const bool moved = MoveAsTheRunDoes(platform, true, kEntry, kNewName, fallback);
      EXPECT_EQ(moved, MovesInto(state)) << row;
      ExpectMovedOrKept(kEntry, fs::path("RAW") / kNewName, moved, row);
    }
  }
}

// A file system that the test mounts, unmounted at the end of the row
// however it ends.
class ScopedMount {
 public:
  // A fresh tmpfs at `point` where `source` is null; else a bind mount of
  // the folder `source`; read-only where `read_only`.
  ScopedMount(const char* source, const fs::path& point, bool read_only)
      : point_(fs::absolute(point)) {
    mounted_ = source == nullptr
                   ? mount("rawsort-test", point_.c_str(), "tmpfs", 0, "size=1m") == 0
                   : mount(source, point_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    error_ = mounted_ ? 0 : errno;
    if (mounted_ && read_only &&
        mount(nullptr, point_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = errno;
    }
  }
  ~ScopedMount() {
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  // 0 where the mount is as asked; else why not.
  int error() const { return error_; }

 private:
  fs::path point_;
  bool mounted_ = false;
  int error_ = 0;
};

// The mounts of the row in hand, undone when it ends.
std::vector<std::unique_ptr<ScopedMount>> row_mounts;

// Mounts for the row in hand, as ScopedMount does; throws where it cannot.
void Mount(const char* source, const fs::path& point, bool read_only = false) {
  fs::create_directories(point);
  row_mounts.push_back(std::make_unique<ScopedMount>(source, point, read_only));
  if (const int error = row_mounts.back()->error(); error != 0) {
    throw std::runtime_error(std::strerror(error));
  }
}

// RAW on another mount than the working folder, or both on a read-only
// one: the moves fail (EXDEV, EROFS), and the look says so. A bind mount
// of a folder of the same disk shows the same device, and is another
// mount all the same. Needs the right to mount (root).
TEST(LookAtTarget, TellsAnotherMountAndAReadOnlyOne) {
  {
    ScopedTempDir probe;
    fs::create_directory("point");
    ScopedMount tmpfs(nullptr, "point", false);
    if (tmpfs.error() != 0) GTEST_SKIP() << "cannot mount here: " << std::strerror(tmpfs.error());
  }
  const struct {
    const char* what;
    void (*make)();  // in the test's folder; what it leaves as the working folder
    TargetState state;
  } cases[] = {
      {"a tmpfs of its own", [] { Mount(nullptr, "RAW"); }, TargetState::kOtherFileSystem},
      {"a link to a folder on a tmpfs",
       [] {
         Mount(nullptr, "elsewhere");
         fs::create_directory("elsewhere/RAW");
         fs::create_directory_symlink("elsewhere/RAW", "RAW");
       },
       TargetState::kOtherFileSystem},
      {"a bind mount of a folder of the same disk",
       [] {
         fs::create_directory("elsewhere");
         Mount("elsewhere", "RAW");
       },
       TargetState::kOtherFileSystem},
      {"in a read-only working folder",
       [] {
         fs::create_directories("w/RAW");
         fs::rename(kEntry, fs::path("w") / kEntry);
         Mount("w", "w", true);
         fs::current_path("w");
       },
       TargetState::kNotWritable},
      {"missing from a read-only working folder",
       [] {
         fs::create_directory("w");
         fs::rename(kEntry, fs::path("w") / kEntry);
         Mount("w", "w", true);
         fs::current_path("w");
       },
       TargetState::kNotWritable},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      const std::string row = std::string(c.what) + (fallback ? ", by the fallback" : "");
      ScopedTempDir dir;
      WriteFile(kEntry, kBytes);
      try {
        c.make();
      } catch (const std::exception& wrong) {
        ADD_FAILURE() << row << ": cannot mount: " << wrong.what();
      }
      {
        PosixPlatform platform(FaultyCalls());
        const TargetState state = platform.LookAtTarget("RAW");
        EXPECT_EQ(Named(state), Named(c.state)) << row;
        const bool moved = MoveAsTheRunDoes(platform, true, kEntry, kNewName, fallback);
        EXPECT_EQ(moved, MovesInto(state)) << row;
        ExpectMovedOrKept(kEntry, fs::path("RAW") / kNewName, moved, row);
      }
      fs::current_path(dir.path());
      row_mounts.clear();
    }
  }
}

// The user nobody, where the tests run as root; 0 where there is none.
uid_t NobodysId() {
  const passwd* nobody = getpwnam("nobody");
  return nobody == nullptr ? 0 : nobody->pw_uid;
}

// Runs `job` in a child process as a user without privileges over the
// files (nobody, where the tests run as root, with the test's folder made
// theirs; else the user running the tests): what it returns, -1 where it
// could not run, 77 where that user cannot enter the folder (a FUSE mount
// that lets no other user in). With `give_folder` false, the folder and
// what it holds stay whose they are.
int AsUnprivilegedUser(const fs::path& folder, int (*job)(), bool give_folder = true) {
  const uid_t nobody = NobodysId();
  if (geteuid() == 0 && nobody == 0) return -1;
  if (geteuid() == 0 && give_folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      lchown(entry.path().c_str(), nobody, nobody);
    }
    lchown(folder.c_str(), nobody, nobody);
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                           setresuid(nobody, nobody, nobody) != 0)) {
      _exit(255);
    }
    _exit(access(".", X_OK) == 0 ? job() : 77);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// The look at RAW and the move in, in one child: the state times two, plus
// one where the entry moved.
int LookAtTargetThenMove() {
  PosixPlatform platform(FaultyCalls());
  const TargetState state = platform.LookAtTarget("RAW");
  const bool moved = MoveAsTheRunDoes(platform, true, kEntry, kNewName, false);
  return static_cast<int>(state) * 2 + (moved ? 1 : 0);
}

// What a user may not write to stops every move, and the look says so;
// where the user may, the look says the moves go in. As root, permissions
// stop nothing, so each row runs as nobody.
TEST(LookAtTarget, SaysWhereTheUserMayNotWrite) {
  const struct {
    const char* what;
    void (*make)();
    TargetState state;
  } cases[] = {
      {"RAW the user may write to", [] { fs::create_directory("RAW"); }, TargetState::kUsable},
      {"RAW without write permission",
       [] {
         fs::create_directory("RAW");
         chmod("RAW", 0555);
       },
       TargetState::kNotWritable},
      {"RAW without search permission",
       [] {
         fs::create_directory("RAW");
         chmod("RAW", 0666);
       },
       TargetState::kNotWritable},
      {"a link to RAW past a folder the user may not enter",
       [] {
         fs::create_directories("closed/RAW");
         chmod("closed", 0);
         fs::create_directory_symlink("closed/RAW", "RAW");
       },
       TargetState::kNotWritable},
      {"RAW in a working folder without write permission",
       [] {
         fs::create_directory("RAW");
         chmod(".", 0555);
       },
       TargetState::kNotWritable},
      {"RAW missing from a working folder without write permission", [] { chmod(".", 0555); },
       TargetState::kNotWritable},
  };
  if (geteuid() == 0 && NobodysId() == 0) GTEST_SKIP() << "no user nobody to run as";
  for (const auto& c : cases) {
    ScopedTempDir dir;
    WriteFile(kEntry, kBytes);
    c.make();
    const int answer = AsUnprivilegedUser(dir.path(), LookAtTargetThenMove);
    // Back to modes that let the folder be removed.
    for (const char* folder : {".", "RAW", "closed"}) chmod(folder, 0755);
    if (answer == 77) GTEST_SKIP() << "the user cannot enter " << dir.path();
    ASSERT_GE(answer, 0) << c.what << ": the child could not run";
    EXPECT_EQ(Named(static_cast<TargetState>(answer / 2)), Named(c.state)) << c.what;
    const bool moved = answer % 2 == 1;
    EXPECT_EQ(moved, MovesInto(c.state)) << c.what;
    ExpectMovedOrKept(kEntry, fs::path("RAW") / kNewName, moved, c.what);
  }
}

// The look at the move of the entry in, and the move, in one child: the
// look times two, plus one where the entry moved.
int LookInTargetThenMove() {
  PosixPlatform platform(FaultyCalls());
  const EntryLook look = platform.LookInTarget("RAW", kEntry, kNewName);
  const bool moved = MoveAsTheRunDoes(platform, true, kEntry, kNewName, false);
  return static_cast<int>(look) * 2 + (moved ? 1 : 0);
}

// An entry that the user may not take out of its folder stays, and the
// look says so: another user's file in a folder with the sticky bit that
// is not the user's either, and a folder the user may not write to (its
// ".." would change). As root, neither stops a move, so each row runs as
// nobody.
TEST(LookInTarget, SaysWhereTheUserMayNotTakeTheEntryAway) {
  const struct {
    const char* what;
    bool give_folder;  // the folder and all in it made the user's
    void (*make)();
    EntryLook look;
  } cases[] = {
      {"the user's own file", true, [] { WriteFile(kEntry, kBytes); }, EntryLook::kFree},
      {"another user's file in a sticky folder of another user's", false,
       [] {
         WriteFile(kEntry, kBytes);
         fs::create_directory("RAW");
         chmod("RAW", 0777);
         chmod(".", 01777);
       },
       EntryLook::kNotPermitted},
      {"a folder the user may not write to", true,
       [] {
         fs::create_directory(kEntry);
         WriteFile(fs::path(kEntry) / "in it", kBytes);
         chmod(kEntry, 0555);
       },
       EntryLook::kNotPermitted},
  };
  if (geteuid() == 0 && NobodysId() == 0) GTEST_SKIP() << "no user nobody to run as";
  for (const auto& c : cases) {
    ScopedTempDir dir;
    c.make();
    const int answer = AsUnprivilegedUser(dir.path(), LookInTargetThenMove, c.give_folder);
    chmod(".", 0755);
    chmod(kEntry, 0755);
    if (answer == 77) GTEST_SKIP() << "the user cannot enter " << dir.path();
    ASSERT_GE(answer, 0) << c.what << ": the child could not run";
    EXPECT_EQ(Named(static_cast<EntryLook>(answer / 2)), Named(c.look)) << c.what;
    EXPECT_EQ(answer % 2 == 1, c.look == EntryLook::kFree) << c.what;
  }
}

// A line of the mount table for a mount of `device` with the type `type`.
std::string MountLine(dev_t device, const std::string& type, const std::string& optional) {
  return "97 27 " + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
         " / /mnt/point\\040with\\040spaces rw,relatime " + optional + "- " + type +
         " source rw,user_id=0\n";
}

// On FUSE, a mount's type tells whether any move can be made there (see
// kNoSafeMoves in platform_posix.cpp). Each row fakes statfs's FUSE
// answer and a mount table in which the test's folder's device is mounted
// with the row's type, after a line longer than one read of the table
// and a mount of another device that no move can be made on. The table is
// read only on FUSE.
TEST(LookAtTarget, OnFuseTheMountsTypeTellsWhetherMovesCanBeMade) {
  const struct {
    const char* type;
    bool raw_there;
    TargetState state;
  } cases[] = {
      {"fuse.sshfs", true, TargetState::kUnsafeFileSystem},
      {"fuse.sshfs", false, TargetState::kUnsafeFileSystem},
      {"fuse.rclone", true, TargetState::kUnsafeFileSystem},
      {"fuse.s3fs", true, TargetState::kUnsafeFileSystem},
      {"fuse", true, TargetState::kUsable},
      {"fuse", false, TargetState::kMissing},
      {"fuseblk", true, TargetState::kUsable},
      {"fuse.bindfs", true, TargetState::kUsable},
      {"fuse.mergerfs", true, TargetState::kUsable},
      {"fuse.unionfs", true, TargetState::kUsable},
      {"fuse.fuse-overlayfs", true, TargetState::kUsable},
      {"fuse.sshfs2", true, TargetState::kUsable},
  };
  for (const auto& c : cases) {
    for (const std::string optional : {"", "shared:7 master:3 "}) {
      const std::string row = std::string(c.type) + (c.raw_there ? "" : ", RAW missing") +
                              (optional.empty() ? "" : ", with optional fields");
      ScopedTempDir dir;
      if (c.raw_there) fs::create_directory("RAW");
      struct stat here;
      ASSERT_EQ(stat(".", &here), 0);
      const dev_t elsewhere = makedev(major(here.st_dev) + 1, minor(here.st_dev));
      const std::string table_path = (dir.path() / "mountinfo").string();
      WriteFile(table_path, "1 0 0:1 / / rw - ext4 /dev/root rw,data=" + std::string(5000, 'x') +
                                "\n" + MountLine(elsewhere, "fuse.sshfs", optional) +
                                MountLine(here.st_dev, c.type, optional));
      PosixPlatform platform(FaultyCalls());
      faults.on_fuse = true;
      faults.mount_table = table_path.c_str();
      EXPECT_EQ(Named(platform.LookAtTarget("RAW")), Named(c.state)) << row;
      EXPECT_EQ(faults.mount_table_opens, 1) << row;
    }
  }
  // Off FUSE, the table is not read at all, whatever it says.
  ScopedTempDir dir;
  struct statfs file_system;
  ASSERT_EQ(statfs(".", &file_system), 0);
  if (static_cast<unsigned long>(file_system.f_type) == 0x65735546) return;  // the folder is on FUSE
  fs::create_directory("RAW");
  struct stat here;
  ASSERT_EQ(stat(".", &here), 0);
  WriteFile("mountinfo", MountLine(here.st_dev, "fuse.sshfs", ""));
  PosixPlatform platform(FaultyCalls());
  faults.mount_table = "mountinfo";
  EXPECT_EQ(Named(platform.LookAtTarget("RAW")), Named(TargetState::kUsable));
  EXPECT_EQ(Named(platform.LookInTarget("RAW", kEntry, kNewName)), Named(EntryLook::kFree));
  EXPECT_EQ(faults.mount_table_opens, 0);
}

// Looks at the move of `from` to `to`, into RAW or back out of it, and
// then makes it as the run or the undo does (by the fallback where
// `fallback`), checking that the look changed nothing, and that the entry
// moved whole where the look says it moves, and stayed whole otherwise:
// the look.
EntryLook LookThenMove(PosixPlatform& platform, bool into_target, NulEndedName from,
                       NulEndedName to, bool fallback, const std::string& row) {
  const fs::path entry = into_target ? fs::path(from.view()) : fs::path("RAW") / from.view();
  const fs::path destination = into_target ? fs::path("RAW") / to.view() : fs::path(to.view());
  const std::set<std::string> here = Names("."), in_raw = NamesIfAny("RAW");
  const auto links = fs::hard_link_count(entry);
  const EntryLook look = into_target ? platform.LookInTarget("RAW", from, to)
                                     : platform.LookOutOfTarget("RAW", from, to);
  EXPECT_EQ(Names("."), here) << row;
  EXPECT_EQ(NamesIfAny("RAW"), in_raw) << row;
  EXPECT_EQ(fs::hard_link_count(entry), links) << row;
  const bool moved = MoveAsTheRunDoes(platform, into_target, from, to, fallback);
  EXPECT_EQ(moved, Moves(look)) << row;
  ExpectMovedOrKept(entry, destination, moved, row);
  return look;
}

// A move into RAW meets what stands at its new name: nothing (it is made),
// a second name of the entry's own file, left by a move cut short after
// its link (the run completes it), or anything else (it is refused).
TEST(LookInTarget, SaysWhetherTheMoveIsMadeCompletedOrRefused) {
  const struct {
    const char* what;
    void (*make)();  // in a folder with the entry and RAW
    void (*fault)();  // after the platform is made
    std::string new_name;
    EntryLook look;
  } cases[] = {
      {"nothing", [] {}, [] {}, kNewName, EntryLook::kFree},
      {"nothing, RAW missing", [] { fs::remove("RAW"); }, [] {}, kNewName, EntryLook::kFree},
      {"another file", [] { WriteFile("RAW/0001 - A.RAW", "another"); }, [] {}, kNewName,
       EntryLook::kTaken},
      {"a folder", [] { fs::create_directory("RAW/0001 - A.RAW"); }, [] {}, kNewName,
       EntryLook::kTaken},
      {"a link to nothing", [] { fs::create_symlink("nowhere", "RAW/0001 - A.RAW"); }, [] {},
       kNewName, EntryLook::kTaken},
      {"a link to the entry", [] { fs::create_symlink("../A.RAW", "RAW/0001 - A.RAW"); }, [] {},
       kNewName, EntryLook::kTaken},
      {"a second name of the entry's file",
       [] { fs::create_hard_link(kEntry, "RAW/0001 - A.RAW"); }, [] {}, kNewName,
       EntryLook::kSameFile},
      {"a second name of the entry's file, which has a third elsewhere",
       [] {
         fs::create_hard_link(kEntry, "RAW/0001 - A.RAW");
         fs::create_hard_link(kEntry, "copy");
       },
       [] {}, kNewName, EntryLook::kSameFile},
      {"another file of two names",
       [] {
         WriteFile("other", "another");
         fs::create_hard_link("other", "RAW/0001 - A.RAW");
       },
       [] {}, kNewName, EntryLook::kTaken},
      {"a second name, where the holding folders' name is a file's",
       [] {
         fs::create_hard_link(kEntry, "RAW/0001 - A.RAW");
         WriteFile("RAW/.rawsort-moves", "a file of the user's");
       },
       [] {}, kNewName, EntryLook::kTaken},
      {"a second name, where the holding folders' name is a link's",
       [] {
         fs::create_hard_link(kEntry, "RAW/0001 - A.RAW");
         fs::create_directory_symlink("..", "RAW/.rawsort-moves");
       },
       [] {}, kNewName, EntryLook::kTaken},
      {"a second name, where the holding folders are another user's",
       [] {
         fs::create_hard_link(kEntry, "RAW/0001 - A.RAW");
         fs::create_directory("RAW/.rawsort-moves");
       },
       [] { faults.foreign = InodeOf("RAW/.rawsort-moves"); }, kNewName, EntryLook::kTaken},
      {"a second name, where the holding folders are the user's",
       [] {
         fs::create_hard_link(kEntry, "RAW/0001 - A.RAW");
         fs::create_directory("RAW/.rawsort-moves");
       },
       [] {}, kNewName, EntryLook::kSameFile},
      {"a second name whose links a look cannot count",
       [] { fs::create_hard_link(kEntry, "RAW/0001 - A.RAW"); },
       [] { faults.looks_lack = STATX_NLINK; }, kNewName, EntryLook::kTaken},
      // RAW a link to the working folder, and the new name the entry's own:
      // one name, however many its file has elsewhere.
      {"the entry itself, through RAW",
       [] {
         fs::remove("RAW");
         fs::create_directory_symlink(".", "RAW");
         fs::create_hard_link(kEntry, "copy");
       },
       [] {}, kEntry, EntryLook::kTaken},
      {"nothing, at a name longer than a name can be", [] {}, [] {},
       std::string(NAME_MAX + 1, 'x'), EntryLook::kTooLong},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      const std::string row = std::string(c.what) + (fallback ? ", by the fallback" : "");
      ScopedTempDir dir;
      WriteFile(kEntry, kBytes);
      fs::create_directory("RAW");
      c.make();
      PosixPlatform platform(FaultyCalls());
      c.fault();
      const auto links = fs::hard_link_count(kEntry);
      const EntryLook look =
          LookThenMove(platform, true, kEntry, *NulEndedName::Of(c.new_name), fallback, row);
      EXPECT_EQ(Named(look), Named(c.look)) << row;
      // A move completed leaves the file one name fewer.
      if (look == EntryLook::kSameFile) {
        EXPECT_EQ(fs::hard_link_count(fs::path("RAW") / c.new_name), links - 1) << row;
      }
    }
  }
}

// A move back out of RAW, as the undo makes it, meets what stands at the
// old name in the working folder, by the same rules.
TEST(LookOutOfTarget, SaysWhetherTheMoveBackIsMadeCompletedOrRefused) {
  const struct {
    const char* what;
    void (*make)();  // in a folder with RAW and the entry in it
    std::string old_name;
    EntryLook look;
  } cases[] = {
      {"nothing", [] {}, kEntry, EntryLook::kFree},
      {"another file", [] { WriteFile(kEntry, "another"); }, kEntry, EntryLook::kTaken},
      {"a folder", [] { fs::create_directory(kEntry); }, kEntry, EntryLook::kTaken},
      {"a link to the entry", [] { fs::create_symlink("RAW/0001 - A.RAW", kEntry); }, kEntry,
       EntryLook::kTaken},
      {"a second name of the entry's file",
       [] { fs::create_hard_link("RAW/0001 - A.RAW", kEntry); }, kEntry, EntryLook::kSameFile},
      {"a second name, where the holding folders' name is a file's",
       [] {
         fs::create_hard_link("RAW/0001 - A.RAW", kEntry);
         WriteFile("RAW/.rawsort-moves", "a file of the user's");
       },
       kEntry, EntryLook::kTaken},
      {"another file of two names",
       [] {
         WriteFile("other", "another");
         fs::create_hard_link("other", kEntry);
       },
       kEntry, EntryLook::kTaken},
      {"nothing, at a name longer than a name can be", [] {}, std::string(NAME_MAX + 1, 'x'),
       EntryLook::kTooLong},
  };
  for (const auto& c : cases) {
    for (const bool fallback : {false, true}) {
      const std::string row = std::string(c.what) + (fallback ? ", by the fallback" : "");
      ScopedTempDir dir;
      fs::create_directory("RAW");
      WriteFile(fs::path("RAW") / kNewName, kBytes);
      c.make();
      PosixPlatform platform(FaultyCalls());
      const EntryLook look =
          LookThenMove(platform, false, kNewName, *NulEndedName::Of(c.old_name), fallback, row);
      EXPECT_EQ(Named(look), Named(c.look)) << row;
    }
  }
}

// The open of the script, and what WhyNotOpen then says it met; 100
// where it opened. The open fails with the error `failing_open_errno`
// where one is set.
int OpenThenAskWhy() {
  const int open_errno = faults.failing_open_errno;
  PosixPlatform platform(FaultyCalls());
  faults.failing_open_errno = open_errno;
  if (platform.OpenForReading("Sounds.rfs") != nullptr) return 100;
  return static_cast<int>(platform.WhyNotOpen("Sounds.rfs"));
}

// What stands at the script's name, and what WhyNotOpen says of it.
const struct WhyNotOpenCase {
  const char* what;
  void (*make)();
  int open_errno;  // the error the open of the script fails with, where it is made to
  bool unprivileged;  // run as a user without privileges over the files
  OpenFailure failure;
} why_not_open_cases[] = {
    {"nothing", [] {}, 0, false, OpenFailure::kMissing},
    {"a folder", [] { fs::create_directory("Sounds.rfs"); }, 0, false, OpenFailure::kNotAFile},
    {"a fifo", [] { mkfifo("Sounds.rfs", 0600); }, 0, false, OpenFailure::kNotAFile},
    {"a socket",
     [] {
       const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       std::strcpy(address.sun_path, "Sounds.rfs");
       bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address);
       close(listening);
     },
     0, false, OpenFailure::kNotAFile},
    {"a link to nothing", [] { fs::create_symlink("nowhere", "Sounds.rfs"); }, 0, false,
     OpenFailure::kNotAFile},
    {"a link to itself", [] { fs::create_symlink("Sounds.rfs", "Sounds.rfs"); }, 0, false,
     OpenFailure::kNotAFile},
    {"a link to a folder",
     [] {
       fs::create_directory("folder");
       fs::create_directory_symlink("folder", "Sounds.rfs");
     },
     0, false, OpenFailure::kNotAFile},
    {"a file the system fails to open", [] { WriteFile("Sounds.rfs", "data"); }, EIO, false,
     OpenFailure::kUnreadable},
    {"a file with no descriptor left to open it", [] { WriteFile("Sounds.rfs", "data"); },
     EMFILE, false, OpenFailure::kUnreadable},
    {"a file the user may not read",
     [] {
       WriteFile("Sounds.rfs", "data");
       chmod("Sounds.rfs", 0);
     },
     0, true, OpenFailure::kUnreadable},
    {"a link to a file past a folder the user may not enter",
     [] {
       fs::create_directory("closed");
       WriteFile("closed/Sounds.rfs", "data");
       chmod("closed", 0);
       fs::create_symlink("closed/Sounds.rfs", "Sounds.rfs");
     },
     0, true, OpenFailure::kUnreadable},
};

TEST(WhyNotOpen, SaysWhatTheOpenMet) {
  for (const auto& c : why_not_open_cases) {
    if (c.unprivileged) continue;
    ScopedTempDir dir;
    c.make();
    faults.failing_open_errno = c.open_errno;
    const int answer = OpenThenAskWhy();
    ASSERT_NE(answer, 100) << c.what << ": it opened";
    EXPECT_EQ(Named(static_cast<OpenFailure>(answer)), Named(c.failure)) << c.what;
  }
}

// Permissions stop no open of root's: these rows run as nobody.
TEST(WhyNotOpen, SaysWhereTheUserMayNotRead) {
  if (geteuid() == 0 && NobodysId() == 0) GTEST_SKIP() << "no user nobody to run as";
  for (const auto& c : why_not_open_cases) {
    if (!c.unprivileged) continue;
    ScopedTempDir dir;
    c.make();
    const int answer = AsUnprivilegedUser(dir.path(), OpenThenAskWhy);
    chmod("closed", 0755);
    if (answer == 77) GTEST_SKIP() << "the user cannot enter " << dir.path();
    ASSERT_GE(answer, 0) << c.what << ": the child could not run";
    ASSERT_NE(answer, 100) << c.what << ": it opened";
    EXPECT_EQ(Named(static_cast<OpenFailure>(answer)), Named(c.failure)) << c.what;
  }
}

// RAW listed for the undo's dry run: through a link, as the moves reach
// it, and left as it was, with no descriptor kept.
TEST(ListDirectoryEntries, ListsAFolderAsTheMovesReachItAndHoldsNothing) {
  ScopedTempDir dir;
  fs::create_directory("elsewhere");
  for (const char* name : {"0001 - A.RAW", "0002.raw", "notes.txt"}) {
    WriteFile(fs::path("elsewhere") / name, "");
  }
  fs::create_directory_symlink("elsewhere", "RAW");
  WriteFile("file", "");
  PosixPlatform platform(FaultyCalls());
  const std::size_t descriptors = OpenDescriptors();
  NameList names;
  EXPECT_TRUE(platform.ListDirectoryEntries("RAW", ".raw", names));
  std::set<std::string> listed;
  names.ForEach([&](NulEndedName name, bool) {
    listed.emplace(name.view());
    return true;
  });
  EXPECT_EQ(listed, (std::set<std::string>{"0001 - A.RAW", "0002.raw"}));
  NameList none;
  EXPECT_FALSE(platform.ListDirectoryEntries("missing", ".raw", none));
  EXPECT_FALSE(platform.ListDirectoryEntries("file", ".raw", none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(OpenDescriptors(), descriptors);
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
  EXPECT_EQ(RunTool(platform_, platform_, {{}, platform_.NameLeadBytes()}), 0);
  EXPECT_EQ(Moved(), Range(1, 50));
}

// A read that a signal cuts short (on a network or FUSE file system) is
// tried again: what follows is read, not taken for the end of the script.
TEST_F(FaultyRunTest, AReadCutShortByASignalHalfwayReadsOn) {
  faults.read_interrupted_after = half_;
  EXPECT_EQ(RunTool(platform_, platform_, {{}, platform_.NameLeadBytes()}), 0);
  EXPECT_EQ(Moved(), Range(1, 100));
}

// Each errno a write to standard output can fail with, each in a folder of
// its own: the first run moves every file, so a second in the same folder
// would find nothing left to move.
struct OutputError {
  const char* name;
  int error;
};

// How the row is named in the test's name and its messages.
void PrintTo(const OutputError& row, std::ostream* out) { *out << row.name; }

class FailingOutputTest : public FaultyRunTest,
                          public ::testing::WithParamInterface<OutputError> {};

TEST_P(FailingOutputTest, AFailingStandardOutputChangesNothingElse) {
  faults.write_errno = GetParam().error;
  EXPECT_EQ(RunTool(platform_, platform_, {{}, platform_.NameLeadBytes()}), 0);
  EXPECT_EQ(Moved(), Range(1, 100));
}

INSTANTIATE_TEST_SUITE_P(Errors, FailingOutputTest,
                         ::testing::Values(OutputError{"EIO", EIO}, OutputError{"ENOSPC", ENOSPC},
                                           OutputError{"EPIPE", EPIPE}, OutputError{"EBADF", EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultyRunTest, MovesFailingWithAnyErrorLeaveEverythingInPlace) {
  for (int error : {EEXIST, EACCES, EXDEV, EBUSY, ENOENT}) {
    faults.renameat2_errno = error;
    EXPECT_EQ(RunTool(platform_, platform_, {{}, platform_.NameLeadBytes()}), 0)
        << strerror(error);
    EXPECT_EQ(Moved(), std::set<int>()) << strerror(error);
  }
  EXPECT_EQ(faults.linkat_calls, 0);
}

}  // namespace
}  // namespace rawsort
