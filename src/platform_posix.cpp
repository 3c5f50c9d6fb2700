// The platform on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform_posix.h"

namespace rawsort {

namespace {

// The stop signal that arrived first, or 0. The handler only records it;
// the run looks at it between entries.
volatile sig_atomic_t stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// With C linkage, as a signal handler has; declared first, as clang's
// -Wmissing-prototypes asks of a function with C linkage even here.
extern "C" void RecordStopSignal(int signal_number);
extern "C" void RecordStopSignal(int signal_number) {
  if (stop_signal == 0) stop_signal = signal_number;
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal_number : kStopSignals) sigaddset(&set, signal_number);
  return set;
}

// True when a stop signal has arrived and is held by the signal mask.
bool StopSignalHeld() {
  sigset_t held;
  if (sigpending(&held) != 0) return false;
  for (const int signal_number : kStopSignals) {
    if (sigismember(&held, signal_number) == 1) return true;
  }
  return false;
}

// Waits until `fd` is ready for `events`, for descriptors that were handed
// to the tool in non-blocking mode.
void WaitForDescriptor(int fd, short events) {
  pollfd waiting{fd, events, 0};
  while (poll(&waiting, 1, -1) < 0 && errno == EINTR) {
  }
}

// Writes the rest of `size` bytes, once a first write has given `written`,
// unless the descriptor fails; gives how many of the `size` went out in
// all.
[[gnu::noinline]] std::size_t WriteRest(const PosixCalls& calls, int fd, const char* data,
                                        std::size_t size, ssize_t written) {
  std::size_t done = 0;
  for (;; written = calls.write(fd, data + done, size - done)) {
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitForDescriptor(fd, POLLOUT);
        continue;
      }
      return done;
    }
    if (written == 0) return done;
    done += static_cast<std::size_t>(written);
    if (done == size) return done;
  }
}

class PosixInputFile final : public InputFile {
 public:
  PosixInputFile(const PosixCalls& calls, int fd) : read_(calls.read), fd_(fd) {}
  ~PosixInputFile() override { close(fd_); }
  PosixInputFile(const PosixInputFile&) = delete;
  PosixInputFile& operator=(const PosixInputFile&) = delete;

  long long Read(char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t got = read_(fd_, buffer, capacity);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }

 private:
  ssize_t (*read_)(int fd, void* buffer, size_t size);
  int fd_;
};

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

DIR* OpenDirectoryAt(int dir, const char* path) {
  const int fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) close(fd);
  return directory;
}

