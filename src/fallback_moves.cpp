// The moves on a file system that rejects RENAME_NOREPLACE (FUSE file
// systems such as bindfs and sshfs, ntfs-3g, network shares): a link,
// which refuses an existing target atomically, and then the old name
// taken away into a holding folder of the instance's own.
#include "fallback_moves.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace rawsort {

namespace {

// The folder inside the target directory where a move on a file system
// without RENAME_NOREPLACE holds the old name it takes away, until it knows
// what it took: a name no user or other program would give a folder of
// their own. In it, each instance has a folder "<process>.<n>", and in
// that, each move a folder named after its new name, which holds the old
// name: .rawsort-moves/<process>.<n>/<new name>/<old name>.
constexpr char kHoldingFolder[] = ".rawsort-moves";
// The two names of the file with which an instance finds out how links
// show (see LinksShowOneFile).
constexpr const char* kProbeNames[] = {"link-test.1", "link-test.2"};

// Whether two looks at names show one and the same file: the device, the
// inode and the kind. Sizes, times and link counts are not compared: FUSE
// file systems cache them (bindfs shows the size a file had before a write
// when it is looked at under its other name), and a file that a program
// writes to while it moves changes them. Two names that exist at the same
// moment and show one device and inode name one file, on a file system
// where LinksShowOneFile holds: one that shows two files as one would
// have to give two files one inode number.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The forms of the names in the holding folders. Only what has them is
// ever cleared, since the tool makes nothing else there.
// An instance's folder: "<digits>.<digits>".
bool IsInstanceName(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i != dot && !IsDigit(name[i])) return false;
  }
  return true;
}
// A held old name under the folder of its new name: the new name is the
// sound number and ".RAW", or the sound number, " - " and the old name,
// and the old name, as every name the tool moves, ends in ".RAW".
bool IsHeldName(std::string_view new_name, std::string_view old_name) {
  constexpr std::string_view kRaw = ".RAW";
  constexpr std::string_view kBetween = " - ";
  if (!old_name.ends_with(kRaw) || new_name.size() < 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    if (!IsDigit(new_name[i])) return false;
  }
  const std::string_view rest = new_name.substr(4);
  return rest == kRaw ||
         (rest.starts_with(kBetween) && rest.substr(kBetween.size()) == old_name);
}

}  // namespace

