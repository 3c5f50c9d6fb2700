// The POSIX platform, declared apart so that its own tests can replace the
// system calls it makes, to make them fail on purpose.
#ifndef RAWSORT_PLATFORM_POSIX_H_
#define RAWSORT_PLATFORM_POSIX_H_

#include <dirent.h>
#include <sys/types.h>

#include "platform.h"

namespace rawsort {

// The system calls whose outcome matters, gathered so that tests can put
// failing ones in their place.
struct PosixCalls {
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  dirent* (*readdir)(DIR* directory);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*rmdir)(const char* path);
};

// The system's own calls.
PosixCalls SystemCalls();

class PosixPlatform final : public Platform {
 public:
  explicit PosixPlatform(const PosixCalls& calls = SystemCalls());

  void WriteLine(std::string_view text) override;
  void WaitForEnter() override;
  bool CurrentDirectory(std::string& path) override;
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override;
  bool MakeDirectory(const std::string& name) override;
  bool ListEntries(std::string_view extension, NameList& names) override;
  bool MoveNoReplace(const std::string& from, const std::string& to) override;
  char PathSeparator() const override { return '/'; }

 private:
  // The move for file systems that reject RENAME_NOREPLACE.
  bool MoveWithoutFlag(const std::string& from, const std::string& to);

  const PosixCalls calls_;
  std::string line_;  // the line being written, with its CR LF
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_POSIX_H_