int CreateAt(int dir, const char* name) {
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

PosixCalls SystemCalls() {
  const auto open_existing = [](const char* path, int flags) { return open(path, flags); };
  const auto open_existing_at = [](int dir, const char* path, int flags) {
    return openat(dir, path, flags);
  };
  return PosixCalls{read,     write,     readdir,  OpenDirectoryAt, closedir, open_existing,
                    open_existing_at,    CreateAt, close,    fstatat,  renameat2,
                    linkat,   unlinkat,  renameat, mkdir,    mkdirat,  getpid,   geteuid};
}

void CatchStopSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  // The closing wait lets the signals in itself (see WaitForEnter); the
  // other calls that a signal cuts short are tried again where they
  // matter. SA_RESETHAND: a second signal of the same kind ends the tool at once,
  // for a user who will not wait for the entry in hand.
  action.sa_flags = SA_RESETHAND;
  for (const int signal_number : kStopSignals) {
    struct sigaction previous;
    if (sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(signal_number, &action, nullptr);
  }
}

PosixPlatform::PosixPlatform(const PosixCalls& calls) : calls_(calls) {
  // A closed pipe on standard output must not end the run: the write
  // fails with EPIPE instead, and that failure is ignored.
  signal(SIGPIPE, SIG_IGN);
}

PosixPlatform::~PosixPlatform() {
  // Only the handles: what the moves keep in the target directory is
  // cleared by CloseTargetDirectory, or else by the next run.
  for (const int fd : {instance_fd_, holding_root_fd_, target_fd_}) {
    if (fd >= 0) close(fd);
  }
}

std::size_t PosixPlatform::Write(std::string_view bytes) {
  // A line mostly goes out whole in one call; only a line cut short or a
  // failure takes the loop that waits and retries.
  if (bytes.empty()) return 0;
  const ssize_t written = calls_.write(STDOUT_FILENO, bytes.data(), bytes.size());
  if (written == static_cast<ssize_t>(bytes.size())) return bytes.size();
  return WriteRest(calls_, STDOUT_FILENO, bytes.data(), bytes.size(), written);
}

bool PosixPlatform::OutputIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

void PosixPlatform::WaitForEnter() {
  // The stop signals are let through only inside ppoll: one that comes
  // before is held until then and ends the wait at once, so no signal can
  // slip in between the look at the flag and the wait.
  const sigset_t stops = StopSignalSet();
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &stops, &previous);
  sigset_t letting_in = previous;
  for (const int signal_number : kStopSignals) sigdelset(&letting_in, signal_number);
  char buffer[256];
  while (stop_signal == 0) {
    pollfd waiting{STDIN_FILENO, POLLIN, 0};
    if (ppoll(&waiting, 1, nullptr, &letting_in) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A ppoll that finds the input ready at once puts the mask back without
    // handing over a signal held meanwhile, and input that is always ready
    // (/dev/zero, a file of NUL bytes, a pipe that is kept full) would then
    // hold it for good: such a signal is let in here.
    if (StopSignalHeld()) {
      sigprocmask(SIG_UNBLOCK, &stops, nullptr);
      sigprocmask(SIG_BLOCK, &stops, nullptr);
      continue;
    }
    if ((waiting.revents & POLLNVAL) != 0) break;
    const ssize_t got = calls_.read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      break;
    }
    if (got == 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) break;
  }
  sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool PosixPlatform::StopRequested() { return stop_signal != 0; }

void PosixPlatform::EndIfStopRequested() {
  const int signal_number = stop_signal;
  if (signal_number == 0) return;
  // The signal's own default action, so that whoever started the tool
  // sees it ended by that signal.
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

bool PosixPlatform::CurrentDirectory(std::string& path) {
  std::string buffer(4096, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      path.assign(buffer.c_str());
      return true;
    }
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
}

std::unique_ptr<InputFile> PosixPlatform::OpenForReading(const std::string& name) {
  // O_NONBLOCK keeps a FIFO of that name from holding up the open; anything
  // that is not a regular file is then turned away.
  const int fd = calls_.open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::make_unique<PosixInputFile>(calls_, fd);
}

bool PosixPlatform::MakeDirectory(const std::string& name) {
  return calls_.mkdir(name.c_str(), 0777) == 0;
}

bool PosixPlatform::ListEntries(std::string_view extension, NameList& names) {
  DIR* directory = calls_.opendirat(AT_FDCWD, ".");
  if (directory == nullptr) return false;
  const CaseBlindSuffix suffix(extension);
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = calls_.readdir(directory);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    // "." and ".." never end in an extension of a dot and a letter or
    // more, as ".raw" is, so the test below passes them over too.
    const std::string_view name(entry->d_name);
    if (suffix.EndOf(name) && !names.Add(name)) {
      complete = false;
      break;
    }
  }
  calls_.closedir(directory);
  return complete;
}

void PosixPlatform::OpenTargetDirectory(const std::string& start_directory,
                                        const std::string& name) {
  // Held open, the directory is reached through its handle: no path is
  // walked again for each move (a path longer than PATH_MAX could not be),
  // and a working directory renamed during the run keeps its own "RAW".
  target_fd_ = calls_.open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target_fd_ < 0 && !start_directory.empty()) {
    target_path_ = start_directory;
    if (target_path_.back() != '/') target_path_ += '/';
    target_path_ += name;
    target_path_ += '/';
  }
  if (target_fd_ >= 0) ClearHoldingFolders();
}

void PosixPlatform::Close(int& fd) const {
  if (fd >= 0) calls_.close(fd);
  fd = -1;
}

