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
  DIR* (*opendirat)(int dir, const char* path);  // never through a symbolic link
  int (*closedir)(DIR* directory);
  int (*open)(const char* path, int flags);  // never with O_CREAT
  int (*openat)(int dir, const char* path, int flags);  // never with O_CREAT
  // Makes a new empty file, never through a symbolic link: a descriptor of
  // it, or -1 when the name exists.
  int (*create)(int dir, const char* name);
  int (*close)(int fd);
  int (*fstatat)(int dir, const char* path, struct stat* status, int flags);
  int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
  int (*unlinkat)(int dir, const char* path, int flags);
  int (*renameat)(int from_dir, const char* from, int to_dir, const char* to);
  int (*mkdir)(const char* path, mode_t mode);
  int (*mkdirat)(int dir, const char* path, mode_t mode);
  pid_t (*getpid)();  // names the folder where this instance's moves hold names
  uid_t (*geteuid)();  // the only owner whose holding folders are used or cleared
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
  // old name in the working directory, `to` the new one in the target
  // directory.
  bool LinkThenTakeOldName(const char* from, const char* to);
  bool CheckThenRenameDirectory(const char* from, const char* to);
  // Completes a move whose link is already made, as a move cut short
  // after its link leaves it.
  bool CompleteEarlierMove(const char* from, const char* to);
  // Takes the old name away, into `holding` (a holding folder made for this
  // move, which it closes and removes), once the new name shows the file,
  // or puts back what it took; `seen` is the file looked at under the old
  // name, if any.
  bool TakeOldName(const char* from, const char* to, int holding, const struct stat* seen);
  // The folder of this instance's own in the holding folders, made if need
  // be: a descriptor of it, or -1.
  int InstanceFolder();
  // Makes the holding folder of a move to `to` in the instance's folder: a
  // descriptor of it, or -1.
  int MakeHoldingFolder(const char* to);
  // Removes a holding folder made by MakeHoldingFolder, and closes it.
  void RemoveHoldingFolder(int holding, const char* to);
  // Whether two names of one file show as one file here: found out once,
  // with a file of the instance's own.
  bool LinksShowOneFile();
  // Clears what moves killed part way left in the holding folders.
  void ClearHoldingFolders();
  // Opens the folder `name` of `dir` as a descriptor, never through a
  // symbolic link, and only when it is a folder of the user running the
  // tool: -1 otherwise.
  int OpenOwnFolder(int dir, const char* name) const;
  // Appends the names in the folder `dir` but "." and ".."; false when it
  // cannot be read.
  bool Entries(int dir, std::vector<std::string>& names) const;
  // Looks at an entry itself, never through a link; an empty name looks at
  // `dir` itself.
  bool Status(int dir, const char* name, struct stat& status) const;
  void Close(int& fd) const;
  // The target directory as the *at calls take it.
  int TargetDirectory() const;

  const PosixCalls calls_;
  int target_fd_ = -1;       // the target directory held open, or -1
  std::string target_path_;  // else its path with a separator at the end, or empty
  bool no_replace_refused_ = false;  // the file system rejected RENAME_NOREPLACE
  int holding_root_fd_ = -1;  // the folder of all holding folders, once opened
  int instance_fd_ = -1;      // this instance's folder in it, once made
  std::string instance_name_;
  int links_show_one_file_ = -1;  // LinksShowOneFile's answer; -1: not found out yet
  std::string to_;  // the new name as a path, where the target is named by its path
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_POSIX_H_
