// The platform on Windows, on the Win32 API: the wide (-W) functions
// inside, ANSI bytes at the edges (see platform_win32.h).
#include "platform_win32.h"

#include <shellapi.h>

#include <cstring>
#include <memory>
#include <new>

// The MinGW runtime would otherwise expand wildcards in the command line,
// so that a single argument "*" could turn into many.
extern "C" {
int _dowildcard = 0;
}

namespace rawsort {

namespace {

// No name and no console line comes near this; it keeps every length in
// the int that the conversion functions take.
constexpr std::size_t kLongestText = 1 << 24;

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Converts into `ansi`, sized for the longest form any code page gives (3
// bytes for one UTF-16 unit, in UTF-8), and cut to what was written.
bool Narrow(UINT code_page, DWORD flags, std::wstring_view wide, std::string& ansi,
            const char* default_letter, BOOL* used_default) {
  ansi.resize(wide.size() * 3);
  const int size = WideCharToMultiByte(code_page, flags, wide.data(), static_cast<int>(wide.size()),
                                       ansi.data(), static_cast<int>(ansi.size()), default_letter,
                                       used_default);
  ansi.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return size > 0;
}

// Converts into `wide`, sized for the longest form (one UTF-16 unit for
// each byte at most), and cut to what was written.
bool Widen(UINT code_page, DWORD flags, std::string_view ansi, std::wstring& wide) {
  wide.resize(ansi.size());
  const int size = MultiByteToWideChar(code_page, flags, ansi.data(), static_cast<int>(ansi.size()),
                                       wide.data(), static_cast<int>(wide.size()));
  wide.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return size > 0;
}

// Writes all of `size` bytes unless the handle fails; a failure is the
// caller's to ignore.
std::size_t WriteAll(HANDLE handle, const char* data, std::size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t left = size - done;
    const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(handle, data + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  return done;
}

// The same for the letters of a console. Older consoles refuse a single
// write of more than some tens of thousands of letters, so a text that
// long goes in parts, never parting the two halves of a surrogate pair.
// Gives how many letters went out.
std::size_t WriteAllToConsole(HANDLE handle, std::wstring_view text) {
  constexpr std::size_t kPart = 8192;
  std::size_t done = 0;
  while (done < text.size()) {
    const std::wstring_view left = text.substr(done);
    std::size_t part = left.size() > kPart ? kPart : left.size();
    if (part < left.size() && IsHighSurrogate(left[part - 1])) --part;
    DWORD written = 0;
    if (!WriteConsoleW(handle, left.data(), static_cast<DWORD>(part), &written, nullptr) ||
        written == 0) {
      break;
    }
    done += written;
  }
  return done;
}

// What the closing wait reads, and how.
struct ClosingWait {
  HANDLE input;
  bool console;  // `input` is a console
  const StopState* stop;
  decltype(Win32Calls::read_file) read_file;
};

// True when `bytes` end the line the closing wait is for: they hold a line
// feed, or, from a console, a carriage return. A console whose line input
// an earlier program left off gives Enter as a lone CR; with line input
// on, the CR comes with its LF.
bool EndsTheWait(const char* bytes, DWORD count, bool console) {
  return std::memchr(bytes, '\n', count) != nullptr ||
         (console && std::memchr(bytes, '\r', count) != nullptr);
}

// The closing wait's read: one line of the input (a console, a pipe or a
// file), or its end, or an error, or a stop that cuts a read short.
void ReadUntilLineEnd(const ClosingWait& wait) {
  char buffer[256];
  for (;;) {
    DWORD got = 0;
    SetLastError(ERROR_SUCCESS);
    const BOOL read = wait.read_file(wait.input, buffer, sizeof buffer, &got, nullptr);
    if (got == 0 && GetLastError() == ERROR_OPERATION_ABORTED) {
      // Ctrl-C cuts a read of the console short without a line. The stop
      // it asks for may be recorded a moment later (its handler runs on a
      // thread of its own): until then the read is made again.
      if (wait.stop->requested) return;
      Sleep(50);
      continue;
    }
    // A closed standard input reports an error rather than an end.
    if (!read || got == 0) return;
    if (EndsTheWait(buffer, got, wait.console)) return;
  }
}

// The same on a thread of its own, which owns `wait`: the thread may be
// left waiting when a stop's signal ends the wait, and end with the
// process.
DWORD WINAPI ReadUntilLineEndOnItsOwn(void* wait) {
  const std::unique_ptr<ClosingWait> owned(static_cast<ClosingWait*>(wait));
  ReadUntilLineEnd(*owned);
  return 0;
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

// The working directory's wide path, which names it whatever its letters;
// empty when the system cannot tell it.
std::wstring WorkingDirectory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetCurrentDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0) return {};
    if (length < directory.size()) {
      directory.resize(length);
      return directory;
    }
    // Too small: `length` is the size needed, its terminating NUL included.
    directory.resize(length);
  }
}

bool IsConsole(const Win32Calls& calls, HANDLE handle) {
  DWORD mode = 0;
  return calls.get_console_mode(handle, &mode) != 0;
}

StopState system_stop;

// `directory` (an absolute path) in the \\?\ form, into `path`, as JoinPath
// gives it before the name. The working directory's path, which all of them
// start with, is absolute and has no "." or ".." parts, as that form
// requires.
void LongForm(std::wstring_view directory, std::wstring& path) {
  path.clear();
  if (directory.starts_with(L"\\\\?\\")) {
    path.append(directory);
  } else if (directory.starts_with(L"\\\\.\\")) {
    path.append(L"\\\\?\\").append(directory.substr(4));
  } else if (directory.starts_with(L"\\\\")) {
    path.append(L"\\\\?\\UNC\\").append(directory.substr(2));
  } else {
    path.append(L"\\\\?\\").append(directory);
  }
}

// True when `name` and `letters` are the same but for the case of the
// letters "a" to "z", as Windows compares devices' names.
bool SameAsciiLetters(std::wstring_view name, std::wstring_view letters) {
  if (name.size() != letters.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t a = name[i] >= L'a' && name[i] <= L'z' ? name[i] - L'a' + L'A' : name[i];
    if (a != letters[i]) return false;
  }
  return true;
}

// The sharing that every look's open allows, so that the look itself keeps
// no other program from its own open, and meets a sharing violation only
// where the handle of another program refuses what the look asks for.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

BOOL WINAPI OnConsoleControl(DWORD event) {
  return RecordStopEvent(system_stop, event, kCloseWaitMilliseconds);
}

}  // namespace

bool ToAnsi(UINT code_page, std::wstring_view wide, std::string& ansi) {
  ansi.clear();
  if (wide.empty()) return true;
  if (wide.size() > kLongestText) return false;
  if (code_page == CP_UTF8) {
    // UTF-8 takes no default letter and reports none; a strict conversion
    // fails instead where a letter has no form, which only a lone half of
    // a surrogate pair lacks. That half is then shown as "?".
    if (Narrow(CP_UTF8, WC_ERR_INVALID_CHARS, wide, ansi, nullptr, nullptr)) return true;
    std::wstring shown(wide);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (IsHighSurrogate(shown[i]) && i + 1 < shown.size() && IsLowSurrogate(shown[i + 1])) {
        ++i;
      } else if (IsHighSurrogate(shown[i]) || IsLowSurrogate(shown[i])) {
        shown[i] = L'?';
      }
    }
    Narrow(CP_UTF8, 0, shown, ansi, nullptr, nullptr);
    return false;
  }
  // With WC_NO_BEST_FIT_CHARS, a letter that would not convert back to
  // itself becomes the default letter, given here as "?", and
  // `used_default` says so.
  BOOL used_default = FALSE;
  if (!Narrow(code_page, WC_NO_BEST_FIT_CHARS, wide, ansi, "?", &used_default)) {
    // A code page that takes no such flags: the plain conversion, for
    // printing only.
    Narrow(code_page, 0, wide, ansi, nullptr, nullptr);
    return false;
  }
  if (used_default) return false;
  // A code page's tables may still hold a few one-way forms (under Wine,
  // four private-use letters become bytes of code page 932 that convert
  // back to nothing), so only bytes that are seen to convert back to
  // `wide` count as its exact form.
  thread_local std::wstring back;
  return FromAnsi(code_page, ansi, back) && back == wide;
}

