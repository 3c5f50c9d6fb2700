// The Linux platform, declared apart so that its own tests can replace the
// system calls it makes, to make them fail on purpose.
#ifndef RAWSORT_PLATFORM_POSIX_H_
#define RAWSORT_PLATFORM_POSIX_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace rawsort {

// The system calls whose outcome matters, gathered so that tests can put
// failing ones in their place.
struct PosixCalls {
  ssize_t (*read)(int fd, void* buffer, size_t size);
  ssize_t (*write)(int fd, const void* data, size_t size);
  dirent* (*readdir)(DIR* directory);
  DIR* (*opendirat)(int dir, const char* path);
  int (*closedir)(DIR* directory);
  int (*open)(const char* path, int flags);  // never with O_CREAT
  int (*fstatat)(int dir, const char* path, struct stat* status, int flags);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*mkdir)(const char* path, mode_t mode);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  pid_t (*getpid)();  // names the folder where this instance's moves hold names
};

// The system's own calls.
PosixCalls SystemCalls();

// Catches the interrupt, terminate and hang-up signals from now on, so that
// a run asked to stop finishes the entry in hand first. A signal that the
// tool was started with ignored (under nohup, say) stays ignored.
void CatchStopSignals();

class PosixPlatform final : public Platform {
 public:
  explicit PosixPlatform(const PosixCalls& calls = SystemCalls());
  ~PosixPlatform() override;
  PosixPlatform(const PosixPlatform&) = delete;
  PosixPlatform& operator=(const PosixPlatform&) = delete;

  std::size_t Write(std::string_view bytes) override;
  bool OutputIsTerminal() override;
  void WaitForEnter() override;
  bool StopRequested() override;
  bool CurrentDirectory(std::string& path) override;
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override;
  bool MakeDirectory(const std::string& name) override;
  bool ListEntries(std::string_view extension, NameList& names) override;
  void OpenTargetDirectory(const std::string& start_directory, const std::string& name) override;
  void CloseTargetDirectory() override;
  bool MoveIntoTarget(std::string_view from, std::string_view new_name) override;
  void EndIfStopRequested() override;

 private:
  // The moves for file systems that reject RENAME_NOREPLACE: `from` is the
  // old name in the working directory, `to` the new one as the target
  // directory's calls take it, `new_name` the new name alone.
  bool LinkThenTakeOldName(const std::string& from, const std::string& to,
                           std::string_view new_name);
  bool CheckThenRenameDirectory(const std::string& from, const std::string& to);
  // Completes a move whose link is already made, as a move cut short
  // after its link leaves it.
  bool CompleteEarlierMove(const std::string& from, const std::string& to,
                           std::string_view new_name);
  // Takes the old name away once the new name shows the file, or puts back
  // what it took; `seen` is the file looked at under the old name, if any.
  bool TakeOldName(const std::string& from, const std::string& to, std::string_view new_name,
                   const struct stat* seen);
  // Makes holding_folder_ for a move to `new_name`, and the folders it
  // lies in if need be.
  bool MakeHoldingFolder(std::string_view new_name);
  // Clears what moves killed part way left in the holding folders.
  void ClearHoldingFolders();
  // Appends the names in a folder but "." and ".."; false when it cannot
  // be opened.
  bool Entries(int dir, const std::string& path, std::vector<std::string>& names) const;
  // Looks at an entry itself, never through a link.
  bool Status(int dir, const std::string& name, struct stat& status) const;
  // Puts the names of the move in hand in from_ and to_, as the fallback
  // moves take them.
  void KeepNames(std::string_view from, std::string_view new_name);
  // The target directory as the *at calls take it, and a name in it.
  int TargetDirectory() const;
  std::string InTarget(std::string_view name) const;

  const PosixCalls calls_;
  int target_fd_ = -1;       // the target directory held open, or -1
  std::string target_path_;  // else its path with a separator at the end, or empty
  bool no_replace_refused_ = false;  // the file system rejected RENAME_NOREPLACE
  std::string instance_folder_;  // where this instance's moves hold names, once made
  // Buffers of the move in hand, NUL-terminated, kept to reuse their memory.
  std::string from_, to_, holding_folder_, held_;
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_POSIX_H_
