// The moves on a file system that rejects RENAME_NOREPLACE (FUSE file
// systems such as bindfs and sshfs, ntfs-3g, network shares): a link,
// which refuses an existing target atomically, and then the old name
// taken away into a folder of the instance's own.
#include "fallback_moves.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawsort {

namespace {

// The folder inside the target directory where a move on a file system
// without RENAME_NOREPLACE holds the old name it takes away, until it knows
// what it took: a name no user or other program would give a folder of
// their own. In it, each instance has a folder "<process>.<n>", made when
// its first move needs it and used by all its moves, which holds a name
// under the name of its move's pair that holds both names, "NNNN - <old
// name>": .rawsort-moves/<process>.<n>/<NNNN - old name>. Where that name
// would be longer than a name can be (a move of the number alone, of an
// old name of more than 248 bytes), the move has a folder of its own,
// named after its new name, which holds the old name:
// .rawsort-moves/<process>.<n>/<new name>/<old name>, as every move did
// in earlier versions, whose leftovers are cleared the same way.
constexpr char kHoldingFolder[] = ".rawsort-moves";
// The two names of the file with which an instance finds out how links
// show (see LinksShowOneFile).
constexpr const char* kProbeNames[] = {"link-test.1", "link-test.2"};

// What an afresh look must give for a removal to be decided on it.
constexpr unsigned kIdentity = STATX_TYPE | STATX_INO | STATX_NLINK;

// Whether two looks at names show one and the same file: the device, the
// inode and the kind. Sizes, times and link counts are not compared here:
// FUSE file systems cache them, and a file that a program writes to while
// it moves changes them. This is evidence, not proof (a union file system
// can give two files one inode number), so no name is removed on it alone
// (see KeepsAnotherName).
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}
bool SameFile(const struct statx& a, const struct statx& b) {
  return a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor &&
         a.stx_ino == b.stx_ino && (a.stx_mode & S_IFMT) == (b.stx_mode & S_IFMT);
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

}  // namespace

