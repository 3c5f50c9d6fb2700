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

bool IsDirectory(const char* path) {
  struct stat status;
  return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

PosixCalls SystemCalls() {
  return PosixCalls{read, write, readdir, renameat2, linkat, unlink, mkdir, rename, rmdir};
}

PosixPlatform::PosixPlatform(const PosixCalls& calls) : calls_(calls) {
  // A closed pipe on standard output must not end the run: the write
  // fails with EPIPE instead, and that failure is ignored.
  signal(SIGPIPE, SIG_IGN);
}

void PosixPlatform::WriteLine(std::string_view text) {
  // One write per line, so that each line is out before the tool goes on
  // and a run that is killed has printed exactly what it did.
  line_.assign(text);
  line_.push_back(13);  // CR
  line_.push_back(10);  // LF
  WriteAll(calls_, STDOUT_FILENO, line_.data(), line_.size());
}

void PosixPlatform::WaitForEnter() {
  char buffer[256];
  for (;;) {
    const ssize_t got = calls_.read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitForDescriptor(STDIN_FILENO, POLLIN);
        continue;
      }
      return;
    }
    if (got == 0 || std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) {
      return;
    }
  }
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
  const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
    if (EndsWithCaseBlind(name, extension)) names.Add(name);
  }
  closedir(directory);
  return complete;
}

bool PosixPlatform::MoveNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target inside the
  // rename itself: no other process can slip an entry in between.
  if (calls_.renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Only a file system that does not know the flag gets the fallback; every
  // other failure (an existing target, no permission, another file system:
  // never a cue to copy) is final.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  return MoveWithoutFlag(from, to);
}

bool PosixPlatform::MoveWithoutFlag(const std::string& from, const std::string& to) {
  if (!IsDirectory(from.c_str())) {
    // A new link refuses an existing target atomically. Until the old name
    // is removed the entry has two names; it is never without one.
    if (calls_.linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return false;
    if (calls_.unlink(from.c_str()) == 0) return true;
    // The old name would not go: take the new one back, so that the entry
    // stays where it was.
    calls_.unlink(to.c_str());
    return false;
  }
  // A directory cannot be linked. An empty directory of our own is made at
  // the target first (which refuses an existing entry atomically), and the
  // rename then replaces only that: a rename never replaces a file or a
  // directory that is not empty with a directory. The window left is
  // between the two steps, where another process would have to remove our
  // placeholder and put an empty directory of its own there.
  if (calls_.mkdir(to.c_str(), 0700) != 0) return false;
  if (calls_.rename(from.c_str(), to.c_str()) == 0) return true;
  calls_.rmdir(to.c_str());
  return false;
}

std::unique_ptr<Platform> MakeSystemPlatform() { return std::make_unique<PosixPlatform>(); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

}  // namespace rawsort
