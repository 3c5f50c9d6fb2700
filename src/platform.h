// What the tool asks of the operating system: the console, the file system
// and the command line. The tool's logic reaches the system only through
// the three interfaces here, one job each (`Console`, `Folder`,
// `ProgramStart`), which `Platform` joins, so that tests can put a double in
// its place that records what was asked of it and fails on demand. Each
// operating system has one implementation (platform_posix.cpp,
// platform_win32.cpp), chosen by CMake.
#ifndef RAWSORT_PLATFORM_H_
#define RAWSORT_PLATFORM_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "moved_name.h"
#include "name_list.h"
#include "name_rules.h"

namespace rawsort {

// A file opened for reading.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `capacity` bytes: the count read, 0 at the end, -1 on error.
  virtual long long Read(char* buffer, std::size_t capacity) = 0;
};

// Why a file of the working directory could not be opened for reading.
enum class OpenFailure {
  kMissing,    // no entry has its name
  kHeldOpen,   // another program holds it open and lets no one read it (Windows)
  kNotAFile,   // an entry of another kind has its name
  kUnreadable, // the user may not read it, or the system failed
};

// What moves into a directory of the working directory, or out of it,
// would meet in it as a whole, seen without changing anything.
enum class TargetState {
  kUsable,           // a folder the moves can reach, write to and move in safely
  kMissing,          // nothing has its name: a move into it has it made first
  kNotAFolder,       // its name is taken by something other than a folder
  kDanglingLink,     // its name is a symbolic link that leads nowhere
  kOtherFileSystem,  // a folder on another file system or volume: a move there would be a copy
  kNotWritable,      // the user may not add or remove names in it, or in the working directory
  kUnsafeFileSystem, // no move can be made safely on its file system (see fallback_moves.cpp)
};

// What one move would meet, seen without changing anything.
enum class EntryLook {
  kFree,      // nothing stands at the name moved to: the move can be made
  kTaken,     // an entry of any kind stands at the name moved to
  kSameFile,  // the entry itself stands there too, as a second name of its file: the move completes
  kTooLong,   // the name moved to is longer than the file system takes
  kHeldOpen,  // another program holds the entry open so that it cannot move (Windows)
  kNotPermitted,  // the user may not take the entry out of its folder
  kReserved,  // the name moved to is one the system keeps for itself (Windows)
};

// The console's lines, the closing wait, and the stop the user asks for.
class Console {
 public:
  // Writes `bytes` to standard output at once, as they are, and gives how
  // many of them, counted from the first, went out: fewer than all when
  // standard output failed. A failing standard output never stops the run.
  virtual std::size_t Write(std::string_view bytes) = 0;

  // Writes `bytes` to standard error, as they are; a failure is ignored.
  virtual void WriteError(std::string_view bytes) = 0;

  // True when standard output is a terminal (on Windows, a console).
  virtual bool OutputIsTerminal() = 0;

  // True when the process has a console of its own, which closes when it
  // ends (on Windows, one started by a double-click); false elsewhere.
  virtual bool HasOwnConsole() { return false; }

  // Reads one line of standard input and drops it; returns at once at the
  // end of the input, on a read error, or when a stop was asked for.
  virtual void WaitForEnter() = 0;

  // True once the user asked the tool to stop (an interrupt, a terminate or
  // a hang-up signal; on Windows, Ctrl-C or closing the console). Only a
  // flag is read: it costs no system call.
  virtual bool StopRequested() = 0;

  // Ends the process as the stop signal that was asked for ends it, when
  // one was; returns otherwise.
  virtual void EndIfStopRequested() = 0;

 protected:
  ~Console() = default;  // owned as a Platform, never through this
};

// The working directory and its target directory: read, listed and moved.
//
// The working directory is recorded when the platform is made: every path
// the platform builds starts from it, however the process's own working
// directory changes meanwhile.
class Folder {
 public:
  // Opens a regular file of the working directory for reading; nothing when
  // it is missing, unreadable, or not a regular file.
  virtual std::unique_ptr<InputFile> OpenForReading(const std::string& name) = 0;

  // Why OpenForReading gave nothing for `name`, asked again now.
  virtual OpenFailure WhyNotOpen(const std::string& name) = 0;

  // Creates a directory in the working directory; false when it could not.
  virtual bool MakeDirectory(const std::string& name) = 0;