void PosixPlatform::CloseTargetDirectory() {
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
  Close(target_fd_);
  target_path_.clear();
  links_show_one_file_ = -1;
}

bool PosixPlatform::MoveIntoTarget(std::string_view from, std::string_view new_name) {
  // Both names are followed by a NUL byte (see Platform): the held-open
  // target takes them as they are, and only a target named by its path
  // needs a path built.
  const char* to = new_name.data();
  if (target_fd_ < 0) {
    if (target_path_.empty()) return false;
    to_.assign(target_path_);
    to_.append(new_name);
    to = to_.c_str();
  }
  if (!no_replace_refused_) {
    // RENAME_NOREPLACE makes the kernel refuse an existing target inside
    // the rename itself: no other process can slip an entry in between.
    if (calls_.renameat2(AT_FDCWD, from.data(), TargetDirectory(), to, RENAME_NOREPLACE) == 0) {
      return true;
    }
    const int error = errno;
    // The target may be this very file under its new name, left by a move
    // that was cut short after its link. Its holding folders are reached
    // only through the target held open.
    if (error == EEXIST) return target_fd_ >= 0 && CompleteEarlierMove(from.data(), to);
    // Only a file system that does not know the flag gets the fallback;
    // every other failure (no permission, another file system: never a cue
    // to copy) is final. The working directory and the target stay on
    // their file systems for the whole run, so the flag is not tried again.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return false;
    no_replace_refused_ = true;
  }
  if (target_fd_ < 0) {
    // The fallback walks the holding folders from the target held open:
    // one more try at opening it, by its path.
    target_fd_ = calls_.openat(AT_FDCWD, target_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target_fd_ < 0) return false;
    target_path_.clear();
  }
  return LinkThenTakeOldName(from.data(), new_name.data());
}

int PosixPlatform::TargetDirectory() const { return target_fd_ >= 0 ? target_fd_ : AT_FDCWD; }

bool PosixPlatform::Status(int dir, const char* name, struct stat& status) const {
  const int flags = name[0] == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  return calls_.fstatat(dir, name, &status, flags) == 0;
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
// and owner (ClearHoldingFolders). Every holding folder is reached one
// level at a time from the folder above it held open, never through a
// symbolic link, so no name in them can lead a step outside them.
// Each step below says which of these it keeps.

int PosixPlatform::OpenOwnFolder(int dir, const char* name) const {
  // O_NOFOLLOW with a name of one level: a symbolic link is refused, not
  // followed, and so is anything that is not a folder.
  int fd = calls_.openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd >= 0 && (!Status(fd, "", status) || status.st_uid != calls_.geteuid())) Close(fd);
  return fd;
}

