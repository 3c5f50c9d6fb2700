// The platform on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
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

// With C linkage, as a signal handler has; declared first, as every
// function whose name is seen outside its unit is.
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
// their own.
constexpr char kHoldingFolder[] = ".rawsort-moves";

// Whether two looks at names show one and the same file: the device, the
// inode and the kind. Sizes, times and link counts are not compared: FUSE
// file systems cache them (bindfs shows the size a file had before a write
// when it is looked at under its other name), and a file that a program
// writes to while it moves changes them. Two names that exist at the same
// moment and show one device and inode name one file; a file system that
// shows one file under two identities only makes a move keep both names.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

DIR* OpenDirectoryAt(int dir, const char* path) {
  const int fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) close(fd);
  return directory;
}

}  // namespace

PosixCalls SystemCalls() {
  const auto open_existing = [](const char* path, int flags) { return open(path, flags); };
  return PosixCalls{read,     write,    readdir,  OpenDirectoryAt, closedir, open_existing,
                    fstatat,  renameat2, linkat, unlinkat,        renameat, mkdir,
                    mkdirat,  getpid};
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
  if (target_fd_ >= 0) close(target_fd_);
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
    // "." and ".." never end in an extension of four bytes, so the test
    // below passes them over too.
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
  if (target_fd_ >= 0 || !target_path_.empty()) ClearHoldingFolders();
}

void PosixPlatform::CloseTargetDirectory() {
  // Empty by now, unless a put-back was refused (see TakeOldName), or, for
  // the folder of all of them, another instance is moving as well; then
  // they stay.
  if (!instance_folder_.empty()) {
    calls_.unlinkat(TargetDirectory(), instance_folder_.c_str(), AT_REMOVEDIR);
    calls_.unlinkat(TargetDirectory(), InTarget(kHoldingFolder).c_str(), AT_REMOVEDIR);
    instance_folder_.clear();
  }
  if (target_fd_ >= 0) close(target_fd_);
  target_fd_ = -1;
  target_path_.clear();
}

int PosixPlatform::TargetDirectory() const { return target_fd_ >= 0 ? target_fd_ : AT_FDCWD; }

std::string PosixPlatform::InTarget(std::string_view name) const {
  std::string path = target_path_;  // empty when the directory is held open
  path.append(name);
  return path;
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
    // that was cut short after its link.
    if (error == EEXIST) {
      KeepNames(from, new_name);
      return CompleteEarlierMove(from_, to_, new_name);
    }
    // Only a file system that does not know the flag gets the fallback;
    // every other failure (no permission, another file system: never a cue
    // to copy) is final. The working directory and the target stay on
    // their file systems for the whole run, so the flag is not tried again.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return false;
    no_replace_refused_ = true;
  }
  KeepNames(from, new_name);
  return LinkThenTakeOldName(from_, to_, new_name);
}

void PosixPlatform::KeepNames(std::string_view from, std::string_view new_name) {
  from_.assign(from);
  if (target_fd_ >= 0) to_.assign(new_name);  // else to_ holds the path already
}

