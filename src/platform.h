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
#include <vector>

#include "name_list.h"

namespace rawsort {

// A file opened for reading.
class InputFile {
 public:
  virtual ~InputFile() = default;
  // Reads up to `capacity` bytes: the count read, 0 at the end, -1 on error.
  virtual long long Read(char* buffer, std::size_t capacity) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Writes `text` and CR LF to standard output at once, as raw bytes.
  // A failing standard output is ignored: it never stops the run.
  virtual void WriteLine(std::string_view text) = 0;

  // Reads one line of standard input and drops it; returns at once at the
  // end of the input or on a read error.
  virtual void WaitForEnter() = 0;

  // The absolute path of the working directory; false when it has none.
  virtual bool CurrentDirectory(std::string& path) = 0;

  // Opens a regular file of the working directory for reading; nothing when
  // it is missing, unreadable, or not a regular file.
  virtual std::unique_ptr<InputFile> OpenForReading(const std::string& name) = 0;

  // Creates a directory in the working directory; false when it could not.
  virtual bool MakeDirectory(const std::string& name) = 0;

  // Appends to `names` the name of every entry of the working directory,
  // of any kind, whose name ends in `extension` compared case-blind;
  // false when the listing failed (the names read until then stay).
  virtual bool ListEntries(std::string_view extension, NameList& names) = 0;

  // Moves the entry `from` of the working directory to the full path `to`,
  // as one rename that never replaces an existing entry; false when it
  // did not move.
  virtual bool MoveNoReplace(const std::string& from, const std::string& to) = 0;

  // The separator of directories in a path.
  virtual char PathSeparator() const = 0;
};

// The platform of the system the tool was built for.
std::unique_ptr<Platform> MakeSystemPlatform();

// The command-line arguments, the program name not counted, as bytes.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_H_