FallbackMoves::~FallbackMoves() {
  // Only the handles: what the moves keep in the target directory is
  // cleared by End, or else by the next run.
  for (const int fd : {instance_fd_, holding_root_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void FallbackMoves::End() {
  // Empty by now, unless a put-back was refused (see TakeOldName), or, for
  // the folder of all of them, another instance is moving as well; then
  // they stay. Each is removed by its name in the folder it was made in:
  // a removal of a folder takes only an empty one, and never follows a
  // symbolic link.
  if (instance_fd_ >= 0) {
    Close(instance_fd_);
    calls_.unlinkat(holding_root_fd_, instance_name_.c_str(), AT_REMOVEDIR);
  }
  if (holding_root_fd_ >= 0) {
    Close(holding_root_fd_);
    calls_.unlinkat(target_fd_, kHoldingFolder, AT_REMOVEDIR);
  }
  target_fd_ = -1;
  links_show_one_file_ = -1;
}

bool FallbackMoves::Status(int dir, const char* name, struct stat& status) const {
  const int flags = name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  return calls_.fstatat(dir, name, &status, flags) == 0;
}

void FallbackMoves::Close(int& fd) const {
  if (fd >= 0) calls_.close(fd);
  fd = -1;
}

// The moves without RENAME_NOREPLACE uphold, against another instance and
// any other program acting on both directories at any moment, and against
// a kill after any step:
//   - no step removes a name unless another name of the same file, in
//     another folder, has just been seen; on a file system where two names
//     of one file do not show as one file (sshfs), no file is linked and
//     no name is removed at all (LinksShowOneFile);
//   - a file that another program put at the old name is put back there,
//     or, where even that is refused, kept whole under the holding name;
//   - true ("ok") only once the file is at its new name and its old name
//     is gone;
//   - what a kill leaves (two names of one file, or a holding name) is
//     completed or cleared by the next run.
// And whatever stands in "RAW" and its holding folders, put there before
// the run or during it: nothing is removed, renamed or looked into but
// what this instance made itself, or what has the holding folders' form
// and owner (Begin). Every holding folder is reached one
// level at a time from the folder above it held open, never through a
// symbolic link, so no name in them can lead a step outside them.
// Each step below says which of these it keeps.

int FallbackMoves::OpenOwnFolder(int dir, const char* name) const {
  // O_NOFOLLOW with a name of one level: a symbolic link is refused, not
  // followed, and so is anything that is not a folder.
  int fd = calls_.openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd >= 0 && (!Status(fd, "", status) || status.st_uid != calls_.geteuid())) Close(fd);
  return fd;
}

int FallbackMoves::InstanceFolder() {
  for (int tries = 0; instance_fd_ < 0 && tries < 3; ++tries) {
    if (holding_root_fd_ < 0) {
      // Made, or made by another instance meanwhile, or there already:
      // used only when it is a folder of the user's own.
      calls_.mkdirat(target_fd_, kHoldingFolder, 0700);
      holding_root_fd_ = OpenOwnFolder(target_fd_, kHoldingFolder);
      if (holding_root_fd_ < 0) return -1;
    }
    // Named after the process, and made with mkdir, which refuses a name
    // that exists: a leftover of an earlier process with the same number
    // is passed over.
    const std::string base = std::to_string(calls_.getpid()) + '.';
    for (int n = 0; n < 100; ++n) {
      instance_name_ = base + std::to_string(n);
      if (calls_.mkdirat(holding_root_fd_, instance_name_.c_str(), 0700) == 0) {
        instance_fd_ = OpenOwnFolder(holding_root_fd_, instance_name_.c_str());
        return instance_fd_;
      }
      if (errno != EEXIST) break;
    }
    // Removed by another run's clear-up while it was empty: made again.
    if (errno != ENOENT) return -1;
    Close(holding_root_fd_);
  }
  return instance_fd_;
}

int FallbackMoves::MakeHoldingFolder(const char* to) {
  for (int tries = 0; tries < 2; ++tries) {
    const int instance = InstanceFolder();
    if (instance < 0) return -1;
    if (calls_.mkdirat(instance, to, 0700) == 0) return OpenOwnFolder(instance, to);
    if (errno != ENOENT) return -1;
    // The instance's folder was cleared away by another run while it was
    // empty: another one is made.
    Close(instance_fd_);
  }
  return -1;
}

void FallbackMoves::RemoveHoldingFolder(int holding, const char* to) {
  calls_.close(holding);
  calls_.unlinkat(instance_fd_, to, AT_REMOVEDIR);
}

bool FallbackMoves::LinksShowOneFile() {
  if (links_show_one_file_ >= 0) return links_show_one_file_ == 1;
  // Two names of one file must show one identity: on sshfs, which makes
  // identities up for each name, they do not, and the fallback would keep
  // every file under both names. A file of the instance's own, in its own
  // folder, is made, linked, looked at under both names and removed.
  links_show_one_file_ = 0;
  const int instance = InstanceFolder();
  if (instance < 0) return false;
  const int made = calls_.create(instance, kProbeNames[0]);
  if (made < 0) return false;
  calls_.close(made);
  struct stat first, second;
  if (calls_.linkat(instance, kProbeNames[0], instance, kProbeNames[1], 0) == 0 &&
      Status(instance, kProbeNames[0], first) && Status(instance, kProbeNames[1], second) &&
      SameFile(first, second)) {
    links_show_one_file_ = 1;
  }
  for (const char* name : kProbeNames) calls_.unlinkat(instance, name, 0);
  return links_show_one_file_ == 1;
}

void FallbackMoves::Orient(Direction direction) {
  from_dir_ = direction == Direction::kIntoTarget ? AT_FDCWD : target_fd_;
  to_dir_ = direction == Direction::kIntoTarget ? target_fd_ : AT_FDCWD;
}

bool FallbackMoves::Move(Direction direction, const char* from, const char* to) {
  Orient(direction);
  struct stat source;
  // Without links that show as one file, or without a holding folder to
  // take the old name into, nothing is linked: a file is never left under
  // two names that no run could complete.
  const int holding = LinksShowOneFile() ? MakeHoldingFolder(to) : -1;
  if (holding < 0) {
    // A directory is moved without a link or a holding folder.
    return Status(from_dir_, from, source) && S_ISDIR(source.st_mode) &&
           CheckThenRenameDirectory(from, to);
  }
  // A new link refuses an existing target atomically. From here the file
  // has two names; a kill leaves both, and the next run completes the move
  // (CompleteEarlierMove).
  if (calls_.linkat(from_dir_, from, to_dir_, to, 0) == 0) {
    return TakeOldName(from, to, holding, nullptr);
  }
  const int error = errno;
  if (!Status(from_dir_, from, source)) {
    RemoveHoldingFolder(holding, to);
    return false;
  }
  struct stat existing;
  // Directories cannot be linked (the system refuses them with EPERM). Any
  // other refusal, a file system without hard links among them, leaves
  // the entry where it was.
  if (S_ISDIR(source.st_mode) || error != EEXIST || !Status(to_dir_, to, existing) ||
      !SameFile(source, existing)) {
    RemoveHoldingFolder(holding, to);
    return S_ISDIR(source.st_mode) && CheckThenRenameDirectory(from, to);
  }
  return TakeOldName(from, to, holding, &source);
}

bool FallbackMoves::CompleteEarlierMove(Direction direction, const char* from, const char* to) {
  Orient(direction);
  struct stat source, existing;
  // A directory is never left under two names: one at the target is
  // another directory.
  if (!Status(from_dir_, from, source) || S_ISDIR(source.st_mode)) return false;
  if (!Status(to_dir_, to, existing) || !SameFile(source, existing)) return false;
  const int holding = LinksShowOneFile() ? MakeHoldingFolder(to) : -1;
  return holding >= 0 && TakeOldName(from, to, holding, &source);
}

bool FallbackMoves::TakeOldName(const char* from, const char* to, int holding,
                                const struct stat* seen) {
  // The old name is taken away by a rename into the holding folder, a
  // folder of this instance's alone, under the old name: whatever stands
  // at the old name at that moment goes there, atomically, so that nothing
  // is removed on the strength of an earlier look, and no other instance
  // can rename anything onto it. A leftover says by its names where its
  // file belongs.
  for (int tries = 0;; ++tries) {
    if (calls_.renameat(from_dir_, from, holding, from) == 0) break;
    const int error = errno;
    struct stat now;
    if (error == ENOENT && !Status(from_dir_, from, now) && errno == ENOENT) {
      // The old name is already gone: another instance completed this
      // move while the new name still shows the file that was looked at.
      RemoveHoldingFolder(holding, to);
      return seen != nullptr && Status(to_dir_, to, now) && SameFile(*seen, now);
    }
    RemoveHoldingFolder(holding, to);
    // ENOENT with the old name there: another run cleared the holding
    // folder away meanwhile (Begin), and it is made again.
    // Without one nothing is taken: both names stay, and the next run
    // completes the move.
    if (error != ENOENT || tries == 2) return false;
    holding = MakeHoldingFolder(to);
    if (holding < 0) return false;
  }
  struct stat held, linked;
  const bool held_seen = Status(holding, from, held);
  if (held_seen && Status(to_dir_, to, linked) && SameFile(held, linked)) {
    // What was taken is the file at the new name: the move is done, and
    // only its holding name is left to remove. Should that fail, the next
    // run clears it.
    calls_.unlinkat(holding, from, 0);
    RemoveHoldingFolder(holding, to);
    return true;
  }
  if (!held_seen && errno == ENOENT) {
    // Another run cleared the holding name, which it does only for a file
    // that it saw under the new name or the old one.
    RemoveHoldingFolder(holding, to);
    return false;
  }
  // What was taken is another program's file, put at the old name after
  // the link; or which file it is cannot be told. Either way it goes back
  // under the old name, by a link, which refuses a name that yet another
  // file has taken meanwhile: then it stays whole under the holding name.
  if (calls_.linkat(holding, from, from_dir_, from, 0) == 0) calls_.unlinkat(holding, from, 0);
  RemoveHoldingFolder(holding, to);
  return false;
}

bool FallbackMoves::CheckThenRenameDirectory(const char* from, const char* to) {
  // A directory cannot be linked, so the plain rename is the move left. It
  // never replaces a file, a link or a directory that holds anything (it
  // fails on those), only an empty directory: the target is looked at
  // first, and the window between the look and the rename can cost at most
  // an empty directory put there meanwhile. No content can be lost, and a
  // run killed at any point leaves nothing behind in the target directory.
  struct stat existing;
  if (Status(to_dir_, to, existing) || errno != ENOENT) return false;
  return calls_.renameat(from_dir_, from, to_dir_, to) == 0;
}

void FallbackMoves::Begin(int target_fd) {
  target_fd_ = target_fd;
  // What a run killed part way through a move left. The rule that makes a
  // held name removable: it stands at <instance>/<new name>/<old name> in
  // the holding folders, each level a real folder (no symbolic link) of
  // the user running the tool, its names of the forms the tool gives them
  // (IsInstanceName, IsHeldName); it is no folder; and at that moment
  // another entry, in another folder ("RAW" under the new name, or the
  // working directory under the old name), shows the same file, on a file
  // system where two names of one file show as one (LinksShowOneFile); two
  // files that both exist never share a device and inode. Then the file
  // has another name, in a folder the holding folder is not, and the held
  // name can never be its last.
  // Everything else stays as it is: a symbolic link, a file where a folder
  // should be, a folder of another user's, a name of any other form, a
  // held name whose file has no other name. A folder is removed only by a
  // removal that takes empty folders alone. Folders are read whole before
  // anything in them is removed.
  //
  // A RAW without holding folders costs one failing open.
  int root = OpenOwnFolder(target_fd_, kHoldingFolder);
  if (root < 0) return;
  struct stat raw, working;
  try {
    std::vector<std::string> instances;
    if (Status(target_fd_, "", raw) && Status(AT_FDCWD, ".", working) &&
        Entries(root, instances)) {
      for (const std::string& instance : instances) {
        if (!IsInstanceName(instance)) continue;
        int instance_fd = OpenOwnFolder(root, instance.c_str());
        if (instance_fd < 0) continue;
        std::vector<std::string> folders;
        Entries(instance_fd, folders);
        for (const std::string& new_name : folders) {
          struct stat probe;
          if (std::find(std::begin(kProbeNames), std::end(kProbeNames), new_name) !=
              std::end(kProbeNames)) {
            // A file made only to find out how links show, and killed
            // before it was removed: empty, so removing a name of it loses
            // no byte.
            if (Status(instance_fd, new_name.c_str(), probe) && S_ISREG(probe.st_mode) &&
                probe.st_size == 0) {
              calls_.unlinkat(instance_fd, new_name.c_str(), 0);
            }
            continue;
          }
          int folder = OpenOwnFolder(instance_fd, new_name.c_str());
          if (folder < 0) continue;
          struct stat here;
          std::vector<std::string> held_names;
          // Looked at as itself: never "RAW" or the working directory
          // reached another way.
          if (Status(folder, "", here) && !SameFile(here, raw) && !SameFile(here, working)) {
            Entries(folder, held_names);
          }
          for (const std::string& old_name : held_names) {
            // A move into "RAW" holds an old name of the working directory
            // under its new name in "RAW"; a move out of it, the other way
            // round.
            if (!IsHeldName(new_name, old_name) && !IsHeldName(old_name, new_name)) continue;
            struct stat file;
            if (!Status(folder, old_name.c_str(), file) || S_ISDIR(file.st_mode)) continue;
            const auto shows_it = [&](int dir, const std::string& name) {
              struct stat other;
              return Status(dir, name.c_str(), other) && SameFile(file, other);
            };
            if ((shows_it(target_fd_, new_name) || shows_it(AT_FDCWD, old_name) ||
                 shows_it(AT_FDCWD, new_name) || shows_it(target_fd_, old_name)) &&
                LinksShowOneFile()) {
              calls_.unlinkat(folder, old_name.c_str(), 0);
            }
          }
          Close(folder);
          calls_.unlinkat(instance_fd, new_name.c_str(), AT_REMOVEDIR);
        }
        Close(instance_fd);
        calls_.unlinkat(root, instance.c_str(), AT_REMOVEDIR);
      }
    }
  } catch (const std::bad_alloc&) {
    // Without memory to read the folders, they wait for the next run.
  }
  Close(root);
  // Left as it is when it holds anything, this instance's own folder
  // among them.
  calls_.unlinkat(target_fd_, kHoldingFolder, AT_REMOVEDIR);
}

bool FallbackMoves::Entries(int dir, std::vector<std::string>& names) const {
  // Read through a new handle of the folder itself: "." never leads
  // elsewhere.
  DIR* directory = calls_.opendirat(dir, ".");
  if (directory == nullptr) return false;
  try {
    while (const dirent* entry = calls_.readdir(directory)) {
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
  } catch (...) {
    calls_.closedir(directory);
    throw;
  }
  calls_.closedir(directory);
  return true;
}

}  // namespace rawsort