bool PosixPlatform::Status(int dir, const std::string& name, struct stat& status) const {
  return calls_.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The moves without RENAME_NOREPLACE uphold, against another instance and
// any other program acting on both directories at any moment, and against
// a kill after any step:
//   - no step removes a name unless another name of the same file has just
//     been seen;
//   - a file that another program put at the old name is put back there,
//     or, where even that is refused, kept whole under the holding name;
//   - true ("ok") only once the file is at its new name and its old name
//     is gone;
//   - what a kill leaves (two names of one file, or a holding name) is
//     completed or cleared by the next run.
// Each step below says which of these it keeps.

bool PosixPlatform::LinkThenTakeOldName(const std::string& from, const std::string& to,
                                        std::string_view new_name) {
  // A new link refuses an existing target atomically. From here the file
  // has two names; a kill leaves both, and the next run completes the move
  // (CompleteEarlierMove).
  if (calls_.linkat(AT_FDCWD, from.c_str(), TargetDirectory(), to.c_str(), 0) == 0) {
    return TakeOldName(from, to, new_name, nullptr);
  }
  const int error = errno;
  struct stat source;
  if (!Status(AT_FDCWD, from, source)) return false;
  // Directories cannot be linked (the system refuses them with EPERM).
  if (S_ISDIR(source.st_mode)) return CheckThenRenameDirectory(from, to);
  // Any other refusal, a file system without hard links among them,
  // leaves the entry where it was.
  if (error != EEXIST) return false;
  struct stat existing;
  return Status(TargetDirectory(), to, existing) && SameFile(source, existing) &&
         TakeOldName(from, to, new_name, &source);
}

bool PosixPlatform::CompleteEarlierMove(const std::string& from, const std::string& to,
                                        std::string_view new_name) {
  struct stat source, existing;
  // A directory is never left under two names: one at the target is
  // another directory.
  if (!Status(AT_FDCWD, from, source) || S_ISDIR(source.st_mode)) return false;
  return Status(TargetDirectory(), to, existing) && SameFile(source, existing) &&
         TakeOldName(from, to, new_name, &source);
}

bool PosixPlatform::TakeOldName(const std::string& from, const std::string& to,
                                std::string_view new_name, const struct stat* seen) {
  const int target = TargetDirectory();
  // The old name is taken away by a rename to a name of the tool's own:
  // whatever stands at the old name at that moment goes there, atomically,
  // so that nothing is removed on the strength of an earlier look. The
  // holding name is kHoldingFolder/instance/new name/old name, in a folder
  // of this instance's alone (see MakeHoldingFolder), so that no other
  // instance can rename anything onto it; and a leftover says by its names
  // where its file belongs.
  if (!MakeHoldingFolder(new_name)) return false;
  held_ = holding_folder_;
  held_ += '/';
  held_ += from;
  for (int tries = 0;; ++tries) {
    if (calls_.renameat(AT_FDCWD, from.c_str(), target, held_.c_str()) == 0) break;
    const int error = errno;
    struct stat now;
    if (error == ENOENT && !Status(AT_FDCWD, from, now) && errno == ENOENT) {
      // The old name is already gone: another instance completed this
      // move while the new name still shows the file that was looked at.
      calls_.unlinkat(target, holding_folder_.c_str(), AT_REMOVEDIR);
      return seen != nullptr && Status(target, to, now) && SameFile(*seen, now);
    }
    calls_.unlinkat(target, holding_folder_.c_str(), AT_REMOVEDIR);
    // ENOENT with the old name there: another run cleared the holding
    // folder away meanwhile (ClearHoldingFolders), and it is made again.
    // Without one nothing is taken: both names stay, and the next run
    // completes the move.
    if (error != ENOENT || tries == 2 || !MakeHoldingFolder(new_name)) return false;
  }
  struct stat held, linked;
  const bool held_seen = Status(target, held_, held);
  if (held_seen && Status(target, to, linked) && SameFile(held, linked)) {
    // What was taken is the file at the new name: the move is done, and
    // only its holding name is left to remove. Should that fail, the next
    // run clears it.
    calls_.unlinkat(target, held_.c_str(), 0);
    calls_.unlinkat(target, holding_folder_.c_str(), AT_REMOVEDIR);
    return true;
  }
  if (!held_seen && errno == ENOENT) {
    // Another run cleared the holding name, which it does only for a file
    // that it saw under the new name or the old one.
    calls_.unlinkat(target, holding_folder_.c_str(), AT_REMOVEDIR);
    return false;
  }
  // What was taken is another program's file, put at the old name after
  // the link; or which file it is cannot be told. Either way it goes back
  // under the old name, by a link, which refuses a name that yet another
  // file has taken meanwhile: then it stays whole under the holding name.
  if (calls_.linkat(target, held_.c_str(), AT_FDCWD, from.c_str(), 0) == 0) {
    calls_.unlinkat(target, held_.c_str(), 0);
    calls_.unlinkat(target, holding_folder_.c_str(), AT_REMOVEDIR);
  }
  return false;
}

bool PosixPlatform::MakeHoldingFolder(std::string_view new_name) {
  const int target = TargetDirectory();
  const std::string root = InTarget(kHoldingFolder);
  for (int tries = 0; tries < 4; ++tries) {
    if (!instance_folder_.empty()) {
      holding_folder_ = instance_folder_;
      holding_folder_ += '/';
      holding_folder_.append(new_name);
      if (calls_.mkdirat(target, holding_folder_.c_str(), 0700) == 0) return true;
      if (errno != ENOENT) return false;
      // Cleared away by another run while it was empty: made again, under
      // the same name, which only this instance uses. One that exists by
      // then is not this instance's, and is not used.
      if (calls_.mkdirat(target, instance_folder_.c_str(), 0700) == 0) continue;
      if (errno != ENOENT) return false;
    } else {
      // The instance's folder is named after the process, and made with
      // mkdir, which refuses a name that exists: a leftover of an earlier
      // process with the same number is passed over.
      const std::string base = root + '/' + std::to_string(calls_.getpid()) + '.';
      for (int n = 0; n < 100; ++n) {
        const std::string name = base + std::to_string(n);
        if (calls_.mkdirat(target, name.c_str(), 0700) == 0) {
          instance_folder_ = name;
          break;
        }
        if (errno != EEXIST) break;
      }
      if (!instance_folder_.empty()) continue;
      if (errno != ENOENT) return false;
    }
    // The folder of all holding folders is missing: made, or made by
    // another instance meanwhile.
    if (calls_.mkdirat(target, root.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return false;
}

bool PosixPlatform::CheckThenRenameDirectory(const std::string& from, const std::string& to) {
  const int target = TargetDirectory();
  // A directory cannot be linked, so the plain rename is the move left. It
  // never replaces a file, a link or a directory that holds anything (it
  // fails on those), only an empty directory: the target is looked at
  // first, and the window between the look and the rename can cost at most
  // an empty directory put there meanwhile. No content can be lost, and a
  // run killed at any point leaves nothing behind in the target directory.
  struct stat existing;
  if (Status(target, to, existing) || errno != ENOENT) return false;
  return calls_.renameat(AT_FDCWD, from.c_str(), target, to.c_str()) == 0;
}

void PosixPlatform::ClearHoldingFolders() {
  const int target = TargetDirectory();
  const std::string root = InTarget(kHoldingFolder);
  // What a run killed part way through a move left: a holding name whose
  // file is also under its new name or back under its old one goes; a
  // file under no other name stays. Folders are read whole before anything
  // in them is removed.
  try {
    std::vector<std::string> instances;
    if (!Entries(target, root, instances)) return;
    for (const std::string& instance : instances) {
      const std::string instance_folder = root + '/' + instance;
      std::vector<std::string> folders;
      Entries(target, instance_folder, folders);
      for (const std::string& new_name : folders) {
        const std::string folder = instance_folder + '/' + new_name;
        std::vector<std::string> held_names;
        Entries(target, folder, held_names);
        for (const std::string& old_name : held_names) {
          const std::string held = folder + '/' + old_name;
          struct stat file, other;
          if (!Status(target, held, file)) continue;
          if ((Status(target, InTarget(new_name), other) && SameFile(file, other)) ||
              (Status(AT_FDCWD, old_name, other) && SameFile(file, other))) {
            calls_.unlinkat(target, held.c_str(), 0);
          }
        }
        calls_.unlinkat(target, folder.c_str(), AT_REMOVEDIR);
      }
      calls_.unlinkat(target, instance_folder.c_str(), AT_REMOVEDIR);
    }
    calls_.unlinkat(target, root.c_str(), AT_REMOVEDIR);
  } catch (const std::bad_alloc&) {
    // Without memory to read the folders, they wait for the next run.
  }
}

bool PosixPlatform::Entries(int dir, const std::string& path,
                            std::vector<std::string>& names) const {
  DIR* directory = calls_.opendirat(dir, path.c_str());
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