FallbackMoves::~FallbackMoves() {
  // Only the handles: what the moves keep in the target directory is
  // cleared by End, or else by the next run.
  for (const int fd : {instance_fd_, holding_root_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void FallbackMoves::End() {
  // Empty by now, unless a put-back was refused (see PutBack), or, for
  // the folder of all of them, another instance is moving as well; then
  // they stay. Each is removed by its name in the folder it was made in:
  // a removal of a folder takes only an empty one, and never follows a
  // symbolic link.
  if (instance_fd_ >= 0) LeaveInstanceFolder();
  if (holding_root_fd_ >= 0) {
    Close(holding_root_fd_);
    calls_.unlinkat(target_fd_, kHoldingFolder, AT_REMOVEDIR);
  }
  target_fd_ = -1;
  links_show_one_file_ = -1;
}

void FallbackMoves::UseTarget(int target_fd, MovedForms forms) {
  target_fd_ = target_fd;
  forms_ = forms;
  struct stat target;
  // Without its device no holding folder can be had, and nothing is linked.
  target_device_ = Status(target_fd_, "", target) ? target.st_dev : 0;
}

bool FallbackMoves::Status(int dir, const char* name, struct stat& status) const {
  const int flags = name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  return calls_.fstatat(dir, name, &status, flags) == 0;
}

bool FallbackMoves::LookAfresh(int dir, const char* name, struct statx& look) const {
  return calls_.statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC,
                      kIdentity | STATX_SIZE, &look) == 0 &&
         (look.stx_mask & kIdentity) == kIdentity;
}

void FallbackMoves::Close(int& fd) const {
  if (fd >= 0) calls_.close(fd);
  fd = -1;
}

// The moves without RENAME_NOREPLACE uphold, against another instance and
// any other program acting on both directories at any moment, and against
// a kill after any step:
//   - a name is removed only where its file keeps another name, known at
//     that moment (KeepsAnotherName); on a file system where two names of
//     one file do not show as one file (sshfs), no file is linked and no
//     name is removed at all (LinksShowOneFile). The one exception is the
//     empty file that LinksShowOneFile makes in the instance's own folder
//     to find that out: its two names go once it has looked, or, where a
//     kill left it, at the next run's clearing, and only while it is
//     empty, so no byte is lost;
//   - a file that another program put at the old name is put back there,
//     or, where even that is refused, kept whole under the holding name;
//   - true ("ok") only once the file is at its new name and its old name
//     is gone;
//   - no run leaves a file under two names: a link that a move made is
//     taken back where the old name cannot be taken, or where another run
//     moved the file to the other form of its new name; a move that finds
//     its file also under the other form takes that name away; and what a
//     kill leaves (two names of one file, or a holding name) is completed
//     or cleared by the next run.
// And whatever stands in "RAW" and its holding folders, put there before
// the run or during it: nothing is removed, renamed or looked into but
// what this instance made itself, or what has the holding folders' form
// and owner (HeldNameMayGo). Every holding folder is reached one level at a time
// from the folder above it held open, never through a symbolic link nor
// onto another file system, so no name in them can lead a step outside
// them.
// Each step below says which of these it keeps.
//
// Why this order, and one folder per instance. A move costs five calls
// where all goes well: the link, the rename of the old name into the
// instance's folder, the two afresh looks of KeepsAnotherName, and the
// removal of the held name. Each is a round trip to the file system's
// process on FUSE, so the count is the time. No name is removed with
// fewer looks than the rule's two, and the link and the rename are what
// make the move atomic against other programs, so five is the least this
// rule allows. The other order, the old name renamed into
// the instance's folder first and then linked from there to the new name,
// costs the same five calls once the rule's looks are counted, and a kill
// between its first two steps leaves the file under no name of its own,
// only in the holding folders, until the next run: a user who looks
// finds it gone. In this order the file shows at its old name or its new
// name (or both) at every moment. The price is a target that is taken:
// the link refuses it in one call, and one look at the old name tells
// whether the taken name is the file's own (a move killed after its
// link); a look before the link would save that look for taken targets
// only by paying it for every move. A folder per instance, not per move,
// saves the making, opening and removing of a folder each time; the held
// name says by itself which two names it stands between, and where a
// move leaves a name in it (a refused put-back), the instance goes on in
// a new folder, so that no later move can rename onto that name.

// The rule for every removal of a name: the move, the completion of an
// earlier move, the taking back of a link, the clearing at the start, and
// the moves back. A name may go only where its file, looked at afresh
// (`file`), counts at least two names, and another entry, `other` of
// `other_dir`, looked at afresh now, shows the same file with the same
// count:
//   - the device, the inode and the kind say which file it is. They can be
//     made up: union file systems pass inode numbers through from their
//     branches, so two different files can show one;
//   - the link count is what makes the removal safe whatever identity is
//     made up: a file that counts two names keeps one after one goes. It
//     must agree between the two looks, which also tells two files of one
//     made-up identity apart where their counts differ;
//   - both looks ask the file system itself (AT_STATX_FORCE_SYNC): FUSE
//     caches link counts for about a second, and a count from the cache
//     could be one from before a name went;
//   - sizes and change times are left out: a program that writes to the
//     file while it moves changes them between the two looks, and that
//     file is still the one to move;
//   - a folder is never removed by name: it cannot have two names.
// The tool itself never removes a name outside the holding folders (it
// only renames such a name into them), so the other name stands until
// another program removes it. Hence a file's last name is never removed:
// every removal is of a file that the file system, asked that moment,
// counts a second name for, whatever it makes up of which file that is.
bool FallbackMoves::KeepsAnotherName(const struct statx& file, int other_dir,
                                     const char* other) const {
  struct statx look;
  return !S_ISDIR(file.stx_mode) && file.stx_nlink >= 2 && LookAfresh(other_dir, other, look) &&
         SameFile(file, look) && look.stx_nlink == file.stx_nlink;
}

int FallbackMoves::OpenOwnFolder(int dir, const char* name) const {
  // O_NOFOLLOW with a name of one level: a symbolic link is refused, not
  // followed, and so is anything that is not a folder. A folder of another
  // file system (a mount inside RAW) is left alone: a rename into it would
  // fail, and what it holds is not the tool's.
  int fd = calls_.openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd >= 0 && (!Status(fd, "", status) || status.st_uid != calls_.geteuid() ||
                  status.st_dev != target_device_)) {
    Close(fd);
  }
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
  if (holding >= 0) calls_.close(holding);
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

bool FallbackMoves::HeldName(const MoveSides& move) {
  const std::string_view raw = move.raw_name();
  if (!forms_.old_name_in(raw).empty()) {
    held_name_.assign(raw);
    return true;
  }
  // Of the number alone: the form with the old name, where a name of one
  // level takes it.
  return forms_.other_form(raw, move.old_name(), held_name_) && held_name_.size() <= NAME_MAX;
}

bool FallbackMoves::OpenHold(const MoveSides& move, Hold& hold) {
  try {
    if (HeldName(move)) {
      hold.fd = InstanceFolder();
      hold.name = held_name_.c_str();
      return hold.fd >= 0;
    }
  } catch (const std::bad_alloc&) {
    // Without memory for the name, the move has a folder of its own.
  }
  hold.fd = MakeHoldingFolder(move.to);
  hold.name = move.from;
  hold.folder = move.to;
  return hold.fd >= 0;
}

bool FallbackMoves::MakeHoldAgain(Hold& hold) {
  if (hold.folder != nullptr) {
    RemoveHoldingFolder(hold.fd, hold.folder);
    hold.fd = MakeHoldingFolder(hold.folder);
  } else {
    // Removed by its name where it is still there and empty, as a move's
    // own folder is: the rename may have failed because the old name went.
    LeaveInstanceFolder();
    hold.fd = InstanceFolder();
  }
  return hold.fd >= 0;
}

void FallbackMoves::CloseHold(Hold& hold) {
  if (hold.folder != nullptr) {
    // Left in place where it holds anything.
    RemoveHoldingFolder(hold.fd, hold.folder);
  } else if (hold.left && hold.own && hold.fd == instance_fd_) {
    // The name left says where its file belongs, for the next run's
    // clearing; the moves go on in a new folder of the instance's, where no
    // later move can rename onto it. Removed by its name where it is empty
    // after all (another run cleared the name meanwhile).
    LeaveInstanceFolder();
  }
  hold.fd = -1;
}

bool FallbackMoves::Move(const MoveSides& move) {
  struct statx source;
  Hold hold;
  // Without links that show as one file, or without a place to take the
  // old name into, nothing is linked: a file is never left under two names
  // that no run could complete.
  if (!LinksShowOneFile() || !OpenHold(move, hold)) {
    // A directory is moved without a link or a holding folder.
    return LookAfresh(move.from_dir, move.from, source) && S_ISDIR(source.stx_mode) &&
           CheckThenRenameDirectory(move);
  }
  // A new link refuses an existing target atomically. From here the file
  // has two names; a kill leaves both, and the next run completes the move
  // (CompleteEarlierMove).
  if (calls_.linkat(move.from_dir, move.from, move.to_dir, move.to, 0) == 0) {
    return TakeOldName(move, hold, nullptr);
  }
  const int error = errno;
  // The target taken by this very file, linked by a move that a kill cut
  // short: the move is completed. Directories cannot be linked (the system
  // refuses them with EPERM). Any other refusal, a file system without
  // hard links among them, leaves the entry where it was.
  const bool seen = LookAfresh(move.from_dir, move.from, source);
  if (seen && error == EEXIST && KeepsAnotherName(source, move.to_dir, move.to)) {
    return TakeOldName(move, hold, &source);
  }
  CloseHold(hold);
  return seen && S_ISDIR(source.stx_mode) && CheckThenRenameDirectory(move);
}

bool FallbackMoves::LeftUnderBothNames(const MoveSides& move, struct statx& source) const {
  // Only a file that counts another name, the new one (so never a
  // directory, which is never left under two names).
  return LookAfresh(move.from_dir, move.from, source) &&
         KeepsAnotherName(source, move.to_dir, move.to);
}

bool FallbackMoves::CompleteEarlierMove(const MoveSides& move) {
  struct statx source;
  if (!LeftUnderBothNames(move, source)) return false;
  Hold hold;
  if (!LinksShowOneFile() || !OpenHold(move, hold)) return false;
  return TakeOldName(move, hold, &source);
}

bool FallbackMoves::WouldCompleteEarlierMove(int target_fd, const MoveSides& move) const {
  struct statx source;
  if (!LeftUnderBothNames(move, source)) return false;
  // One name looked at twice, where the target is the working directory
  // reached through a link and the new name is the old: its taking would
  // leave no other name, so TakeOldName puts it back.
  struct stat from_dir, to_dir;
  if (std::strcmp(move.from, move.to) == 0 &&
      (!Status(move.from_dir, "", from_dir) || !Status(move.to_dir, "", to_dir) ||
       SameFile(from_dir, to_dir))) {
    return false;
  }
  // The completion takes the old name into a holding folder (see
  // MakeHoldingFolder): the folder of them all is made where nothing has
  // its name, and used only where it is a folder of the user's own on the
  // target's file system, that the user may add names to.
  struct stat target, root;
  if (!Status(target_fd, "", target)) return false;
  if (!Status(target_fd, kHoldingFolder, root)) return errno == ENOENT;
  return S_ISDIR(root.st_mode) && root.st_uid == calls_.geteuid() &&
         root.st_dev == target.st_dev &&
         faccessat(target_fd, kHoldingFolder, W_OK | X_OK, AT_EACCESS) == 0;
}

int FallbackMoves::Take(int dir, const char* name, Hold& hold) {
  for (int tries = 0;; ++tries) {
    if (calls_.renameat(dir, name, hold.fd, hold.name) == 0) return 0;
    const int error = errno;
    struct stat now;
    if (error != ENOENT || !hold.own || tries == 2) return error;
    if (!Status(dir, name, now) && errno == ENOENT) return ENOENT;
    // ENOENT with the name there: another run cleared the holding folder
    // away meanwhile (Begin), and it is made again.
    if (!MakeHoldAgain(hold)) return error;
  }
}

bool FallbackMoves::Release(Hold& hold) {
  if (calls_.unlinkat(hold.fd, hold.name, 0) == 0) return true;
  hold.left = true;
  return false;
}

bool FallbackMoves::TakeOldName(const MoveSides& move, Hold& hold, const struct statx* seen) {
  // The old name is taken away by a rename into the holding folder, a
  // folder of this instance's alone: whatever stands at the old name at
  // that moment goes there, atomically, so that nothing is removed on the
  // strength of an earlier look, and no other instance can rename anything
  // onto it. A leftover says by its name where its file belongs.
  const int error = Take(move.from_dir, move.from, hold);
  bool moved = false;
  struct statx held;
  if (error == 0) {
    if (LookAfresh(hold.fd, hold.name, held) && KeepsAnotherName(held, move.to_dir, move.to)) {
      // What was taken is the file at the new name: the move is done, and
      // only its holding name is left to remove. Should that fail, the
      // next run clears it.
      moved = true;
      // A file that counted more names stands under the other form of its
      // new name as well, linked by a run of the other form that a kill
      // cut short: that name goes too, into the place the held name left
      // (a rename into a name that stands would replace it).
      if (Release(hold) && held.stx_nlink > 2 &&
          forms_.other_form(move.raw_name(), move.old_name(), other_form_)) {
        TakeSpareName(target_fd_, other_form_.c_str(), hold, move.to_dir, move.to);
      }
    } else if (PutBack(hold, move.from_dir, move.from)) {
      // What was taken is another program's file, put at the old name
      // after the link; or which file it is cannot be told. Either way it
      // went back under the old name, and a link this move made where the
      // file is back at its old name goes.
      if (seen == nullptr) TakeBackLink(move, hold);
    }
  } else if (error == ENOENT && seen != nullptr) {
    // The old name is already gone: another instance completed this move
    // while the new name still shows the file that was looked at.
    struct statx now;
    moved = LookAfresh(move.to_dir, move.to, now) && SameFile(*seen, now);
  } else if (hold.fd >= 0) {
    // The old name cannot be taken (no permission, a folder that only takes
    // new names, a read-only or another file system), or another run moved
    // the file meanwhile: the new name, this move's link or an earlier
    // one's, goes where the file has another name. Without a holding folder
    // both names stay, and the next run completes the move.
    TakeBackLink(move, hold);
  }
  CloseHold(hold);
  return moved;
}

void FallbackMoves::TakeBackLink(const MoveSides& move, Hold& hold) {
  if (TakeSpareName(move.to_dir, move.to, hold, move.from_dir, move.from)) return;
  // Moved by a run of the other form: this link is the file's second name
  // in the target. Tried only where the first try left the place free.
  struct stat held;
  if (hold.fd < 0 || Status(hold.fd, hold.name, held) || errno != ENOENT) return;
  if (move.into_target && forms_.other_form(move.to, move.from, other_form_)) {
    TakeSpareName(move.to_dir, move.to, hold, target_fd_, other_form_.c_str());
  }
}

bool FallbackMoves::TakeSpareName(int dir, const char* name, Hold& hold, int keep_dir,
                                  const char* keep) {
  // Looked at first, so that a name that is not a second name of the file
  // is never taken at all; then taken, atomically, and looked at again as
  // it was taken, since it may have changed in between.
  struct statx spare;
  if (!LookAfresh(dir, name, spare) || !KeepsAnotherName(spare, keep_dir, keep)) return false;
  if (Take(dir, name, hold) != 0) return false;
  if (LookAfresh(hold.fd, hold.name, spare) && KeepsAnotherName(spare, keep_dir, keep)) {
    return Release(hold);
  }
  PutBack(hold, dir, name);
  return false;
}

bool FallbackMoves::PutBack(Hold& hold, int dir, const char* name) {
  // A link refuses a name that yet another file has taken meanwhile: then
  // the file stays whole under the holding name.
  struct statx file;
  if (calls_.linkat(hold.fd, hold.name, dir, name, 0) == 0 &&
      LookAfresh(hold.fd, hold.name, file) && KeepsAnotherName(file, dir, name)) {
    return Release(hold);
  }
  hold.left = true;
  return false;
}

bool FallbackMoves::CheckThenRenameDirectory(const MoveSides& move) {
  // A directory cannot be linked, so the plain rename is the move left. It
  // never replaces a file, a link or a directory that holds anything (it
  // fails on those), only an empty directory: the target is looked at
  // first, and the window between the look and the rename can cost at most
  // an empty directory put there meanwhile. No content can be lost, and a
  // run killed at any point leaves nothing behind in the target directory.
  struct stat existing;
  if (Status(move.to_dir, move.to, existing) || errno != ENOENT) return false;
  return calls_.renameat(move.from_dir, move.from, move.to_dir, move.to) == 0;
}

void FallbackMoves::Begin(int target_fd, MovedForms forms) {
  UseTarget(target_fd, forms);
  // What a run killed part way through a move left, at
  // <instance>/<NNNN - old name> or <instance>/<new name>/<old name> in the
  // holding folders, is cleared by HeldNameMayGo's rule; everything else stays as it is. A folder is
  // removed only by a removal that takes empty folders alone. Folders are
  // read whole before anything in them is removed. A stop asked for ends
  // the clearing between two entries; what is left waits for the next run.
  //
  // A RAW without holding folders costs one look at RAW and one failing
  // open.
  int root = OpenOwnFolder(target_fd_, kHoldingFolder);
  if (root < 0) return;
  try {
    Places places;
    std::vector<std::string> instances;
    if (Status(target_fd_, "", places.target) && Status(AT_FDCWD, ".", places.working) &&
        Entries(root, instances)) {
      for (const std::string& instance : instances) {
        if (stop_requested_()) break;
        if (IsInstanceName(instance)) ClearInstanceFolder(root, instance, places);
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

void FallbackMoves::LeaveInstanceFolder() {
  Close(instance_fd_);
  calls_.unlinkat(holding_root_fd_, instance_name_.c_str(), AT_REMOVEDIR);
}

void FallbackMoves::HeldEntries(int folder, const Places& places,
                                std::vector<std::string>& names) const {
  // Looked at as itself: never "RAW" or the working directory reached
  // another way.
  struct stat here;
  if (Status(folder, "", here) && !SameFile(here, places.target) &&
      !SameFile(here, places.working)) {
    Entries(folder, names);
  }
}

void FallbackMoves::ClearInstanceFolder(int root, const std::string& instance,
                                        const Places& places) {
  int instance_fd = OpenOwnFolder(root, instance.c_str());
  if (instance_fd < 0) return;
  std::vector<std::string> names;
  HeldEntries(instance_fd, places, names);
  for (const std::string& name : names) {
    if (stop_requested_()) break;
    struct statx look;
    if (std::find(std::begin(kProbeNames), std::end(kProbeNames), name) !=
        std::end(kProbeNames)) {
      // A file made only to find out how links show, and killed before it
      // was removed: empty, so removing a name of it loses no byte.
      if (LookAfresh(instance_fd, name.c_str(), look) && S_ISREG(look.stx_mode) &&
          (look.stx_mask & STATX_SIZE) != 0 && look.stx_size == 0) {
        calls_.unlinkat(instance_fd, name.c_str(), 0);
      }
      continue;
    }
    const std::string_view old_name = forms_.old_name_in(name);
    if (!old_name.empty() && LookAfresh(instance_fd, name.c_str(), look) &&
        !S_ISDIR(look.stx_mode)) {
      // A name held in the instance's folder itself, "NNNN - <old name>":
      // the one interpretation, into "RAW", looks at all three names its
      // file may keep, there in either form and in the working directory.
      const std::string old(old_name);
      std::optional<struct statx> file = look;
      ClearHeldName(instance_fd, name.c_str(),
                    {MoveSides::Into(target_fd_, old.c_str(), name.c_str())}, file);
    } else {
      ClearMoveFolder(instance_fd, name, places);
    }
  }
  Close(instance_fd);
  calls_.unlinkat(root, instance.c_str(), AT_REMOVEDIR);
}

void FallbackMoves::ClearMoveFolder(int instance_fd, const std::string& new_name,
                                    const Places& places) {
  int folder = OpenOwnFolder(instance_fd, new_name.c_str());
  if (folder < 0) return;
  std::vector<std::string> held_names;
  HeldEntries(folder, places, held_names);
  for (const std::string& held : held_names) {
    if (stop_requested_()) break;
    std::optional<struct statx> file;
    ClearHeldName(folder, held.c_str(),
                  {MoveSides::Into(target_fd_, held.c_str(), new_name.c_str()),
                   MoveSides::OutOf(target_fd_, held.c_str(), new_name.c_str())},
                  file);
  }
  Close(folder);
  calls_.unlinkat(instance_fd, new_name.c_str(), AT_REMOVEDIR);
}

// The rule for clearing a name that a killed move left held, at the start.
// A name is held either in the instance's folder, under the name of its
// pair that holds both ("NNNN - <old name>"), or, where that is too long,
// in a folder named after the new name of its move, `move.to`, under its
// old name, `move.from`. A held name goes only where:
//   - it was reached one level at a time from "RAW", each level a folder
//     (never a symbolic link) of the user running the tool on the target's
//     file system, and neither "RAW" nor the working directory (Begin,
//     ClearInstanceFolder, ClearMoveFolder, OpenOwnFolder);
//   - its instance's folder has the form "<digits>.<digits>"
//     (IsInstanceName), and the pair of names has a form that the moves
//     were handed (`forms_`), one way or the other: into "RAW",
//     the folder is the new name in "RAW" and the held name one of the
//     working directory; out of it, the folder is the name in the working
//     directory and the held name one of "RAW". A pair such as "0001.RAW"
//     and "0002.RAW" has both forms, and is looked at both ways;
//   - its file keeps another name by KeepsAnotherName's rule, here where
//     links show as one file: at the move's destination (the move is
//     done), at its source (the move never happened), or, in "RAW", under
//     the other form of its name there (a run of the other form moved it).
// `held` is the name in `folder`, and `file` its afresh look, taken on the
// first call that needs it. Which other name it keeps, or kNone: then it
// stays.
FallbackMoves::Kept FallbackMoves::HeldNameMayGo(int folder, const char* held,
                                                 const MoveSides& move,
                                                 std::optional<struct statx>& file) {
  if (!forms_.other_form(move.raw_name(), move.old_name(), other_form_)) return Kept::kNone;
  if (!file) {
    file.emplace();
    // A look that failed is kept as one that tells nothing.
    if (!LookAfresh(folder, held, *file)) file->stx_mask = 0;
  }
  if ((file->stx_mask & kIdentity) != kIdentity) return Kept::kNone;
  // A name whose file counts no other name (the file put aside where its
  // put-back was refused) stays at the cost of that one look.
  if (S_ISDIR(file->stx_mode) || file->stx_nlink < 2 || !LinksShowOneFile()) return Kept::kNone;
  if (KeepsAnotherName(*file, move.to_dir, move.to)) return Kept::kDestination;
  if (KeepsAnotherName(*file, move.from_dir, move.from)) return Kept::kSource;
  if (KeepsAnotherName(*file, target_fd_, other_form_.c_str())) return Kept::kOtherForm;
  return Kept::kNone;
}

void FallbackMoves::ClearHeldName(int folder, const char* held,
                                  std::initializer_list<MoveSides> moves,
                                  std::optional<struct statx>& file) {
  for (const MoveSides& move : moves) {
    const Kept kept = HeldNameMayGo(folder, held, move, file);
    if (kept == Kept::kNone) continue;
    if (calls_.unlinkat(folder, held, 0) != 0) return;
    // Where it counted a third name, the move is completed as the moves
    // complete it (see TakeOldName): the other form of the new name goes,
    // into the place the held name left, in a folder that is not this
    // instance's (never made again).
    if (kept == Kept::kDestination && file->stx_nlink > 2) {
      Hold hold{folder, held, nullptr, false, false};
      TakeSpareName(target_fd_, other_form_.c_str(), hold, move.to_dir, move.to);
    }
    return;
  }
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
