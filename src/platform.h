// What the tool asks of the operating system: the console, the file system
// and the command line. The tool's logic reaches the system only through
// `Platform`, so that tests can put a double in its place that records what
// was asked of it and fails on demand. Each operating system has one
// implementation (platform_posix.cpp, platform_win32.cpp), chosen by CMake.
#ifndef RAWSORT_PLATFORM_H_
#define RAWSORT_PLATFORM_H_

#include <memory>
#include <string>
#include <string_view>

namespace rawsort {

// A file opened for reading.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `capacity` bytes: the count read, 0 at the end, -1 on error.
  virtual long long Read(char* buffer, std::size_t capacity) = 0;
};

// The names of a listing, one after another, each followed by a NUL byte,
// which no name can hold.
using NameList = std::string;

class Platform {
 public:
  virtual ~Platform() = default;

  // The console lines, the same on every system: `text` and CR LF, handed
  // to Write in one piece, so that each line is out before the tool goes
  // on and a run that is killed has printed exactly what it did.
  void WriteLine(std::string_view text);
  // A listed entry's name as a line. A carriage return of the name is
  // shown as "?" everywhere, so that every CR LF of the output ends a line
  // of the tool's own. On a terminal, every control is shown as "?", as ls
  // does, so that no name can steer the terminal: bytes 0 to 31 and 127,
  // and, except on Windows, the C1 controls as lone bytes 0x80 to 0x9F and
  // as their UTF-8 form C2 80 to C2 9F. Files and pipes get every other
  // byte exactly.
  void WriteNameLine(std::string_view name);

  // Writes `bytes` to standard output at once, as they are. A failing
  // standard output is ignored: it never stops the run.
  virtual void Write(std::string_view bytes) = 0;

  // True when standard output is a terminal (on Windows, a console).
  virtual bool OutputIsTerminal() = 0;

  // Reads one line of standard input and drops it; returns at once at the
  // end of the input, on a read error, or when a stop was asked for.
  virtual void WaitForEnter() = 0;

  // True once the user asked the tool to stop (an interrupt, a terminate or
  // a hang-up signal; on Windows, Ctrl-C or closing the console). Only a
  // flag is read: it costs no system call.
  virtual bool StopRequested() = 0;

  // The absolute path of the working directory; false when it has none.
  virtual bool CurrentDirectory(std::string& path) = 0;

  // Opens a regular file of the working directory for reading; nothing when
  // it is missing, unreadable, or not a regular file.
  virtual std::unique_ptr<InputFile> OpenForReading(const std::string& name) = 0;

  // Creates a directory in the working directory; false when it could not.
  virtual bool MakeDirectory(const std::string& name) = 0;

  // Appends to `names` the name of every entry of the working directory,
  // of any kind, whose name ends in `extension` compared case-blind (see
  // EndsWithCaseBlind); false when the listing failed or was cut short for
  // want of memory (the names read until then stay).
  virtual bool ListEntries(std::string_view extension, NameList& names) = 0;

  // Chooses where MoveIntoTarget puts entries: `name`, a directory of the
  // working directory, held open from now on, so that moves reach it
  // however deep the working directory lies and even when it is renamed
  // during the run. Where it cannot be held open, the moves name it by its
  // path: `start_directory` (the working directory recorded at start), the
  // separator and `name`; with no `start_directory` either, they fail.
  virtual void OpenTargetDirectory(const std::string& start_directory,
                                   const std::string& name) = 0;

  // Ends the moves: clears what they kept in the target directory for their
  // own use, and lets the directory go.
  virtual void CloseTargetDirectory() {}

  // Moves the entry `from` of the working directory into the target
  // directory as `new_name`, never replacing an existing entry; false when
  // it did not move. An entry already there under `new_name` from a move
  // that was interrupted halfway counts as moved once its old name is gone.
  virtual bool MoveIntoTarget(std::string_view from, std::string_view new_name) = 0;

  // Ends the process as the stop signal that was asked for ends it, when
  // one was; returns otherwise.
  virtual void EndIfStopRequested() = 0;

 private:
  std::string line_;  // the line being written, kept to reuse its memory
  int terminal_ = -1;  // whether standard output is a terminal; -1: not asked yet
};

// The platform of the system the tool was built for.
std::unique_ptr<Platform> MakeSystemPlatform();

// True when `name` ends in `extension`, letters compared without regard to
// case ("a" to "z" against "A" to "Z" only: no locale is involved). The
// listing's pattern "*.raw" means this.
bool EndsWithCaseBlind(std::string_view name, std::string_view extension);

// Adds a name to a listing; false, with the listing as it was, when there
// is no memory left for it.
bool AddName(NameList& names, std::string_view name);

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_H_
