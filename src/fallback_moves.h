// The moves for a file system that rejects RENAME_NOREPLACE, over the
// calls of PosixCalls: a link, which refuses an existing target
// atomically, then the old name taken away into the instance's own folder
// in the target directory, and the clearing of those folders. What they
// uphold, and why in this order, is set out in fallback_moves.cpp.
#ifndef RAWSORT_FALLBACK_MOVES_H_
#define RAWSORT_FALLBACK_MOVES_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"
#include "posix_calls.h"

namespace rawsort {

// One move, decoded once from which way it goes: the entry `from` of
// `from_dir` to go to `to` of `to_dir`. Into the target, `from` is a name
// of the working directory and `to` its new name in the target; out of
// the target, the other way round.
struct MoveSides {
  // A move from the working directory into the target `target_dir`.
  static MoveSides Into(int target_dir, const char* from, const char* to) {
    return {true, AT_FDCWD, from, target_dir, to};
  }
  // A move from the target `target_dir` back into the working directory.
  static MoveSides OutOf(int target_dir, const char* from, const char* to) {
    return {false, target_dir, from, AT_FDCWD, to};
  }
  // The entry's name in the target, and the name it has outside it.
  const char* raw_name() const { return into_target ? to : from; }
  const char* old_name() const { return into_target ? from : to; }

  bool into_target;
  int from_dir;
  const char* from;
  int to_dir;
  const char* to;
};

class FallbackMoves {
 public:
  // `stop_requested` tells whether the user asked the tool to stop: the
  // clearing at the start looks at it between entries.
  FallbackMoves(const PosixCalls& calls, bool (*stop_requested)())
      : calls_(calls), stop_requested_(stop_requested) {}
  ~FallbackMoves();
  FallbackMoves(const FallbackMoves&) = delete;
  FallbackMoves& operator=(const FallbackMoves&) = delete;

  // Moves into `target_fd`, the target directory held open (the caller
  // keeps it), from now on, giving names of the forms `forms`, and clears
  // first what moves killed part way left in its holding folders.
  void Begin(int target_fd, MovedForms forms);
  // The same without the clearing, for a target held open only once the
  // first move needed it.
  void UseTarget(int target_fd, MovedForms forms);
  // Ends the moves: removes this instance's holding folders where they are
  // empty, and forgets the target.
  void End();

  // Makes the move `move`, between the working directory and the target
  // held open, never replacing an existing entry; false when it did not
  // move.
  bool Move(const MoveSides& move);
  // Completes a move that a kill cut short after its link: true once the
  // file at `move.to` is the one at `move.from` and its old name is gone.
  bool CompleteEarlierMove(const MoveSides& move);
  // Whether CompleteEarlierMove would complete `move` now, seen without
  // changing anything; `target_fd` is the target directory that the move
  // goes into or out of, held open by the caller.
  bool WouldCompleteEarlierMove(int target_fd, const MoveSides& move) const;

 private:
  // Which other name a held name's file keeps, where it may go (see
  // HeldNameMayGo).
  enum class Kept { kNone, kDestination, kSource, kOtherForm };
  // The working directory and the target, as looked at when the clearing
  // began: no holding folder is ever either.
  struct Places {
    struct stat target;
    struct stat working;
  };
  // Where a move holds the name it takes away: `name` in the folder `fd`.
  // That is the instance's own folder, under the name of the move's pair
  // that holds both its names (HeldName); or, where that name would be too
  // long, a folder made for the move alone, `folder` in the instance's
  // folder, under the name taken.
  struct Hold {
    int fd = -1;
    const char* name = nullptr;
    const char* folder = nullptr;  // the move's own folder; null: the instance's
    bool own = true;    // this instance's: made again where another run cleared it away
    bool left = false;  // a name may be left in it, which no later move may take its place
  };