int PosixPlatform::InstanceFolder() {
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

int PosixPlatform::MakeHoldingFolder(const char* to) {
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

void PosixPlatform::RemoveHoldingFolder(int holding, const char* to) {
  calls_.close(holding);
  calls_.unlinkat(instance_fd_, to, AT_REMOVEDIR);
}

bool PosixPlatform::LinksShowOneFile() {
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

bool PosixPlatform::LinkThenTakeOldName(const char* from, const char* to) {
  struct stat source;
  // Without links that show as one file, or without a holding folder to
  // take the old name into, nothing is linked: a file is never left under
  // two names that no run could complete.
  const int holding = LinksShowOneFile() ? MakeHoldingFolder(to) : -1;
  if (holding < 0) {
    // A directory is moved without a link or a holding folder.
    return Status(AT_FDCWD, from, source) && S_ISDIR(source.st_mode) &&
           CheckThenRenameDirectory(from, to);
  }
  // A new link refuses an existing target atomically. From here the file
  // has two names; a kill leaves both, and the next run completes the move
  // (CompleteEarlierMove).
  if (calls_.linkat(AT_FDCWD, from, target_fd_, to, 0) == 0) {
    return TakeOldName(from, to, holding, nullptr);
  }
  const int error = errno;
  if (!Status(AT_FDCWD, from, source)) {
    RemoveHoldingFolder(holding, to);
    return false;
  }
  struct stat existing;
  // Directories cannot be linked (the system refuses them with EPERM). Any
  // other refusal, a file system without hard links among them, leaves
  // the entry where it was.
  if (S_ISDIR(source.st_mode) || error != EEXIST || !Status(target_fd_, to, existing) ||
      !SameFile(source, existing)) {
    RemoveHoldingFolder(holding, to);
    return S_ISDIR(source.st_mode) && CheckThenRenameDirectory(from, to);
  }
  return TakeOldName(from, to, holding, &source);
}

bool PosixPlatform::CompleteEarlierMove(const char* from, const char* to) {
  struct stat source, existing;
  // A directory is never left under two names: one at the target is
  // another directory.
  if (!Status(AT_FDCWD, from, source) || S_ISDIR(source.st_mode)) return false;
  if (!Status(target_fd_, to, existing) || !SameFile(source, existing)) return false;
  const int holding = LinksShowOneFile() ? MakeHoldingFolder(to) : -1;
  return holding >= 0 && TakeOldName(from, to, holding, &source);
}

bool PosixPlatform::TakeOldName(const char* from, const char* to, int holding,
                                const struct stat* seen) {
  // The old name is taken away by a rename into the holding folder, a
  // folder of this instance's alone, under the old name: whatever stands
  // at the old name at that moment goes there, atomically, so that nothing
  // is removed on the strength of an earlier look, and no other instance
  // can rename anything onto it. A leftover says by its names where its
  // file belongs.
  for (int tries = 0;; ++tries) {
    if (calls_.renameat(AT_FDCWD, from, holding, from) == 0) break;
    const int error = errno;
    struct stat now;
    if (error == ENOENT && !Status(AT_FDCWD, from, now) && errno == ENOENT) {
      // The old name is already gone: another instance completed this
      // move while the new name still shows the file that was looked at.
      RemoveHoldingFolder(holding, to);
      return seen != nullptr && Status(target_fd_, to, now) && SameFile(*seen, now);
    }
    RemoveHoldingFolder(holding, to);
    // ENOENT with the old name there: another run cleared the holding
    // folder away meanwhile (ClearHoldingFolders), and it is made again.
    // Without one nothing is taken: both names stay, and the next run
    // completes the move.
    if (error != ENOENT || tries == 2) return false;
    holding = MakeHoldingFolder(to);
    if (holding < 0) return false;
  }
  struct stat held, linked;
  const bool held_seen = Status(holding, from, held);
  if (held_seen && Status(target_fd_, to, linked) && SameFile(held, linked)) {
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
  if (calls_.linkat(holding, from, AT_FDCWD, from, 0) == 0) calls_.unlinkat(holding, from, 0);
  RemoveHoldingFolder(holding, to);
  return false;
}

bool PosixPlatform::CheckThenRenameDirectory(const char* from, const char* to) {
  // A directory cannot be linked, so the plain rename is the move left. It
  // never replaces a file, a link or a directory that holds anything (it
  // fails on those), only an empty directory: the target is looked at
  // first, and the window between the look and the rename can cost at most
  // an empty directory put there meanwhile. No content can be lost, and a
  // run killed at any point leaves nothing behind in the target directory.
  struct stat existing;
  if (Status(target_fd_, to, existing) || errno != ENOENT) return false;
  return calls_.renameat(AT_FDCWD, from, target_fd_, to) == 0;
}

void PosixPlatform::ClearHoldingFolders() {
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
            if (!IsHeldName(new_name, old_name)) continue;
            struct stat file, other;
            if (!Status(folder, old_name.c_str(), file) || S_ISDIR(file.st_mode)) continue;
            if (((Status(target_fd_, new_name.c_str(), other) && SameFile(file, other)) ||
                 (Status(AT_FDCWD, old_name.c_str(), other) && SameFile(file, other))) &&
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

bool PosixPlatform::Entries(int dir, std::vector<std::string>& names) const {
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

std::unique_ptr<Platform> MakeSystemPlatform() {
  CatchStopSignals();
  return std::make_unique<PosixPlatform>();
}

}  // namespace rawsort