std::vector<std::string> ArgumentsOf(UINT code_page, const wchar_t* command_line) {
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(command_line, &count);
  if (wide == nullptr) return arguments;
  std::string bytes;
  for (int i = 1; i < count; ++i) {
    const std::wstring_view argument(wide[i]);
    ToAnsi(code_page, argument, bytes);
    // A code page that converts by best fit could still turn a look-alike
    // into these two bytes: only the two characters themselves are "-n".
    if (bytes == "-n" && argument != L"-n") bytes = "?n";
    arguments.push_back(bytes);
  }
  LocalFree(wide);
  return arguments;
}

LeadBytes LeadBytesOf(UINT code_page) {
  LeadBytes leads;
  CPINFO info;
  if (!GetCPInfo(code_page, &info)) return leads;
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
    leads.AddRange(info.LeadByte[i], info.LeadByte[i + 1]);
  }
  return leads;
}

bool FromAnsi(UINT code_page, std::string_view ansi, std::wstring& wide) {
  wide.clear();
  if (ansi.empty()) return true;
  if (ansi.size() > kLongestText) return false;
  return Widen(code_page, MB_ERR_INVALID_CHARS, ansi, wide);
}

void ToConsoleText(UINT code_page, std::string_view bytes, std::wstring& text) {
  text.clear();
  if (bytes.empty() || bytes.size() > kLongestText) return;
  Widen(code_page, 0, bytes, text);
}

