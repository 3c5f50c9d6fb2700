// The platform on Linux.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform_posix.h"

namespace rawsort {

namespace {

// The stop signal that arrived first, or 0. The handler only records it;
// the run looks at it between entries.
volatile sig_atomic_t stop_signal = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// With C linkage, as a signal handler has. Declared before it is defined:
// the unnamed namespace does not keep clang's -Wmissing-prototypes from
// asking that of a function with C linkage.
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

// Writes `size` bytes unless the descriptor fails, and gives how many of
// them went out.
std::size_t WriteAll(const PosixCalls& calls, int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = calls.write(fd, data + done, size - done);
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
  }
  return done;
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
                    open_existing_at,    CreateAt, close,    fstatat,  statx, renameat2,
                    linkat,   unlinkat,  renameat, mkdir,    mkdirat,  statfs,   getpid,
                    geteuid};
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

namespace {

// The absolute path of the working directory; empty when it has none.
std::string WorkingDirectory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.c_str();
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

PosixPlatform::PosixPlatform(const PosixCalls& calls)
    : calls_(calls),
      start_directory_(WorkingDirectory()),
      fallback_(calls_, [] { return stop_signal != 0; }) {
  // A closed pipe on standard output must not end the run: the write
  // fails with EPIPE instead, and that failure is ignored.
  signal(SIGPIPE, SIG_IGN);
}

PosixPlatform::~PosixPlatform() {
  // Only the handle: what the moves keep in the target directory is
  // cleared by CloseTargetDirectory, or else by the next run.
  if (target_fd_ >= 0) close(target_fd_);
}

std::size_t PosixPlatform::Write(std::string_view bytes) {
  return WriteAll(calls_, STDOUT_FILENO, bytes.data(), bytes.size());
}

void PosixPlatform::WriteError(std::string_view bytes) {
  WriteAll(calls_, STDERR_FILENO, bytes.data(), bytes.size());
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
  return List(AT_FDCWD, extension, names);
}

bool PosixPlatform::ListTargetEntries(std::string_view extension, NameList& names) {
  return target_fd_ >= 0 && List(target_fd_, extension, names);
}

bool PosixPlatform::List(int dir, std::string_view extension, NameList& names) {
  DIR* directory = calls_.opendirat(dir, ".");
  if (directory == nullptr) return false;
  bool complete = true;
  for (;;) {
    errno = 0;
    const dirent* entry = calls_.readdir(directory);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !EndsWithCaseBlind(name, extension)) continue;
    if (!names.Add(name)) {
      complete = false;
      break;
    }
  }
  calls_.closedir(directory);
  return complete;
}

void PosixPlatform::OpenTargetDirectory(const std::string& name, MovedForms forms) {
  forms_ = forms;
  // Held open, the directory is reached through its handle: no path is
  // walked again for each move (a path longer than PATH_MAX could not be),
  // and a working directory renamed during the run keeps its own "RAW".
  target_fd_ = calls_.open(name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target_fd_ < 0 && !start_directory_.empty()) {
    target_path_ = start_directory_;
    if (target_path_.back() != '/') target_path_ += '/';
    target_path_ += name;
    target_path_ += '/';
  }
  if (target_fd_ >= 0) fallback_.Begin(target_fd_, forms_);
}

OpenFailure PosixPlatform::WhyNotOpen(const std::string& name) {
  // Looked at as the open meets it: through a symbolic link.
  struct stat status;
  if (calls_.fstatat(AT_FDCWD, name.c_str(), &status, 0) == 0) {
    // A regular file that did not open: the user may not read it, or the
    // system failed (no descriptor left, an error of the disk).
    return S_ISREG(status.st_mode) ? OpenFailure::kUnreadable : OpenFailure::kNotAFile;
  }
  const int error = errno;
  if (calls_.fstatat(AT_FDCWD, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    // The name stands, but what it leads to cannot be looked at: a link
    // that leads nowhere (or round in a loop) is no file; one that leads
    // past a folder the user may not enter may be an unreadable file.
    return error == EACCES ? OpenFailure::kUnreadable : OpenFailure::kNotAFile;
  }
  return errno == ENOENT ? OpenFailure::kMissing : OpenFailure::kUnreadable;
}

bool PosixPlatform::ListDirectoryEntries(const std::string& directory,
                                         std::string_view extension, NameList& names) {
  const int dir = calls_.open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool listed = List(dir, extension, names);
  calls_.close(dir);
  return listed;
}

namespace {

// The type that statfs(2) gives every FUSE file system (FUSE_SUPER_MAGIC):
// only those need their mount's own type looked up.
constexpr unsigned long kFuseMagic = 0x65735546;

// The FUSE file systems on which the run's moves cannot be made at all, by
// their mounts' types in /proc/self/mountinfo. Each refuses
// RENAME_NOREPLACE, so that every move there takes the fallback
// (fallback_moves.cpp), and the fallback moves no file on it:
//   - "fuse.sshfs": sshfs makes up an inode number for each path it is
//     asked about, so that a file's two names show as two files and a move
//     could never tell that its link took (LinksShowOneFile);
//     tests/sshfs_test.py shows it;
//   - "fuse.rclone": rclone's mounts have no hard links (a link fails with
//     EIO), so the fallback cannot make its first step;
//   - "fuse.s3fs": nor have s3fs's mounts of object storage, as its own
//     documentation says.
// Any other FUSE mount is taken to move, as those that are known to do
// (bindfs, which shows as plain "fuse"; ntfs-3g, "fuseblk", or "fuse" on
// an image file; mergerfs; unionfs-fuse; fuse-overlayfs, which takes the
// flag itself), and an unknown one shows what it does in the run. exFAT
// through FUSE has no hard links either, but its mounts are "fuseblk" as
// ntfs-3g's are, and the two cannot be told apart by type.
constexpr std::string_view kNoSafeMoves[] = {"fuse.sshfs", "fuse.rclone", "fuse.s3fs"};

// Whether the mount table lists a mount of the device `device`
// ("major:minor") whose type is one of kNoSafeMoves. Each of its lines is
// one mount: the third field is the device, and the field after the lone
// "-" that ends the optional fields is the type. The table is read a chunk
// at a time and each field kept only to the length of the longest that
// can match, so that lines of any length cost no memory.
bool MountedWithoutSafeMoves(const PosixCalls& calls, std::string_view device) {
  const int fd = calls.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char field[64];
  std::size_t length = 0;
  bool cut = false;         // the field is longer than `field` holds
  std::size_t index = 0;    // the field's number in its line, from 0
  bool of_device = false;   // the line is a mount of `device`
  std::size_t type_index = 0;  // the number of the type's field, once known
  bool found = false;
  char chunk[4096];
  while (!found) {
    const ssize_t got = calls.read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !found; ++i) {
      const char c = chunk[i];
      if (c != ' ' && c != '\n') {
        if (length < sizeof field) {
          field[length++] = c;
        } else {
          cut = true;
        }
        continue;
      }
      const std::string_view value = cut ? std::string_view() : std::string_view(field, length);
      if (index == 2) {
        of_device = value == device;
      } else if (index > 5 && type_index == 0 && value == "-") {
        type_index = index + 1;
      } else if (of_device && index == type_index) {
        for (const std::string_view type : kNoSafeMoves) found = found || value == type;
      }
      length = 0;
      cut = false;
      ++index;
      if (c == '\n') {
        index = type_index = 0;
        of_device = false;
      }
    }
  }
  calls.close(fd);
  return found;
}

}  // namespace

bool PosixPlatform::MovesCanBeMade(const char* path, dev_t device) {
  // Only a FUSE mount costs more than this one look.
  struct statfs file_system;
  if (calls_.statfs(path, &file_system) != 0 ||
      static_cast<unsigned long>(file_system.f_type) != kFuseMagic) {
    return true;
  }
  const std::string numbers = std::to_string(major(device)) + ':' + std::to_string(minor(device));
  return !MountedWithoutSafeMoves(calls_, numbers);
}

bool PosixPlatform::OnOneMount(const char* path) {
  // A rename between two mounts fails with EXDEV even where both show one
  // file system (a bind mount of a folder of the same disk): the mounts'
  // own numbers tell them apart, where the system gives them. The kernel
  // puts the number (stx_mnt_id) in the eight bytes after stx_dev_minor,
  // which older C libraries leave among the spare words.
  constexpr std::size_t kMountIdAt = offsetof(struct statx, stx_dev_minor) + 4;
  static_assert(kMountIdAt + sizeof(std::uint64_t) <= sizeof(struct statx));
  struct statx looks[2];
  const char* const paths[2] = {path, "."};
  std::uint64_t mounts[2];
  for (int i = 0; i < 2; ++i) {
    if (calls_.statx(AT_FDCWD, paths[i], 0, STATX_MNT_ID, &looks[i]) != 0 ||
        (looks[i].stx_mask & STATX_MNT_ID) == 0) {
      return true;
    }
    std::memcpy(&mounts[i], reinterpret_cast<const char*>(&looks[i]) + kMountIdAt,
                sizeof mounts[i]);
  }
  return mounts[0] == mounts[1];
}

bool PosixPlatform::MayChangeNames(const char* path) {
  // As the user running the tool, with its privileges: write to add and
  // remove names, search to reach them.
  return faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

TargetState PosixPlatform::LookAtTarget(const std::string& directory) {
  // The directory as a move reaches it: through a symbolic link, as it is
  // opened.
  const char* const path = directory.c_str();
  struct stat status;
  if (calls_.fstatat(AT_FDCWD, path, &status, 0) != 0) {
    const int error = errno;
    if (calls_.fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link that leads nowhere: to nothing, round in a loop, or through
      // a file; or past a folder the user may not enter.
      if (!S_ISLNK(status.st_mode)) return TargetState::kNotAFolder;
      return error == EACCES ? TargetState::kNotWritable : TargetState::kDanglingLink;
    }
    // The working directory cannot be searched, or nothing has the name:
    // the run then makes the directory in the working directory, on its
    // file system.
    if (errno != ENOENT || !MayChangeNames(".")) return TargetState::kNotWritable;
    struct stat working;
    if (calls_.fstatat(AT_FDCWD, ".", &working, 0) == 0 && !MovesCanBeMade(".", working.st_dev)) {
      return TargetState::kUnsafeFileSystem;
    }
    return TargetState::kMissing;
  }
  if (!S_ISDIR(status.st_mode)) return TargetState::kNotAFolder;
  struct stat working;
  if ((calls_.fstatat(AT_FDCWD, ".", &working, 0) == 0 && working.st_dev != status.st_dev) ||
      !OnOneMount(path)) {
    return TargetState::kOtherFileSystem;
  }
  if (!MayChangeNames(path) || !MayChangeNames(".")) return TargetState::kNotWritable;
  return MovesCanBeMade(path, status.st_dev) ? TargetState::kUsable
                                              : TargetState::kUnsafeFileSystem;
}

EntryLook PosixPlatform::TakenOrCompleted(const std::string& directory, bool into_target,
                                          NulEndedName from, NulEndedName to,
                                          const struct stat& standing) {
  // A folder is never a second name of anything.
  if (S_ISDIR(standing.st_mode)) return EntryLook::kTaken;
  const int target = calls_.open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (target < 0) return EntryLook::kTaken;
  const MoveSides move = into_target ? MoveSides::Into(target, from.c_str(), to.c_str())
                                     : MoveSides::OutOf(target, from.c_str(), to.c_str());
  const bool completes = fallback_.WouldCompleteEarlierMove(target, move);
  calls_.close(target);
  return completes ? EntryLook::kSameFile : EntryLook::kTaken;
}

EntryLook PosixPlatform::LookInTarget(const std::string& directory, NulEndedName entry,
                                      NulEndedName new_name) {
  if (!FitsInName(new_name.view())) return EntryLook::kTooLong;
  looked_at_.assign(directory).append(1, '/').append(new_name.view());
  struct stat status;
  if (calls_.fstatat(AT_FDCWD, looked_at_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENAMETOOLONG) return EntryLook::kTooLong;
    return MayTakeAway(".", entry) ? EntryLook::kFree : EntryLook::kNotPermitted;
  }
  // Taken: by the entry's own file, under a second name, the run
  // completes the move (renameat2 refuses it with EEXIST, and the moves
  // complete it as a move cut short after its link).
  return TakenOrCompleted(directory, true, entry, new_name, status);
}

bool PosixPlatform::MayTakeAway(const char* folder, NulEndedName entry) {
  // Where the system cannot tell, the move itself will.
  struct stat parent, status;
  looked_at_.assign(folder).append(1, '/').append(entry.view());
  if (calls_.fstatat(AT_FDCWD, folder, &parent, 0) != 0 ||
      calls_.fstatat(AT_FDCWD, looked_at_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return true;
  }
  // In a folder with the sticky bit (as /tmp has), only the entry's owner,
  // the folder's owner or root may rename an entry away (EPERM).
  const uid_t user = calls_.geteuid();
  if ((parent.st_mode & S_ISVTX) != 0 && user != 0 && status.st_uid != user &&
      parent.st_uid != user) {
    return false;
  }
  // A folder that goes to another parent has its ".." changed, which needs
  // the right to write to it (EACCES).
  return !S_ISDIR(status.st_mode) ||
         faccessat(AT_FDCWD, looked_at_.c_str(), W_OK, AT_EACCESS) == 0;
}

EntryLook PosixPlatform::LookOutOfTarget(const std::string& directory, NulEndedName entry,
                                         NulEndedName old_name) {
  if (!FitsInName(old_name.view())) return EntryLook::kTooLong;
  struct stat status;
  if (calls_.fstatat(AT_FDCWD, old_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENAMETOOLONG) return EntryLook::kTooLong;
    return MayTakeAway(directory.c_str(), entry) ? EntryLook::kFree : EntryLook::kNotPermitted;
  }
  return TakenOrCompleted(directory, false, entry, old_name, status);
}

bool PosixPlatform::FitsInName(std::string_view name) {
  // The longest name of every file system Linux has in common use.
  return name.size() <= NAME_MAX;
}

void PosixPlatform::CloseTargetDirectory() {
  fallback_.End();
  if (target_fd_ >= 0) calls_.close(target_fd_);
  target_fd_ = -1;
  target_path_.clear();
}

bool PosixPlatform::MoveIntoTarget(NulEndedName from, NulEndedName new_name) {
  return Move(true, from, new_name);
}

bool PosixPlatform::MoveOutOfTarget(NulEndedName from, NulEndedName to) {
  return Move(false, from, to);
}

bool PosixPlatform::Sides(bool into_target, NulEndedName from, NulEndedName to,
                          MoveSides& move) {
  // The held-open target takes its name as it is; only a target named by
  // its path needs a path built.
  const NulEndedName in_target = into_target ? to : from;
  int target_dir = target_fd_;
  const char* target_name = in_target.c_str();
  if (target_fd_ < 0) {
    if (target_path_.empty()) return false;
    target_dir = AT_FDCWD;
    to_.assign(target_path_);
    to_.append(in_target.view());
    target_name = to_.c_str();
  }
  move = into_target ? MoveSides::Into(target_dir, from.c_str(), target_name)
                     : MoveSides::OutOf(target_dir, target_name, to.c_str());
  return true;
}

bool PosixPlatform::Move(bool into_target, NulEndedName from, NulEndedName to) {
  MoveSides move;
  if (!Sides(into_target, from, to, move)) return false;
  if (!no_replace_refused_) {
    // RENAME_NOREPLACE makes the kernel refuse an existing target inside
    // the rename itself: no other process can slip an entry in between.
    if (calls_.renameat2(move.from_dir, move.from, move.to_dir, move.to, RENAME_NOREPLACE) == 0) {
      return true;
    }
    const int error = errno;
    // The target may be this very file under its new name, left by a move
    // that was cut short after its link. Its holding folders are reached
    // only through the target held open.
    if (error == EEXIST) return target_fd_ >= 0 && fallback_.CompleteEarlierMove(move);
    // Only a file system that does not know the flag gets the fallback;
    // every other failure (no permission, another file system: never a cue
    // to copy) is final. The working directory and the target stay on
    // their file systems for the whole run, so the flag is not tried again.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return false;
    no_replace_refused_ = true;
  }
  if (target_fd_ < 0) {
    // The fallback walks the holding folders from the target held open:
    // one more try at opening it, by its path, and the move's sides again
    // with it.
    target_fd_ = calls_.openat(AT_FDCWD, target_path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target_fd_ < 0) return false;
    target_path_.clear();
    fallback_.UseTarget(target_fd_, forms_);
    Sides(into_target, from, to, move);
  }
  return fallback_.Move(move);
}

std::unique_ptr<Platform> MakeSystemPlatform() {
  CatchStopSignals();
  return std::make_unique<PosixPlatform>();
}

}  // namespace rawsort
