// The platform on Windows, on the Win32 API. Names and paths are bytes in
// the system's ANSI code page throughout (the -A functions, and no UTF-8
// manifest): the tool never converts a character set.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstring>

#include "platform.h"

// The MinGW runtime would otherwise expand wildcards in the command line,
// so that a single argument "*" could turn into many.
extern "C" {
int _dowildcard = 0;
}

namespace rawsort {

namespace {

// Writes all of `size` bytes unless the handle fails; a failure is the
// caller's to ignore.
void WriteAll(HANDLE handle, const char* data, std::size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

class Win32InputFile final : public InputFile {
 public:
  explicit Win32InputFile(HANDLE handle) : handle_(handle) {}
  ~Win32InputFile() override { CloseHandle(handle_); }
  Win32InputFile(const Win32InputFile&) = delete;
  Win32InputFile& operator=(const Win32InputFile&) = delete;

  long long Read(char* buffer, std::size_t capacity) override {
    const DWORD chunk = capacity > 0x40000000 ? 0x40000000 : static_cast<DWORD>(capacity);
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, chunk, &got, nullptr)) return -1;
    return got;
  }

 private:
  HANDLE handle_;
};

class Win32Platform final : public Platform {
 public:
  Win32Platform()
      : output_(GetStdHandle(STD_OUTPUT_HANDLE)), input_(GetStdHandle(STD_INPUT_HANDLE)) {}

  void Write(std::string_view bytes) override {
    // One WriteFile per line, bytes as they are: no text-mode translation
    // that could turn CR LF into CR CR LF, and nothing held in a buffer.
    WriteAll(output_, bytes.data(), bytes.size());
  }

  bool OutputIsTerminal() override {
    DWORD mode = 0;
    return GetConsoleMode(output_, &mode) != 0;
  }

  bool StopRequested() override { return false; }
  void EndIfStopRequested() override {}

  void WaitForEnter() override {
    if (input_ == nullptr || input_ == INVALID_HANDLE_VALUE) return;
    char buffer[256];
    for (;;) {
      DWORD got = 0;
      // A closed standard input reports an error rather than an end.
      if (!ReadFile(input_, buffer, sizeof buffer, &got, nullptr) || got == 0) return;
      if (std::memchr(buffer, '\n', got) != nullptr) return;
    }
  }

  bool CurrentDirectory(std::string& path) override {
    for (DWORD size = MAX_PATH;;) {
      path.resize(size);
      const DWORD length = GetCurrentDirectoryA(size, path.data());
      if (length == 0) return false;
      if (length < size) {
        path.resize(length);
        return true;
      }
      // Too small: `length` is the size needed, its terminating NUL included.
      size = length;
    }
  }

  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override {
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened; a
    // device or a pipe of that name is turned away below.
    const HANDLE handle =
        CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      return nullptr;
    }
    return std::make_unique<Win32InputFile>(handle);
  }

  bool MakeDirectory(const std::string& name) override {
    return CreateDirectoryA(name.c_str(), nullptr) != 0;
  }

  bool ListEntries(std::string_view extension, NameList& names) override {
    // The pattern lets the file system pass over most other entries, but it
    // also matches through short 8.3 names ("abc.rawx" as "ABC~1.RAW") and
    // yields "." and "..": every name is checked again below.
    std::string pattern(1, '*');
    pattern.append(extension);
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileExA(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr,
                                           FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
      const std::string_view name(found.cFileName);
      if (EndsWithCaseBlind(name, extension) && !AddName(names, name)) break;
    } while (FindNextFileA(search, &found));
    const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
    FindClose(search);
    return complete;
  }

  void OpenTargetDirectory(const std::string& start_directory,
                           const std::string& name) override {
    if (start_directory.empty()) return;
    target_path_ = start_directory;
    if (target_path_.back() != '\\') target_path_ += '\\';
    target_path_ += name;
    target_path_ += '\\';
  }

  bool MoveIntoTarget(std::string_view from, std::string_view new_name) override {
    if (target_path_.empty()) return false;
    from_.assign(from);
    to_.assign(target_path_);
    to_.append(new_name);
    // Without MOVEFILE_REPLACE_EXISTING the rename refuses an existing
    // target inside the one call; without MOVEFILE_COPY_ALLOWED it never
    // falls back to a copy.
    return MoveFileExA(from_.c_str(), to_.c_str(), 0) != 0;
  }

 private:
  HANDLE output_;
  HANDLE input_;
  std::string target_path_;  // "RAW" in the working directory, with a separator at the end
  std::string from_, to_;    // the names of the move in hand
};

}  // namespace

std::unique_ptr<Platform> MakeSystemPlatform() { return std::make_unique<Win32Platform>(); }

}  // namespace rawsort