  bool CheckThenRenameDirectory(const MoveSides& move);
  // Where `move` holds the name it takes away (see Hold): false where no
  // place can be had.
  bool OpenHold(const MoveSides& move, Hold& hold);
  // Makes the place of `hold` again, where another run cleared it away
  // while it was empty: false where it cannot be had.
  bool MakeHoldAgain(Hold& hold);
  // Done with `hold`: a move's own folder is removed (where it is empty);
  // the instance's folder, where a name may be left in it, is used no more.
  void CloseHold(Hold& hold);
  // The name of the pair of `move`'s names that holds both, where the move
  // has names of the forms handed: in `held_name_`.
  bool HeldName(const MoveSides& move);
  // Takes the old name away into `hold` and completes the move where what
  // it took is the file at the new name, or puts back what it took; closes
  // the hold. `seen` is the file looked at under the old name where another
  // run made the link; null where this move made it.
  bool TakeOldName(const MoveSides& move, Hold& hold, const struct statx* seen);
  // Renames the entry `name` of `dir` into `hold`, making the place again
  // where another run cleared it away meanwhile: 0, or the failed rename's
  // error (ENOENT once the name itself is gone).
  int Take(int dir, const char* name, Hold& hold);
  // Takes away the spare name `name` of `dir`, where its file keeps the
  // name `keep` of `keep_dir`, by a rename into `hold`: true once it is
  // gone. Only into a place that is free: a rename would replace what
  // stands there.
  bool TakeSpareName(int dir, const char* name, Hold& hold, int keep_dir, const char* keep);
  // Puts the held name back as `name` of `dir`, by a link, which refuses a
  // name that another entry has taken meanwhile; then the held name goes,
  // where its file keeps the name put back: true once it is gone, and the
  // place free. Otherwise the file stays whole under the held name.
  bool PutBack(Hold& hold, int dir, const char* name);
  // Removes the held name, whose file keeps another: true once it is gone.
  bool Release(Hold& hold);
  // After a move that failed: takes back the link it made at `move.to`,
  // where the file still has its old name, or where another run moved it
  // to the other form of its new name.
  void TakeBackLink(const MoveSides& move, Hold& hold);
  // Looks at an entry itself, never through a link, and asks the file
  // system afresh, past any cache: false when it cannot tell its kind,
  // inode and link count.
  bool LookAfresh(int dir, const char* name, struct statx& look) const;
  // The one rule for every removal of a name (see fallback_moves.cpp).
  bool KeepsAnotherName(const struct statx& file, int other_dir, const char* other) const;
  // The first check of CompleteEarlierMove: the file at `move.from`,
  // looked at afresh into `source`, keeps its other name at `move.to`.
  bool LeftUnderBothNames(const MoveSides& move, struct statx& source) const;
  // The rule for clearing a held name at the start (see fallback_moves.cpp).
  Kept HeldNameMayGo(int folder, const char* held, const MoveSides& move,
                     std::optional<struct statx>& file);
  // The clearing at the start, one level of the holding folders each.
  void ClearInstanceFolder(int root, const std::string& instance, const Places& places);
  void ClearMoveFolder(int instance_fd, const std::string& new_name, const Places& places);
  // Appends the names in the holding folder `folder`, where it is neither
  // the target nor the working directory reached another way.
  void HeldEntries(int folder, const Places& places, std::vector<std::string>& names) const;
  // Clears the name `held` of `folder`, by HeldNameMayGo's rule for each
  // of the moves that may have left it, in turn.
  void ClearHeldName(int folder, const char* held, std::initializer_list<MoveSides> moves,
                     std::optional<struct statx>& file);
  // The folder of this instance's own in the holding folders, made if need
  // be: a descriptor of it, or -1.
  int InstanceFolder();
  // Makes the holding folder of a move to `to` in the instance's folder: a
  // descriptor of it, or -1.
  int MakeHoldingFolder(const char* to);
  // Lets the instance's folder go: closes it, and removes it by its name
  // where it is empty. The next move that needs one makes another.
  void LeaveInstanceFolder();
  // Removes a holding folder made by MakeHoldingFolder, and closes it.
  void RemoveHoldingFolder(int holding, const char* to);
  // Whether two names of one file show as one file here: found out once,
  // with a file of the instance's own.
  bool LinksShowOneFile();
  // Opens the folder `name` of `dir` as a descriptor, never through a
  // symbolic link, and only when it is a folder of the user running the
  // tool on the target's own file system: -1 otherwise.
  int OpenOwnFolder(int dir, const char* name) const;
  // Appends the names in the folder `dir` but "." and ".."; false when it
  // cannot be read.
  bool Entries(int dir, std::vector<std::string>& names) const;
  // Looks at an entry itself, never through a link; an empty name looks at
  // `dir` itself.
  bool Status(int dir, const char* name, struct stat& status) const;
  void Close(int& fd) const;

  const PosixCalls& calls_;
  bool (*const stop_requested_)();
  int target_fd_ = -1;        // the target directory, held open by the caller
  dev_t target_device_ = 0;   // its file system, which no holding folder leaves
  MovedForms forms_{};        // the forms of the names in it
  int holding_root_fd_ = -1;  // the folder of all holding folders, once opened
  int instance_fd_ = -1;      // this instance's folder in it, once made
  std::string instance_name_;
  std::string other_form_;    // the other form of a new name, reused
  std::string held_name_;     // the name a move holds its file under, reused
  int links_show_one_file_ = -1;  // LinksShowOneFile's answer; -1: not found out yet
};

}  // namespace rawsort

#endif  // RAWSORT_FALLBACK_MOVES_H_
