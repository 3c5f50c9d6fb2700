// The moves for a file system that rejects RENAME_NOREPLACE, over the
// calls of PosixCalls: a link, which refuses an existing target
// atomically, then the old name taken away into a holding folder of the
// instance's own in the target directory, and the holding folders'
// clearing. What they uphold is set out in fallback_moves.cpp.
#ifndef RAWSORT_FALLBACK_MOVES_H_
#define RAWSORT_FALLBACK_MOVES_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "posix_calls.h"

namespace rawsort {

class FallbackMoves {
 public:
  explicit FallbackMoves(const PosixCalls& calls) : calls_(calls) {}
  ~FallbackMoves();
  FallbackMoves(const FallbackMoves&) = delete;
  FallbackMoves& operator=(const FallbackMoves&) = delete;

  // Moves into `target_fd`, the target directory held open (the caller
  // keeps it), from now on, and clears first what moves killed part way
  // left in its holding folders.
  void Begin(int target_fd);
  // The same without the clearing, for a target held open only once the
  // first move needed it.
  void UseTarget(int target_fd) { target_fd_ = target_fd; }
  // Ends the moves: removes this instance's holding folders where they are
  // empty, and forgets the target.
  void End();

  // Which way a move goes: from the working directory into the target, or
  // from the target back into the working directory. Either way the
  // holding folders are the target's.
  enum class Direction { kIntoTarget, kOutOfTarget };

  // Moves the entry `from` of the one directory into the other as `to`,
  // never replacing an existing entry; false when it did not move.
  bool Move(Direction direction, const char* from, const char* to);
  // Completes a move that a kill cut short after its link: true once the
  // file at `to` is the one at `from` and its old name is gone.
  bool CompleteEarlierMove(Direction direction, const char* from, const char* to);

 private:
  // Sets the directories that `from` and `to` are in for `direction`.
  void Orient(Direction direction);
  bool CheckThenRenameDirectory(const char* from, const char* to);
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

  const PosixCalls& calls_;
  int target_fd_ = -1;        // the target directory, held open by the caller
  int from_dir_ = -1;         // the directories of the move in hand (Orient)
  int to_dir_ = -1;
  int holding_root_fd_ = -1;  // the folder of all holding folders, once opened
  int instance_fd_ = -1;      // this instance's folder in it, once made
  std::string instance_name_;
  int links_show_one_file_ = -1;  // LinksShowOneFile's answer; -1: not found out yet
};

}  // namespace rawsort

#endif  // RAWSORT_FALLBACK_MOVES_H_
