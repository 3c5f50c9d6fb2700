// The Linux platform, declared apart so that its own tests can replace the
// system calls it makes, to make them fail on purpose.
#ifndef RAWSORT_PLATFORM_POSIX_H_
#define RAWSORT_PLATFORM_POSIX_H_

#include <string>
#include <string_view>

#include "fallback_moves.h"
#include "platform.h"
#include "posix_calls.h"

namespace rawsort {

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
  void WriteError(std::string_view bytes) override;
  bool OutputIsTerminal() override;
  void WaitForEnter() override;
  bool StopRequested() override;
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override;
  bool MakeDirectory(const std::string& name) override;
  bool ListEntries(std::string_view extension, NameList& names) override;
  bool ListTargetEntries(std::string_view extension, NameList& names) override;
  void OpenTargetDirectory(const std::string& name, MovedForms forms) override;
  OpenFailure WhyNotOpen(const std::string& name) override;
  bool ListDirectoryEntries(const std::string& directory, std::string_view extension,
                            NameList& names) override;
  TargetState LookAtTarget(const std::string& directory) override;
  EntryLook LookInTarget(const std::string& directory, NulEndedName entry,
                         NulEndedName new_name) override;
  EntryLook LookOutOfTarget(const std::string& directory, NulEndedName entry,
                            NulEndedName old_name) override;
  bool FitsInName(std::string_view name) override;
  void CloseTargetDirectory() override;
  bool MoveIntoTarget(NulEndedName from, NulEndedName new_name) override;
  bool MoveOutOfTarget(NulEndedName from, NulEndedName to) override;
  void EndIfStopRequested() override;

 private:
  // The moves both ways: `from` and `to` as MoveIntoTarget and
  // MoveOutOfTarget take them.
  bool Move(bool into_target, NulEndedName from, NulEndedName to);
  // Whether the user may rename the entry `entry` of the folder `folder`
  // (a path from the working directory) to another folder, as far as the
  // system can tell without trying.
  bool MayTakeAway(const char* folder, NulEndedName entry);
  // Sets `move` to the sides of a move into the target, or out of it, as
  // the target is reached now: false where it cannot be reached at all.
  bool Sides(bool into_target, NulEndedName from, NulEndedName to, MoveSides& move);
  // Appends the names in the folder `dir` that end in `extension`.
  bool List(int dir, std::string_view extension, NameList& names);
  // The parts of LookAtTarget: whether the moves can be made at all on
  // the file system of `path`, a directory of the device `device`;
  // whether `path` lies on the same mount as the working directory; and
  // whether the user may add and remove names in `path`.
  bool MovesCanBeMade(const char* path, dev_t device);
  bool OnOneMount(const char* path);
  static bool MayChangeNames(const char* path);
  // What a move from `from` to `to`, into the target `directory` or out
  // of it, meets where an entry (`standing`) stands at `to`: kSameFile
  // where the run completes the move, kTaken otherwise.
  EntryLook TakenOrCompleted(const std::string& directory, bool into_target, NulEndedName from,
                             NulEndedName to, const struct stat& standing);

  const PosixCalls calls_;
  // The working directory's absolute path, recorded when the platform is
  // made; empty when the system could not tell it.
  const std::string start_directory_;
  int target_fd_ = -1;       // the target directory held open, or -1
  std::string target_path_;  // else its path with a separator at the end, or empty
  bool no_replace_refused_ = false;  // the file system rejected RENAME_NOREPLACE
  FallbackMoves fallback_;   // the moves where it does
  MovedForms forms_{};  // the forms of the names the moves give
  std::string to_;  // the new name as a path, where the target is named by its path
  std::string looked_at_;  // the path LookInTarget looks at, reused
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_POSIX_H_
