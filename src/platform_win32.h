// The Windows platform, declared apart so that its own tests can reach the
// conversions, the paths and the stop handling it rests on.
//
// Inside, names and paths are wide (UTF-16), as Windows keeps them, so that
// a folder named in any script works. At the edges the tool sees bytes in
// the ANSI code page: the script is read as bytes, and each listed name is
// handed over as its ANSI bytes, printed and matched as such.
#ifndef RAWSORT_PLATFORM_WIN32_H_
#define RAWSORT_PLATFORM_WIN32_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace rawsort {

// The ANSI bytes of the name `wide` in `code_page`, into `ansi`: a letter
// the code page cannot show becomes "?", never a look-alike ("Ā" is not
// "A"). True when the name has an exact form: bytes that convert back to
// `wide` and so name it and no other.
bool ToAnsi(UINT code_page, std::wstring_view wide, std::string& ansi);

// The name whose ANSI bytes in `code_page` are `ansi`, into `wide`; false
// when the bytes are not text in that code page.
bool FromAnsi(UINT code_page, std::string_view ansi, std::wstring& wide);

// The arguments of the wide command line `command_line` (as
// GetCommandLineW gives it), the program name not counted, as bytes in
// `code_page`: each in its exact form where it has one, and "-n" only for
// the very characters U+002D U+006E, never for a look-alike such as the
// fullwidth "－ｎ".
std::vector<std::string> ArgumentsOf(UINT code_page, const wchar_t* command_line);

// The lead bytes of `code_page`'s double-byte characters, from GetCPInfo;
// none for a single-byte code page.
LeadBytes LeadBytesOf(UINT code_page);

// The letters that the ANSI bytes `bytes` stand for in `code_page`, for
// the console, into `text`; bytes that are no text there are shown as the
// code page's replacement letter.
void ToConsoleText(UINT code_page, std::string_view bytes, std::wstring& text);

// True when `name` ends in `extension`, the letters "a" to "z" compared
// with "A" to "Z" and nothing else, as the listing's pattern "*.raw"
// means it.
bool EndsWithCaseBlind(std::wstring_view name, std::wstring_view extension);

// `directory` (an absolute path), a backslash unless it ends in one, and
// `name`, into `path`, in the \\?\ form (\\?\UNC\ for \\server\share),
// whatever its length. Windows takes a path of that form as it is: a plain
// one of any length would turn NUL.RAW, "CON .RAW" or COM1.RAW into the
// device of that name, and it stops at MAX_PATH.
void JoinPath(std::wstring_view directory, std::wstring_view name, std::wstring& path);

// True when Windows keeps `name` (its bytes in `code_page`) from being an
// ordinary file's name, so that no move may give an entry that name: a
// device's name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1 to COM9 and
// LPT1 to LPT9, and COM or LPT with the superscript digit 1, 2 or 3, as
// in Latin-1), in any case of its letters "A" to "Z", alone or followed by
// a dot and anything ("NUL.RAW", "nul.tar.gz"), spaces before that dot
// included ("CON .RAW" is CON); a name that ends in a dot or a space; and
// a name with any of the characters < > : " / \ | ? * or a control
// character. Made through a \\?\ path, a name of the first two kinds is
// there, but Explorer and most programs cannot open it; one of the last
// kind names a stream of a file, another folder, or nothing. False for
// bytes that are no text in the code page.
bool WindowsReserves(UINT code_page, std::string_view name);

// What the console's control handler records: that the tool was asked to
// stop, and an event object set with it, which ends the closing wait.
struct StopState {
  std::atomic<bool> requested{false};
  // Manual reset. Without it (it could not be made), a stop ends the wait
  // only on a console.
  HANDLE signal = nullptr;
};

// How long the handler keeps Windows from ending the process after the
// console window was closed (or the user logs off, or the system shuts
// down), while the main thread finishes the entry in hand.
inline constexpr DWORD kCloseWaitMilliseconds = 5000;

// The handler's work for one control event, on `state`; the result is the
// handler's. Ctrl-C and Ctrl-Break are recorded and return TRUE: the
// process goes on to finish the entry in hand. A second one returns FALSE,
// so that Windows' own handler ends the tool at once. A close, log-off or
// shut-down is recorded and then held for up to `close_wait_ms`.
BOOL RecordStopEvent(StopState& state, DWORD event, DWORD close_wait_ms);

struct Win32Calls;

// Installs the console's control handler through `calls`: from now on
// Ctrl-C, Ctrl-Break and closing the console ask the tool to stop after
// the entry in hand. A process started with Ctrl-C turned off (in a new
// process group, say) keeps it off: Windows passes it to no handler.
// False when the system would not install it: Windows' own handler then
// ends the tool at once on any of them.
bool CatchStopEvents(const Win32Calls& calls);

// What the system's platform says on standard error when CatchStopEvents
// failed: a stop no longer waits for the entry in hand.
inline constexpr std::string_view kStopsNotCaught =
    "warning: Ctrl-C and closing the window cannot be caught: they end the program at once, "
    "even in the middle of an entry\n";

// The state that the installed handler records into.
StopState& SystemStopState();