  // Appends to `names` the name of every entry of the working directory,
  // of any kind, whose name ends in `extension` compared case-blind (see
  // EndsWithCaseBlind), each with whether MoveIntoTarget can move the
  // entry by those bytes: on Windows, a name without an exact form in the
  // code page is listed in a form that names no entry, and cannot. False
  // when the listing failed or was cut short for want of memory (the
  // names read until then stay).
  virtual bool ListEntries(std::string_view extension, NameList& names) = 0;

  // Chooses where MoveIntoTarget puts entries: `name`, a directory of the
  // working directory, held open from now on, so that moves reach it
  // however deep the working directory lies and even when it is renamed
  // during the run. Where it cannot be held open, the moves name it by its
  // path from the working directory recorded when the platform was made;
  // without that either, they fail. The moves give their entries names
  // of the forms `forms` (see MovedForms).
  virtual void OpenTargetDirectory(const std::string& name, MovedForms forms) = 0;

  // Ends the moves: clears what they kept in the target directory for their
  // own use, and lets the directory go.
  virtual void CloseTargetDirectory() {}

  // Moves the listed entry `from` of the working directory into the target
  // directory as `new_name`, never replacing an existing entry; false when
  // it did not move. An entry already there under `new_name` from a move
  // that was interrupted halfway counts as moved once its old name is gone.
  virtual bool MoveIntoTarget(NulEndedName from, NulEndedName new_name) = 0;

  // Appends the names in the target directory that end in `extension`,
  // as ListEntries does for the working directory; false, with nothing
  // appended, where no target directory is held open.
  virtual bool ListTargetEntries(std::string_view extension, NameList& names) = 0;

  // Moves the entry `from` of the target directory back into the working
  // directory as `to`, never replacing an existing entry, with the same
  // guarantees as MoveIntoTarget; false when it did not move.
  virtual bool MoveOutOfTarget(NulEndedName from, NulEndedName to) = 0;

  // Appends the names in the directory `directory` of the working
  // directory that end in `extension`, as ListEntries does, without holding
  // it open or changing anything; false when it cannot be listed.
  virtual bool ListDirectoryEntries(const std::string& directory, std::string_view extension,
                                    NameList& names) = 0;

  // What moves into the directory `directory` of the working directory, or
  // out of it, would meet in it as a whole now.
  virtual TargetState LookAtTarget(const std::string& directory) = 0;

  // What a move of the listed entry `entry` into `directory` as `new_name`
  // would meet now, where LookAtTarget finds `directory` usable or missing.
  virtual EntryLook LookInTarget(const std::string& directory, NulEndedName entry,
                                 NulEndedName new_name) = 0;

  // What a move of the entry `entry` of `directory` back into the working
  // directory as `old_name` would meet now.
  virtual EntryLook LookOutOfTarget(const std::string& directory, NulEndedName entry,
                                    NulEndedName old_name) = 0;

  // True when `name` is no longer than an entry's name can be here.
  virtual bool FitsInName(std::string_view name) = 0;

 protected:
  ~Folder() = default;  // owned as a Platform, never through this
};

// What a program is started with: its arguments, and the names' lead bytes.
class ProgramStart {
 public:
  // The command-line arguments, the program name not counted, as bytes:
  // those of `argv`. On Windows, the ones the user typed, each in its exact
  // form in the ANSI code page, where it has one.
  virtual std::vector<std::string> Arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  }

  // The bytes that lead a double-byte character in the names the platform
  // hands over (see LeadBytes): none but on Windows, in a double-byte code
  // page.
  virtual LeadBytes NameLeadBytes() { return {}; }

  // The code page that the names the platform hands over are in: the ANSI
  // code page on Windows (65001 where that is UTF-8); 0 elsewhere, where
  // names are bytes that are UTF-8 as a rule.
  virtual unsigned NameCodePage() { return 0; }

 protected:
  ~ProgramStart() = default;  // owned as a Platform, never through this
};

// All three for one system: what MakeSystemPlatform gives, and what each
// system's implementation and the tests' double derive from.
class Platform : public Console, public Folder, public ProgramStart {
 public:
  virtual ~Platform() = default;
};

// Holds the target directory open for the moves while it lives, and lets
// it go however the moves end.
class HeldTarget {
 public:
  HeldTarget(Folder& folder, const std::string& name, MovedForms forms) : folder_(folder) {
    folder_.OpenTargetDirectory(name, forms);
  }
  ~HeldTarget() { folder_.CloseTargetDirectory(); }
  HeldTarget(const HeldTarget&) = delete;
  HeldTarget& operator=(const HeldTarget&) = delete;

 private:
  Folder& folder_;
};

// The platform of the system the tool was built for.
std::unique_ptr<Platform> MakeSystemPlatform();

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_H_