bool EndsWithCaseBlind(std::wstring_view name, std::wstring_view extension) {
  if (name.size() < extension.size()) return false;
  // Only the last units are narrowed, each to its byte, and compared by the
  // rule every platform shares. A unit beyond ASCII is no letter: it must
  // be the extension's own unit, and then stands as a byte that no letter
  // is.
  const std::wstring_view tail = name.substr(name.size() - extension.size());
  std::string narrow_tail(tail.size(), '\0'), narrow_extension(extension.size(), '\0');
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool ascii = tail[i] <= 0x7F && extension[i] <= 0x7F;
    if (!ascii && tail[i] != extension[i]) return false;
    narrow_tail[i] = ascii ? static_cast<char>(tail[i]) : '\x80';
    narrow_extension[i] = ascii ? static_cast<char>(extension[i]) : '\x80';
  }
  return EndsWithCaseBlind(narrow_tail, narrow_extension);
}

void JoinPath(std::wstring_view directory, std::wstring_view name, std::wstring& path) {
  LongForm(directory, path);
  if (path.back() != L'\\') path += L'\\';
  path.append(name);
}

bool WindowsReserves(UINT code_page, std::string_view name) {
  // Kept from one name to the next, so that no move allocates for it.
  thread_local std::wstring wide;
  if (!FromAnsi(code_page, name, wide) || wide.empty()) return false;
  for (const wchar_t c : wide) {
    if (c < 0x20 || std::wstring_view(L"<>:\"/\\|?*").find(c) != std::wstring_view::npos) {
      return true;
    }
  }
  if (wide.back() == L'.' || wide.back() == L' ') return true;
  // The device's name is what comes before the first dot, without the
  // spaces that end it.
  std::wstring_view base = std::wstring_view(wide).substr(0, wide.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  constexpr std::wstring_view kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const std::wstring_view device : kDevices) {
    if (SameAsciiLetters(base, device)) return true;
  }
  if (base.size() != 4) return false;
  if (!SameAsciiLetters(base.substr(0, 3), L"COM") && !SameAsciiLetters(base.substr(0, 3), L"LPT")) {
    return false;
  }
  // Windows takes the superscript digits of Latin-1 for digits here.
  const wchar_t digit = base[3];
  return (digit >= L'1' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
         digit == L'\u00B3';
}

BOOL RecordStopEvent(StopState& state, DWORD event, DWORD close_wait_ms) {
  // A log-off reaches only processes that outlive it (those of a service);
  // it is taken like a shut-down, which ends the process as a close does.
  const bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  if (!closing && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const bool first = !state.requested.exchange(true);
  if (state.signal != nullptr) SetEvent(state.signal);
  if (!closing) return first ? TRUE : FALSE;
  // Windows ends the process as soon as this handler returns from a close,
  // and would cut the entry in hand between its move and its "ok". So the
  // handler does not return: the main thread finishes the entry, sees the
  // stop and ends the process itself (EndIfStopRequested), which ends this
  // wait too. The bound is for a main thread that does not come back:
  // Windows itself ends a process 5 s after a close, whatever its handler
  // does; waiting as long here keeps the handler from waiting longer where
  // that rule does not hold.
  Sleep(close_wait_ms);
  return TRUE;
}

bool CatchStopEvents(const Win32Calls& calls) {
  if (system_stop.signal == nullptr) {
    system_stop.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  return calls.set_console_ctrl_handler(OnConsoleControl, TRUE) != 0;
}

StopState& SystemStopState() { return system_stop; }

Win32Platform::Win32Platform(UINT code_page, StopState& stop, const Win32Calls& calls)
    : code_page_(code_page),
      stop_(stop),
      calls_(calls),
      output_(GetStdHandle(STD_OUTPUT_HANDLE)),
      input_(GetStdHandle(STD_INPUT_HANDLE)),
      console_(IsConsole(calls_, output_)),
      console_input_(IsConsole(calls_, input_)),
      directory_(WorkingDirectory()) {}

std::size_t Win32Platform::Write(std::string_view bytes) {
  if (!console_) {
    // Redirected, the bytes go out as they are, one WriteFile per line: no
    // text-mode translation that could turn CR LF into CR CR LF, and
    // nothing held in a buffer.
    return WriteAll(output_, bytes.data(), bytes.size());
  }
  // A console would show ANSI bytes in its own code page (the OEM one), so
  // that "É" came out as another letter. It is given the letters the bytes
  // stand for, and shows each name as Explorer does.
  ToConsoleText(code_page_, bytes, text_);
  const std::size_t shown = WriteAllToConsole(output_, text_);
  if (shown == text_.size()) return bytes.size();
  // Letters are not bytes: a line cut short counts as written up to its
  // line end, so that what is written to finish it is the line end alone.
  constexpr std::string_view kLineEnd = "\r\n";
  if (shown > 0 && bytes.ends_with(kLineEnd)) return bytes.size() - kLineEnd.size();
  return 0;
}

bool Win32Platform::OutputIsTerminal() { return console_; }

std::vector<std::string> Win32Platform::Arguments(int, char**) {
  // The C runtime's ANSI arguments are converted by best fit: "－ｎ" would
  // come as "-n". The wide command line is what the user typed.
  return ArgumentsOf(code_page_, GetCommandLineW());
}

LeadBytes Win32Platform::NameLeadBytes() { return LeadBytesOf(code_page_); }

void Win32Platform::WriteError(std::string_view bytes) {
  WriteAll(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), bytes.size());
}

bool Win32Platform::HasOwnConsole() {
  // A console opened for this process alone, as a double-click opens one,
  // lists this process and no other; one of a Command Prompt lists the
  // prompt too.
  // The call fails without a console (standard handles of a service, or
  // a process detached from its console): there is no window to keep
  // open, and no one to press Enter in it.
  DWORD processes[2];
  return calls_.get_console_process_list(processes, 2) == 1;
}

// How long a stopped closing wait gives its reader to end.
constexpr DWORD kReaderEndMs = 1000;

void Win32Platform::WaitForEnter() {
  if (input_ == nullptr || input_ == INVALID_HANDLE_VALUE || StopRequested()) return;
  const ClosingWait wait{input_, console_input_, &stop_, calls_.read_file};
  // The read runs on a thread of its own, so that a stop ends the wait at
  // once whatever the input is (a read in hand cannot be taken back on
  // every kind of handle). The stop's signal stays set once set, so a stop
  // that comes before the wait begins ends it as well. A reader left
  // waiting ends with the process.
  auto* own = new (std::nothrow) ClosingWait(wait);
  const HANDLE reader =
      own != nullptr ? CreateThread(nullptr, 0, ReadUntilLineEndOnItsOwn, own, 0, nullptr) : nullptr;
  if (reader == nullptr) {
    delete own;
    // Read here, a stop ends the wait only where it cuts the read short:
    // on a console.
    ReadUntilLineEnd(wait);
    return;
  }
  // Without the signal, the reader ends the wait alone: on a console, a
  // stop cuts its read short and it sees the stop.
  const HANDLE ends[] = {reader, stop_.signal};
  WaitForMultipleObjects(stop_.signal != nullptr ? 2 : 1, ends, FALSE, INFINITE);
  // Ended by a stop: the reader's read is cut short, and the reader given
  // a moment to end, so that the process does not end under a thread in a
  // read (Wine then kills the process rather than let it exit with its
  // status).
  if (WaitForSingleObject(reader, 0) == WAIT_TIMEOUT) {
    CancelSynchronousIo(reader);
    WaitForSingleObject(reader, kReaderEndMs);
  }
  CloseHandle(reader);
}

bool Win32Platform::StopRequested() { return stop_.requested.load(std::memory_order_acquire); }

void Win32Platform::EndIfStopRequested() {
  // As Windows' own handler ends a process on Ctrl-C, so that whoever
  // started the tool sees it was stopped.
  if (StopRequested()) ExitProcess(STATUS_CONTROL_C_EXIT);
}

void Win32Platform::WorkingPath(std::wstring_view name, std::wstring& path) {
  if (directory_.empty()) {
    path.assign(name);
  } else {
    JoinPath(directory_, name, path);
  }
}

HANDLE Win32Platform::OpenToRead(const std::wstring& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened; a
  // device or a pipe of that name is turned away by the caller.
  return calls_.create_file(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::unique_ptr<InputFile> Win32Platform::OpenForReading(const std::string& name) {
  if (!FromAnsi(code_page_, name, name_)) return nullptr;
  WorkingPath(name_, from_);
  const HANDLE handle = OpenToRead(from_);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return nullptr;
  }
  return std::make_unique<Win32InputFile>(handle);
}

bool Win32Platform::MakeDirectory(const std::string& name) {
  if (!FromAnsi(code_page_, name, name_)) return false;
  WorkingPath(name_, from_);
  return CreateDirectoryW(from_.c_str(), nullptr) != 0;
}

bool Win32Platform::ListEntries(std::string_view extension, NameList& names) {
  WorkingPath(L"*", from_);
  return List(from_, extension, names);
}

bool Win32Platform::ListTargetEntries(std::string_view extension, NameList& names) {
  if (target_.empty()) return false;
  JoinPath(target_, L"*", from_);
  return List(from_, extension, names);
}

bool Win32Platform::List(const std::wstring& pattern, std::string_view extension,
                         NameList& names) {
  std::wstring wide_extension;
  if (!FromAnsi(code_page_, extension, wide_extension)) return false;
  // Every entry is listed and the extension checked here. A pattern such
  // as "*.raw" would match case-sensitively in a case-sensitive folder
  // (one made from WSL, or on a share that keeps case), hiding ABC.RAW;
  // elsewhere it would also match through 8.3 names ("LONGNA~1.RAW" for
  // "LONGNAME.RAWX"). A name that fails the check is passed over before it
  // is converted.
  WIN32_FIND_DATAW found;
  const HANDLE search = calls_.find_first(pattern.c_str(), FindExInfoBasic, &found,
                                          FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  bool complete = true;
  do {
    const std::wstring_view name(found.cFileName);
    if (!EndsWithCaseBlind(name, wide_extension)) continue;
    // A name without an exact ANSI form is handed over with "?" for the
    // letters the code page lacks. Those bytes can still be a script name
    // ("A?" for "AĀ.RAW", listed as "A?.RAW"), but they do not name that
    // entry: it is listed to be printed, as one that cannot move.
    const bool exact = ToAnsi(code_page_, name, bytes_);
    if (!names.Add(bytes_, exact)) {
      complete = false;
      break;
    }
  } while (calls_.find_next(search, &found));
  if (complete) complete = GetLastError() == ERROR_NO_MORE_FILES;
  calls_.find_close(search);
  return complete;
}

void Win32Platform::OpenTargetDirectory(const std::string& name, MovedForms) {
  // Windows keeps the working directory of a process open, so that it
  // cannot be renamed while the tool runs: its path names it for the whole
  // run, and the target is named by that path, as the tool was started.
  target_.clear();
  if (directory_.empty() || !FromAnsi(code_page_, name, name_)) return;
  JoinPath(directory_, name_, target_);
}

DWORD Win32Platform::AttributesOf(std::string_view name, std::wstring& path) {
  if (!FromAnsi(code_page_, name, name_)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_FILE_ATTRIBUTES;
  }
  WorkingPath(name_, path);
  return calls_.get_attributes(path.c_str());
}

OpenFailure Win32Platform::WhyNotOpen(const std::string& name) {
  if (!FromAnsi(code_page_, name, name_)) return OpenFailure::kUnreadable;
  WorkingPath(name_, from_);
  // The very open that OpenForReading makes, and the error it meets.
  const HANDLE handle = OpenToRead(from_);
  if (handle != INVALID_HANDLE_VALUE) {
    // Opened now: it is a device or a pipe, or it can be read after all.
    const bool file = GetFileType(handle) == FILE_TYPE_DISK;
    CloseHandle(handle);
    return file ? OpenFailure::kUnreadable : OpenFailure::kNotAFile;
  }
  const DWORD error = GetLastError();
  // Another program holds it open without letting others read it, or
  // holds it to delete or rename it.
  if (error == ERROR_SHARING_VIOLATION) return OpenFailure::kHeldOpen;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OpenFailure::kMissing;
  // A folder refuses an open for reading as access denied.
  const DWORD attributes = calls_.get_attributes(from_.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
             ? OpenFailure::kNotAFile
             : OpenFailure::kUnreadable;
}

bool Win32Platform::ListDirectoryEntries(const std::string& directory,
                                         std::string_view extension, NameList& names) {
  std::wstring path;
  if (AttributesOf(directory, path) == INVALID_FILE_ATTRIBUTES) return false;
  JoinPath(path, L"*", from_);
  return List(from_, extension, names);
}

bool Win32Platform::HeldOpen(const std::wstring& path) {
  // A move opens its entry for DELETE access, and Windows refuses that open
  // with a sharing violation while any other handle to the entry leaves out
  // FILE_SHARE_DELETE: an editor's, a player's, or a Command Prompt's
  // working directory. An open for DELETE alone, sharing all, meets exactly
  // that and changes nothing; it is closed at once. A link is opened as
  // itself, as the move takes it. Any other failure
  // tells nothing of other programs: a read-only file opens for DELETE and
  // moves, and where the user may not delete the entry itself, the folder
  // may still let the move remove it.
  const HANDLE handle =
      calls_.create_file(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return false;
  }
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

bool Win32Platform::InformationOf(const std::wstring& path,
                                  BY_HANDLE_FILE_INFORMATION& information) {
  // FILE_FLAG_BACKUP_SEMANTICS opens a folder too, and without
  // FILE_FLAG_OPEN_REPARSE_POINT a junction or a symbolic link is followed.
  const HANDLE handle = calls_.create_file(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool told = calls_.get_information(handle, &information) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return told;
}

TargetState Win32Platform::LookAtTarget(const std::string& directory) {
  // The entry itself first, a link as it is: Windows shows a junction or a
  // symbolic link whose target is gone by its own attributes.
  const DWORD own = AttributesOf(directory, from_);
  if (own == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? TargetState::kMissing
               : TargetState::kNotAFolder;
  }
  // Then what the moves reach through it.
  BY_HANDLE_FILE_INFORMATION target;
  if (!InformationOf(from_, target)) {
    const DWORD error = GetLastError();
    if ((own & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
      return TargetState::kDanglingLink;
    }
    // It could not be opened for another reason: its own attributes are
    // all there is to go by.
    return (own & FILE_ATTRIBUTE_DIRECTORY) != 0 ? TargetState::kUsable
                                                  : TargetState::kNotAFolder;
  }
  if ((target.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return TargetState::kNotAFolder;
  // A junction or a symbolic link can lead to another drive, where
  // MoveFileExW without MOVEFILE_COPY_ALLOWED fails with
  // ERROR_NOT_SAME_DEVICE. Each volume has a serial number of its own.
  std::wstring working;
  if (directory_.empty()) {
    working = L".";
  } else {
    LongForm(directory_, working);
  }
  BY_HANDLE_FILE_INFORMATION here;
  if (InformationOf(working, here) && here.dwVolumeSerialNumber != target.dwVolumeSerialNumber) {
    return TargetState::kOtherFileSystem;
  }
  return TargetState::kUsable;
}

EntryLook Win32Platform::LookAtName(std::string_view directory, std::string_view new_name) {
  std::wstring path;
  if (!FromAnsi(code_page_, directory, name_) || !FromAnsi(code_page_, new_name, new_name_)) {
    return EntryLook::kFree;
  }
  WorkingPath(name_, path);
  JoinPath(path, new_name_, to_);
  // An entry of any kind, a link that leads nowhere among them: the move
  // never replaces one.
  return calls_.get_attributes(to_.c_str()) != INVALID_FILE_ATTRIBUTES ? EntryLook::kTaken
                                                                       : EntryLook::kFree;
}

EntryLook Win32Platform::LookInTarget(const std::string& directory, NulEndedName entry,
                                      NulEndedName new_name) {
  if (!FitsInName(new_name.view())) return EntryLook::kTooLong;
  // The move's own order: it opens the entry before it looks at the name
  // it moves to.
  if (FromAnsi(code_page_, entry.view(), name_)) {
    WorkingPath(name_, from_);
    if (HeldOpen(from_)) return EntryLook::kHeldOpen;
  }
  return LookAtName(directory, new_name.view());
}

EntryLook Win32Platform::LookOutOfTarget(const std::string& directory, NulEndedName entry,
                                         NulEndedName old_name) {
  if (!FitsInName(old_name.view())) return EntryLook::kTooLong;
  // MoveOutOfTarget refuses both: a name that Windows reserves, and bytes
  // that are no text in the code page, which no entry's name is.
  if (WindowsReserves(code_page_, old_name.view()) ||
      !FromAnsi(code_page_, old_name.view(), new_name_)) {
    return EntryLook::kReserved;
  }
  std::wstring path;
  if (FromAnsi(code_page_, directory, name_)) {
    WorkingPath(name_, path);
    if (FromAnsi(code_page_, entry.view(), name_)) {
      JoinPath(path, name_, from_);
      if (HeldOpen(from_)) return EntryLook::kHeldOpen;
    }
  }
  return AttributesOf(old_name.view(), to_) != INVALID_FILE_ATTRIBUTES ? EntryLook::kTaken
                                                                       : EntryLook::kFree;
}

bool Win32Platform::FitsInName(std::string_view name) {
  // A name is at most 255 UTF-16 units, whatever its bytes in the code page.
  constexpr std::size_t kLongestName = 255;
  std::wstring wide;
  if (!FromAnsi(code_page_, name, wide)) return name.size() <= kLongestName;
  return wide.size() <= kLongestName;
}

bool Win32Platform::MoveIntoTarget(NulEndedName from, NulEndedName new_name) {
  if (target_.empty()) return false;
  // Only a name with an exact ANSI form is asked to move (see ListEntries):
  // it converts back to exactly the wide name that was listed, so the move
  // takes the listed name itself; and the new name, the number followed by
  // " - " and that name or by ".RAW", converts to the number followed by
  // the wide listed name or ".RAW".
  if (!FromAnsi(code_page_, from.view(), name_) ||
      !FromAnsi(code_page_, new_name.view(), new_name_)) {
    return false;
  }
  WorkingPath(name_, from_);
  JoinPath(target_, new_name_, to_);
  // Without MOVEFILE_REPLACE_EXISTING the rename refuses an existing
  // target inside the one call; without MOVEFILE_COPY_ALLOWED it never
  // falls back to a copy.
  return calls_.move_file(from_.c_str(), to_.c_str(), 0) != 0;
}

bool Win32Platform::MoveOutOfTarget(NulEndedName from, NulEndedName to) {
  if (target_.empty()) return false;
  if (!FromAnsi(code_page_, from.view(), name_) || !FromAnsi(code_page_, to.view(), new_name_)) {
    return false;
  }
  // One name of the working directory, and one that Explorer opens: never
  // a path, a stream of a file ("NAME:stream") or a device's name, which a
  // \\?\ path would make as an entry all the same (RAW\0015.RAW back to
  // NUL.RAW, where sound 15 is named "NUL").
  if (WindowsReserves(code_page_, to.view())) return false;
  JoinPath(target_, name_, from_);
  WorkingPath(new_name_, to_);
  return calls_.move_file(from_.c_str(), to_.c_str(), 0) != 0;
}

std::unique_ptr<Platform> MakeCatchingPlatform(const Win32Calls& calls) {
  const bool caught = CatchStopEvents(calls);
  auto platform = std::make_unique<Win32Platform>(GetACP(), SystemStopState(), calls);
  // The run goes on: each move is one rename, done or not, so a stop
  // Windows makes at once leaves no entry half moved, only without its
  // "ok". The user is told that a stop is no longer held off until the
  // entry in hand is finished.
  if (!caught) platform->WriteError(kStopsNotCaught);
  return platform;
}

std::unique_ptr<Platform> MakeSystemPlatform() { return MakeCatchingPlatform({}); }

}  // namespace rawsort