// The system calls that tests replace, to stage what Wine cannot show: a
// case-sensitive folder, a console's raw mode, a Ctrl-C cutting a read
// short, a slow move, a move refused while an antivirus or a sync client
// holds the entry, a link that leads nowhere (Wine hides it), a folder on
// another volume, an open that the system denies, a console of the tool's
// own or one shared with a Command Prompt, a control handler the system
// refuses. Each is the system's own unless a test says else.
struct Win32Calls {
  // Makes the moves.
  BOOL(WINAPI* move_file)(LPCWSTR from, LPCWSTR to, DWORD flags) = MoveFileExW;
  // Lists the working directory.
  HANDLE(WINAPI* find_first)(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID found,
                             FINDEX_SEARCH_OPS search, LPVOID filter, DWORD flags) =
      FindFirstFileExW;
  BOOL(WINAPI* find_next)(HANDLE search, LPWIN32_FIND_DATAW found) = FindNextFileW;
  BOOL(WINAPI* find_close)(HANDLE search) = FindClose;
  // Tells a console from other handles, and the closing wait's reads.
  BOOL(WINAPI* get_console_mode)(HANDLE handle, LPDWORD mode) = GetConsoleMode;
  BOOL(WINAPI* read_file)(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD got,
                          LPOVERLAPPED overlapped) = ReadFile;
  // Opens the script, and the entries and folders that the looks look at.
  HANDLE(WINAPI* create_file)(LPCWSTR name, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                              HANDLE template_file) = CreateFileW;
  // An entry's own attributes, a link's among them (not those of where it
  // leads).
  DWORD(WINAPI* get_attributes)(LPCWSTR name) = GetFileAttributesW;
  // What an open handle is: its attributes, and its volume's serial number.
  BOOL(WINAPI* get_information)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) =
      GetFileInformationByHandle;
  // The processes attached to the console, which tell whether it is the
  // tool's own.
  DWORD(WINAPI* get_console_process_list)(LPDWORD processes, DWORD count) =
      GetConsoleProcessList;
  // Installs the console's control handler.
  BOOL(WINAPI* set_console_ctrl_handler)(PHANDLER_ROUTINE handler, BOOL add) =
      SetConsoleCtrlHandler;
};

// The system's platform on `calls`: the control handler installed through
// them, the ANSI code page the system's, and the note kStopsNotCaught on
// standard error when the handler could not be installed.
std::unique_ptr<Platform> MakeCatchingPlatform(const Win32Calls& calls);

class Win32Platform final : public Platform {
 public:
  // `code_page` is the ANSI code page that bytes at the edges are in,
  // `stop` what the control handler records and `calls` the system calls
  // it makes: the system's own, or others for the tests.
  explicit Win32Platform(UINT code_page = GetACP(), StopState& stop = SystemStopState(),
                         const Win32Calls& calls = {});
  Win32Platform(const Win32Platform&) = delete;
  Win32Platform& operator=(const Win32Platform&) = delete;

  std::vector<std::string> Arguments(int argc, char** argv) override;
  LeadBytes NameLeadBytes() override;
  std::size_t Write(std::string_view bytes) override;
  void WriteError(std::string_view bytes) override;
  bool HasOwnConsole() override;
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
  unsigned NameCodePage() override { return code_page_; }
  bool FitsInName(std::string_view name) override;
  bool MoveIntoTarget(NulEndedName from, NulEndedName new_name) override;
  bool MoveOutOfTarget(NulEndedName from, NulEndedName to) override;
  void EndIfStopRequested() override;

 private:
  // The path of the working directory's entry `name`, into `path`:
  // absolute when the working directory was recorded, else `name` itself.
  void WorkingPath(std::wstring_view name, std::wstring& path);
  // Appends the names that the search `pattern` finds and that end in
  // `extension`, as ListEntries describes.
  bool List(const std::wstring& pattern, std::string_view extension, NameList& names);
  // The attributes of the working directory's entry `name`, or
  // INVALID_FILE_ATTRIBUTES with the error.
  DWORD AttributesOf(std::string_view name, std::wstring& path);
  // Opens the file at `path` for reading, as OpenForReading does:
  // INVALID_HANDLE_VALUE with the error when it cannot.
  HANDLE OpenToRead(const std::wstring& path);
  // True when another program holds the entry at `path` open without
  // FILE_SHARE_DELETE, so that a move of it fails with a sharing violation.
  bool HeldOpen(const std::wstring& path);
  // What the folder or file at `path` is, reached through any link, into
  // `information`; false with the error when it cannot be opened.
  bool InformationOf(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& information);
  // What a move to `new_name` in the working directory's folder
  // `directory` meets there: taken or free.
  EntryLook LookAtName(std::string_view directory, std::string_view new_name);

  const UINT code_page_;
  StopState& stop_;
  const Win32Calls calls_;
  const HANDLE output_;
  const HANDLE input_;
  const bool console_;        // standard output is a console
  const bool console_input_;  // standard input is one
  // The working directory, recorded when the platform is made; empty: not
  // known.
  const std::wstring directory_;
  std::wstring target_;  // the target directory's path; empty: moves fail
  std::wstring text_, name_, new_name_, from_, to_;  // reused, so that no line or move allocates
  std::string bytes_;
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_WIN32_H_
