// The platform on Linux and other POSIX systems.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform_posix.h"

namespace rawsort {

namespace {

// The stop signal that arrived first, or 0. The handler only records it;
// the run looks at it between entries.
volatile sig_atomic_t stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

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

// Writes all of `size` bytes unless the descriptor fails; a failure is
// the caller's to ignore.
void WriteAll(const PosixCalls& calls, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = calls.write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitForDescriptor(fd, POLLOUT);
        continue;
      }
      return;
    }
    if (written == 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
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

// Whether two looks at names show one and the same file. The device and
// the inode say so; the kind, the size and the time of the last change
// must agree as well, so that a file system that gives its files no
// lasting identity is not trusted on the inode number alone.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT) && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

PosixCalls SystemCalls() {
  const auto open_existing = [](const char* path, int flags) { return open(path, flags); };
  return PosixCalls{read,   write,    readdir,  open_existing, fstatat,
                    renameat2, linkat, unlinkat, renameat,      mkdir};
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

void PosixPlatform::Write(std::string_view bytes) {
  WriteAll(calls_, STDOUT_FILENO, bytes.data(), bytes.size());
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
  DIR* directory = opendir(".");
  if (directory == nullptr) return false;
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
    if (EndsWithCaseBlind(name, extension) && !AddName(names, name)) {
      complete = false;
      break;
    }
  }
  closedir(directory);
  return complete;
}

void PosixPlatform::OpenTargetDirectory(const std::string& start_directory,
                                        const std::string& name) {
  // Held open, the directory is reached through its handle: no path is
  // walked again for each move (a path longer than PATH_MAX could not be),
  // and a working directory renamed during the run keeps its own "RAW".
  target_fd_ = calls_.open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target_fd_ >= 0 || start_directory.empty()) return;
  target_path_ = start_directory;
  if (target_path_.back() != '/') target_path_ += '/';
  target_path_ += name;
  target_path_ += '/';
}

bool PosixPlatform::MoveIntoTarget(std::string_view from, std::string_view new_name) {
  if (target_fd_ < 0 && target_path_.empty()) return false;
  from_.assign(from);
  to_.assign(target_fd_ >= 0 ? std::string_view() : std::string_view(target_path_));
  to_.append(new_name);
  const int target = target_fd_ >= 0 ? target_fd_ : AT_FDCWD;
  // RENAME_NOREPLACE makes the kernel refuse an existing target inside the
  // rename itself: no other process can slip an entry in between.
  if (calls_.renameat2(AT_FDCWD, from_.c_str(), target, to_.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  const int error = errno;
  struct stat source;
  if (!Status(AT_FDCWD, from_, source)) return false;
  // The target may be this very file under its new name, left by a move
  // that was cut short after its link (see below).
  if (error == EEXIST) {
    struct stat existing;
    return Status(target, to_, existing) && SameFile(source, existing) &&
           RemoveOldNameOf(source);
  }
  // Only a file system that does not know the flag gets the fallback; every
  // other failure (no permission, another file system: never a cue to
  // copy) is final.
  if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return false;
  return S_ISDIR(source.st_mode) ? CheckThenRenameDirectory() : LinkThenRemoveOldName(source);
}

bool PosixPlatform::Status(int dir, const std::string& name, struct stat& status) const {
  return calls_.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

bool PosixPlatform::LinkThenRemoveOldName(const struct stat& source) {
  const int target = target_fd_ >= 0 ? target_fd_ : AT_FDCWD;
  // A new link refuses an existing target atomically. Until the old name
  // is removed the file has two names; it is never without one, and a run
  // killed in between leaves what the next run completes (see EEXIST).
  if (calls_.linkat(AT_FDCWD, from_.c_str(), target, to_.c_str(), 0) != 0) {
    struct stat existing;
    return errno == EEXIST && Status(target, to_, existing) && SameFile(source, existing) &&
           RemoveOldNameOf(source);
  }
  struct stat linked;
  if (!Status(target, to_, linked) || !SameFile(source, linked)) {
    // The new name does not show the file that was looked at: the old name
    // was replaced just before the link, so that the link holds the
    // newcomer, or this file system gives two names of one file different
    // identities. Either way no removal could be verified: the link is
    // taken back, and the entry stays where it was.
    calls_.unlinkat(target, to_.c_str(), 0);
    return false;
  }
  if (RemoveOldNameOf(source)) return true;
  // The old name would not go: take the new one back, so that the file
  // stays where it was, under one name.
  calls_.unlinkat(target, to_.c_str(), 0);
  return false;
}

bool PosixPlatform::RemoveOldNameOf(const struct stat& source) {
  struct stat now;
  // Gone meanwhile: the file lives on under its new name.
  if (!Status(AT_FDCWD, from_, now)) return errno == ENOENT;
  // Another program put a file of its own in the old name's place: the
  // file that was moved lives under its new name, and the newcomer is left
  // alone.
  if (!SameFile(source, now)) return true;
  // The window left: a file put in the old name's place between the look
  // just above and this removal, a span of two system calls, would lose
  // that name. POSIX has no call that removes a name only while it names a
  // given file.
  return calls_.unlinkat(AT_FDCWD, from_.c_str(), 0) == 0;
}

bool PosixPlatform::CheckThenRenameDirectory() {
  const int target = target_fd_ >= 0 ? target_fd_ : AT_FDCWD;
  // A directory cannot be linked, so the plain rename is the move left. It
  // never replaces a file, a link or a directory that holds anything (it
  // fails on those), only an empty directory: the target is looked at
  // first, and the window between the look and the rename can cost at most
  // an empty directory put there meanwhile. No content can be lost, and a
  // run killed at any point leaves nothing behind in the target directory.
  struct stat existing;
  if (Status(target, to_, existing) || errno != ENOENT) return false;
  return calls_.renameat(AT_FDCWD, from_.c_str(), target, to_.c_str()) == 0;
}

std::unique_ptr<Platform> MakeSystemPlatform() {
  CatchStopSignals();
  return std::make_unique<PosixPlatform>();
}

}  // namespace rawsort
