// The Windows platform: its conversions, paths and stop handling as units,
// and the platform itself against the file system, in a fresh temporary
// folder for each test. They run under Wine in CI.
//
// What Wine cannot show is tested here at the unit level:
// - Wine does not hold plain paths to MAX_PATH, so a deep folder works
//   under it with or without the \\?\ form. JoinPath is tested for the
//   form it gives, and the moves are made through a double of MoveFileExW
//   that records the paths they were asked with.
// - Wine's console, without a display, cannot be made inside a test
//   (AllocConsole gives handles that take no writes), so what the console
//   is given is tested as ToConsoleText; the end-to-end tests see it
//   through a pseudo-terminal, as Wine's own console shows it. A console
//   without line input, and a read of it cut short by Ctrl-C, are stood
//   in for by GetConsoleMode and ReadFile doubles on a pipe.
// - Windows sends Ctrl-C, closing the console and shutting down to the
//   handler; Wine sends only Ctrl-C (for SIGINT). RecordStopEvent is
//   called here as the handler is, on a thread of its own, also while a
//   slow double of MoveFileExW holds a move in hand.
// - Wine's folders are never case-sensitive: a double of FindFirstFileExW
//   matches its pattern as a case-sensitive NTFS folder does.
// - Wine hides a symbolic link that leads nowhere, shows a link made on
//   Linux without its kind, denies its root user no open, and makes no
//   junction to another drive: the looks at RAW and at the script are
//   staged through doubles of CreateFileW, GetFileAttributesW and
//   GetFileInformationByHandle. An entry held open is held for real.
// - Wine never makes the ANSI code page UTF-8, as Windows' "Use Unicode
//   UTF-8 for worldwide language support" does: a whole run is made at
//   65001 through the platform made with it.
// - An antivirus scanner, a sync client or the search indexer opens a file
//   between the look and the move: a double of MoveFileExW refuses one.
// - Wine's console lists no Command Prompt beside the tool, and its
//   SetConsoleCtrlHandler never fails: doubles of GetConsoleProcessList
//   and SetConsoleCtrlHandler stand in for them.
#include "platform_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion.h"
#include "console_lines.h"
#include "moved_name.h"
#include "program.h"
#include "run.h"

namespace rawsort {
namespace {

namespace fs = std::filesystem;

constexpr UINT kWestern = 1252;
constexpr UINT kCyrillic = 1251;
constexpr UINT kJapanese = 932;
constexpr UINT kUtf8 = CP_UTF8;

// Creates a temporary folder, optionally with a subfolder, and makes the
// innermost one the working directory; goes back and removes it all at the
// end, whether the test passed or not.
class TempFolder {
 public:
  TempFolder() : TempFolder(std::wstring()) {}
  explicit TempFolder(const std::wstring& subfolder) {
    wchar_t previous[4096];
    previous_.assign(previous, GetCurrentDirectoryW(4096, previous));
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    static int counter = 0;
    for (int attempt = 0;; ++attempt) {
      root_ = std::wstring(temp, length) + L"rawsort-test-" +
              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
      if (CreateDirectoryW(root_.c_str(), nullptr)) break;
      if (attempt > 100) throw std::runtime_error("no temporary folder");
    }
    path_ = root_;
    if (!subfolder.empty()) {
      path_ += L"\\" + subfolder;
      if (!CreateDirectoryW(path_.c_str(), nullptr)) throw std::runtime_error("no subfolder");
    }
    if (!SetCurrentDirectoryW(path_.c_str())) throw std::runtime_error("cannot enter it");
  }
  ~TempFolder() {
    SetCurrentDirectoryW(previous_.c_str());
    std::error_code ignored;
    fs::remove_all(fs::path(root_), ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring previous_, root_, path_;
};

void Put(const std::wstring& name, std::string_view content) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << fs::path(name).string();
  DWORD written = 0;
  ASSERT_TRUE(
      WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);
}

// The content of a file, or "(none)" when it is not there.
std::string Content(const std::wstring& name) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(none)";
  std::string content(4096, '\0');
  DWORD got = 0;
  ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  CloseHandle(file);
  content.resize(got);
  return content;
}

// The names listed, each with whether it was listed as one that can move.
std::map<std::string, bool> Listed(const NameList& names) {
  std::map<std::string, bool> found;
  names.ForEach([&](NulEndedName name, bool movable) {
    found.emplace(name.view(), movable);
    return true;
  });
  return found;
}

std::set<std::string> Names(const NameList& names) {
  std::set<std::string> found;
  for (const auto& [name, movable] : Listed(names)) found.insert(name);
  return found;
}

// Every move the platform asks of the system, as it asked it; each is then
// made for real.
struct Move {
  std::wstring from, to;
  DWORD flags;
  bool operator==(const Move&) const = default;
};
std::vector<Move> moves_asked;

void PrintTo(const Move& move, std::ostream* out) {
  *out << fs::path(move.from).string() << " -> " << fs::path(move.to).string() << " flags "
       << move.flags;
}

BOOL WINAPI RecordMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  moves_asked.push_back({from, to, flags});
  return MoveFileExW(from, to, flags);
}

TEST(AnsiNames, EachLetterHasItsExactFormOrBecomesAQuestionMark) {
  const struct {
    UINT code_page;
    std::wstring wide;
    std::string ansi;
    bool exact;
  } cases[] = {
      {kWestern, L"ABC.RAW", "ABC.RAW", true},
      {kWestern, L"", "", true},
      {kWestern, L"CAF\u00C9.RAW", "CAF\xC9.RAW", true},
      // Best fit would give "ABC.RAW", the name of another file.
      {kWestern, L"\u0100BC.RAW", "?BC.RAW", false},
      {kWestern, L"\u0418\u0412\u0410\u041D.RAW", "????.RAW", false},
      // A question mark of the name itself is its own exact form.
      {kWestern, L"A?.RAW", "A?.RAW", true},
      {kCyrillic, L"\u0418\u0412\u0410\u041D.RAW", "\xC8\xC2\xC0\xCD.RAW", true},
      {kCyrillic, L"CAF\u00C9.RAW", "CAF?.RAW", false},
      {kJapanese, L"\u97F3\u58F0.RAW", "\x89\xB9\x90\xBA.RAW", true},
      {kUtf8, L"\u0418\u0432\u0430\u043D", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD", true},
      {kUtf8, L"\U0001F3B5.RAW", "\xF0\x9F\x8E\xB5.RAW", true},
      // Lone halves of surrogate pairs are the only letters UTF-8 lacks.
      {kUtf8, L"X\xD800.RAW", "X?.RAW", false},
      {kUtf8, L"X\xDC00\xD800.RAW", "X??.RAW", false},
  };
  std::string ansi = "left from the name before";
  for (const auto& c : cases) {
    const bool exact = ToAnsi(c.code_page, c.wide, ansi);
    EXPECT_EQ(exact, c.exact) << c.code_page << " " << c.ansi;
    EXPECT_EQ(ansi, c.ansi) << c.code_page;
  }
  // A letter beyond the BMP in a single-byte code page: however many "?"
  // stand for it, it has no exact form.
  EXPECT_FALSE(ToAnsi(kWestern, L"\U0001F3B5.RAW", ansi));
  EXPECT_TRUE(ansi.starts_with("?") && ansi.ends_with("?.RAW")) << ansi;
}

// The moves rest on this: a name's bytes count as its exact form only when
// they convert back to that very name, so that they name one entry only.
TEST(AnsiNames, ExactFormsAreTheOnesThatConvertBackToTheNameItself) {
  for (const UINT code_page : {kWestern, kCyrillic, kJapanese, kUtf8}) {
    std::vector<unsigned> wrong;
    int exact_letters = 0;
    std::string ansi;
    std::wstring back;
    for (unsigned c = 1; c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::wstring letter(1, static_cast<wchar_t>(c));
      const bool exact = ToAnsi(code_page, letter, ansi);
      const bool converts_back = FromAnsi(code_page, ansi, back) && back == letter;
      if (exact != converts_back || ansi.empty()) wrong.push_back(c);
      exact_letters += exact ? 1 : 0;
    }
    EXPECT_TRUE(wrong.empty()) << code_page << ": " << wrong.size() << " letters, the first U+"
                               << std::hex << (wrong.empty() ? 0 : wrong[0]);
    // Enough letters to show that the code page was there to convert with.
    EXPECT_GT(exact_letters, 200) << code_page;
  }
}

TEST(AnsiNames, BytesThatAreNoTextInTheCodePageNameNothing) {
  const struct {
    UINT code_page;
    std::string ansi;
    bool text;
    std::wstring wide;
  } cases[] = {
      {kWestern, "CAF\xC9.RAW", true, L"CAF\u00C9.RAW"},
      {kWestern, "", true, L""},
      {kCyrillic, "\xC8\xE2\xE0\xED", true, L"\u0418\u0432\u0430\u043D"},
      {kJapanese, "\x89\xB9", true, L"\u97F3"},
      // A lead byte without its second byte.
      {kJapanese, "A\x89", false, L""},
      {kUtf8, "A\xC3", false, L""},
  };
  std::wstring wide = L"left from the name before";
  for (const auto& c : cases) {
    EXPECT_EQ(FromAnsi(c.code_page, c.ansi, wide), c.text) << c.code_page << " " << c.ansi;
    EXPECT_EQ(wide, c.wide) << c.code_page << " " << c.ansi;
  }
}

TEST(ConsoleText, IsTheLettersTheAnsiBytesStandFor) {
  const struct {
    UINT code_page;
    std::string bytes;
    std::wstring text;
  } cases[] = {
      {kWestern, "CAF\xC9.RAW\r\n", L"CAF\u00C9.RAW\r\n"},
      {kWestern, "ok\r\n", L"ok\r\n"},
      {kCyrillic, "\xC8\xE2\xE0\xED.RAW\r\n", L"\u0418\u0432\u0430\u043D.RAW\r\n"},
      {kJapanese, "\x89\xB9\x90\xBA.RAW\r\n", L"\u97F3\u58F0.RAW\r\n"},
      {kUtf8, "\xF0\x9F\x8E\xB5\r\n", L"\U0001F3B5\r\n"},
  };
  std::wstring text = L"left from the line before";
  for (const auto& c : cases) {
    ToConsoleText(c.code_page, c.bytes, text);
    EXPECT_EQ(text, c.text) << c.code_page << " " << c.bytes;
  }
  // Bytes that are no text still show as something, and the line end stays.
  ToConsoleText(kUtf8, "A\xC3\r\n", text);
  EXPECT_EQ(text.size(), 4u);
  EXPECT_TRUE(text.starts_with(L"A") && text.ends_with(L"\r\n"));
}

TEST(EndsWithCaseBlind, ComparesOnlyAsciiLettersWithoutCase) {
  const struct {
    std::wstring name;
    bool ends;
  } cases[] = {
      {L"ABC.RAW", true},   {L"abc.raw", true},      {L"x.RaW", true},   {L".raw", true},
      {L"raw", false},      {L"ABC.RAWX", false},    {L"ABC_RAW", false}, {L"", false},
      // Letters that only look like "a": Cyrillic, and fullwidth.
      {L"X.R\u0430W", false}, {L"X.\uFF32AW", false}, {L"\u0100.RAW", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsWithCaseBlind(c.name, L".raw"), c.ends) << fs::path(c.name).string();
  }
}

TEST(JoinPath, GivesEveryPathInTheLongForm) {
  // A plain path of any length would name a device for these, and one
  // with a trailing space or dot would lose it.
  const std::wstring deep = std::wstring(300, L'e');
  // Paths just below and at MAX_PATH less an 8.3 name, where the plain
  // form of a directory's path stops: one form on both sides.
  const std::wstring folder = L"C:\\" + std::wstring(200, L'd');
  const std::wstring below(MAX_PATH - 12 - folder.size() - 2, L'n');
  const std::wstring at(MAX_PATH - 12 - folder.size() - 1, L'n');
  const struct {
    std::wstring directory, name, path;
  } cases[] = {
      {folder, below, L"\\\\?\\" + folder + L"\\" + below},
      {folder, at, L"\\\\?\\" + folder + L"\\" + at},
      {L"C:\\work", L"ABC.RAW", L"\\\\?\\C:\\work\\ABC.RAW"},
      {L"C:\\", L"ABC.RAW", L"\\\\?\\C:\\ABC.RAW"},
      {L"C:\\work\\", L"RAW", L"\\\\?\\C:\\work\\RAW"},
      {L"C:\\work", L"NUL.RAW", L"\\\\?\\C:\\work\\NUL.RAW"},
      {L"C:\\work", L"COM1.RAW", L"\\\\?\\C:\\work\\COM1.RAW"},
      {L"C:\\work", L"CON .RAW", L"\\\\?\\C:\\work\\CON .RAW"},
      {L"C:\\work", L"lpt9.raw", L"\\\\?\\C:\\work\\lpt9.raw"},
      {L"C:\\work", L"AUX", L"\\\\?\\C:\\work\\AUX"},
      {L"C:\\work", L"X.RAW ", L"\\\\?\\C:\\work\\X.RAW "},
      {L"\\\\server\\share\\work", L"NUL.RAW", L"\\\\?\\UNC\\server\\share\\work\\NUL.RAW"},
      {L"\\\\server\\share\\" + deep, L"RAW", L"\\\\?\\UNC\\server\\share\\" + deep + L"\\RAW"},
      {L"\\\\?\\C:\\" + deep, L"RAW", L"\\\\?\\C:\\" + deep + L"\\RAW"},
      {L"\\\\?\\UNC\\server\\share", L"RAW", L"\\\\?\\UNC\\server\\share\\RAW"},
      {L"\\\\.\\C:\\" + deep, L"RAW", L"\\\\?\\C:\\" + deep + L"\\RAW"},
  };
  for (const auto& c : cases) {
    std::wstring path = L"left from the path before";
    JoinPath(c.directory, c.name, path);
    EXPECT_EQ(path, c.path) << fs::path(c.path).string();
  }
}

TEST(JoinPath, AMoveTargetIsJoinedOntoTheTargetDirectorysLongForm) {
  const std::wstring folder = L"C:\\" + std::wstring(230, L'd');
  std::wstring target_directory, target;
  JoinPath(folder, L"RAW", target_directory);
  EXPECT_EQ(target_directory, L"\\\\?\\" + folder + L"\\RAW");
  JoinPath(target_directory, L"0012 - ABC.RAW", target);
  EXPECT_EQ(target, L"\\\\?\\" + folder + L"\\RAW\\0012 - ABC.RAW");
}

TEST(WindowsReserves, DevicesNamesEndingInADotOrASpaceAndItsOwnCharacters) {
  const struct {
    UINT code_page;
    std::string name;
    bool reserved;
  } cases[] = {
      // The devices, alone, before an extension, and in any case.
      {kWestern, "NUL", true},
      {kWestern, "NUL.RAW", true},
      {kWestern, "nul.raw", true},
      {kWestern, "nUl.tar.gz", true},
      {kWestern, "CON.RAW", true},
      {kWestern, "PRN.RAW", true},
      {kWestern, "aux.RAW", true},
      {kWestern, "CONIN$.RAW", true},
      {kWestern, "conout$", true},
      {kWestern, "COM1.RAW", true},
      {kWestern, "com9.raw", true},
      {kWestern, "LPT1.RAW", true},
      {kWestern, "Lpt9", true},
      // Spaces before the dot are dropped: this is CON.
      {kWestern, "CON .RAW", true},
      {kWestern, "NUL   .RAW", true},
      {kWestern, "CON..RAW", true},
      // The superscript digits of Latin-1, in the code pages that have them.
      {kWestern, "COM\xB9.RAW", true},
      {kWestern, "LPT\xB2.RAW", true},
      {kWestern, "com\xB3", true},
      {kUtf8, "COM\xC2\xB9.RAW", true},
      // 0xB9 is the numero sign in Windows-1251, and no digit.
      {kCyrillic, "COM\xB9.RAW", false},
      {kWestern, "COM\xB4.RAW", false},
      // Names that only begin or end like a device's.
      {kWestern, "COM10.RAW", false},
      {kWestern, "COM0.RAW", false},
      {kWestern, "LPT.RAW", false},
      {kWestern, "COM.RAW", false},
      {kWestern, "NULL.RAW", false},
      {kWestern, "CONSOLE.RAW", false},
      {kWestern, "ANUL.RAW", false},
      {kWestern, " NUL.RAW", false},
      {kWestern, "X.NUL", false},
      {kWestern, "CON-1.RAW", false},
      // Letters that only look like the device's: fullwidth and Cyrillic.
      {kUtf8, "\xEF\xBC\xAE\xEF\xBC\xB5\xEF\xBC\xAC.RAW", false},
      {kCyrillic, "\xD1OM1.RAW", false},
      // A name that ends in a dot or a space.
      {kWestern, "ABC.RAW.", true},
      {kWestern, "ABC.RAW ", true},
      {kWestern, ".", true},
      {kWestern, "..", true},
      // The characters Windows keeps for paths, streams and wildcards.
      {kWestern, "A:B.RAW", true},
      {kWestern, "A\\B.RAW", true},
      {kWestern, "A/B.RAW", true},
      {kWestern, "A*.RAW", true},
      {kWestern, "A?.RAW", true},
      {kWestern, "A<B>.RAW", true},
      {kWestern, "A\"B.RAW", true},
      {kWestern, "A|B.RAW", true},
      {kWestern, "A\tB.RAW", true},
      {kWestern, "A\x1F.RAW", true},
      // In Shift-JIS, 0x83 0x5C and 0x83 0x7C are two katakana: their second
      // bytes are no backslash and no bar.
      {kJapanese, "\x83\x5C.RAW", false},
      {kJapanese, "\x83\x7C.RAW", false},
      {kWestern, "ABC.RAW", false},
      {kWestern, "CAF\xC9.RAW", false},
      {kWestern, "0015.RAW", false},
      // Bytes that are no text: the move refuses them on its own.
      {kJapanese, "A\x83", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsReserves(c.code_page, c.name), c.reserved) << c.code_page << " " << c.name;
  }
}

TEST(StopEvents, CtrlCAndCtrlBreakAreRecordedAndASecondOneEndsTheToolAtOnce) {
  for (const DWORD event :
       {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
    StopState state;
    state.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(RecordStopEvent(state, event, 0), TRUE) << event;
    EXPECT_TRUE(state.requested) << event;
    EXPECT_EQ(WaitForSingleObject(state.signal, 0), WAIT_OBJECT_0) << event;
    // FALSE passes the event on to Windows' own handler, which ends the
    // process.
    EXPECT_EQ(RecordStopEvent(state, event, 0), FALSE) << event;
    CloseHandle(state.signal);
  }
}

TEST(StopEvents, OtherEventsAreLeftToTheNextHandler) {
  StopState state;
  state.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(RecordStopEvent(state, 7, 0), FALSE);
  EXPECT_FALSE(state.requested);
  EXPECT_EQ(WaitForSingleObject(state.signal, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(state.signal);
}

TEST(StopEvents, AClosedConsoleIsHeldOffWhileTheEntryInHandIsFinished) {
  constexpr DWORD kBound = 1000;
  for (const DWORD event : {static_cast<DWORD>(CTRL_CLOSE_EVENT),
                            static_cast<DWORD>(CTRL_LOGOFF_EVENT),
                            static_cast<DWORD>(CTRL_SHUTDOWN_EVENT)}) {
    StopState state;
    state.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> returned{false};
    BOOL result = FALSE;
    const auto start = std::chrono::steady_clock::now();
    // Windows runs the handler on a thread of its own.
    std::thread handler([&] {
      result = RecordStopEvent(state, event, kBound);
      returned = true;
    });
    // The stop is recorded and the closing wait woken at once, while the
    // handler holds on: Windows would end the process when it returns.
    ASSERT_EQ(WaitForSingleObject(state.signal, 5000), WAIT_OBJECT_0) << event;
    EXPECT_TRUE(state.requested) << event;
    EXPECT_FALSE(returned) << event;
    handler.join();
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held, std::chrono::milliseconds(kBound - 50)) << event;
    EXPECT_EQ(result, TRUE) << event;
    CloseHandle(state.signal);
  }
}

// The platform against the file system.
TEST(Win32Platform, ListsTheAnsiFormOfEveryWideName) {
  TempFolder folder;
  for (const std::wstring name : {L"ABC.RAW", L"low.raw", L"CAF\u00C9.RAW", L"\u0100BC.RAW",
                                  L"\u0418\u0412\u0410\u041D.RAW", L"ABC.RAWX", L"notes.txt"}) {
    Put(name, "x");
  }
  ASSERT_TRUE(CreateDirectoryW(L"DIR.Raw", nullptr));
  const struct {
    UINT code_page;
    std::set<std::string> names;
  } cases[] = {
      {kWestern, {"ABC.RAW", "low.raw", "CAF\xC9.RAW", "?BC.RAW", "????.RAW", "DIR.Raw"}},
      {kCyrillic, {"ABC.RAW", "low.raw", "CAF?.RAW", "?BC.RAW", "\xC8\xC2\xC0\xCD.RAW", "DIR.Raw"}},
  };
  for (const auto& c : cases) {
    StopState stop;
    Win32Platform platform(c.code_page, stop);
    NameList names;
    EXPECT_TRUE(platform.ListEntries(".raw", names)) << c.code_page;
    EXPECT_EQ(Names(names), c.names) << c.code_page;
  }
}

// A case-sensitive folder, as NTFS keeps one made from WSL: there a
// listing's pattern matches names case-sensitively, and never through an
// 8.3 name. Wine's folders are not case-sensitive, so FindFirstFileExW is
// stood in for: it lists with the system's calls and keeps the names that
// match the pattern's last part, "*" and "?" as wildcards and every other
// letter exactly.
std::vector<std::wstring> patterns_asked;

bool MatchesCaseSensitively(std::wstring_view pattern, std::wstring_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern[0] == L'*') {
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (MatchesCaseSensitively(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  return !name.empty() && (pattern[0] == L'?' || pattern[0] == name[0]) &&
         MatchesCaseSensitively(pattern.substr(1), name.substr(1));
}

struct CaseSensitiveSearch {
  std::vector<WIN32_FIND_DATAW> found;
  std::size_t next = 0;
};

HANDLE WINAPI FindCaseSensitively(LPCWSTR pattern, FINDEX_INFO_LEVELS level, LPVOID found,
                                  FINDEX_SEARCH_OPS search_op, LPVOID filter, DWORD flags) {
  patterns_asked.emplace_back(pattern);
  const std::wstring_view whole(pattern);
  const std::size_t last = whole.rfind(L'\\') + 1;
  const std::wstring everything = std::wstring(whole.substr(0, last)) + L"*";
  auto search = std::make_unique<CaseSensitiveSearch>();
  WIN32_FIND_DATAW entry;
  const HANDLE system = FindFirstFileExW(everything.c_str(), level, &entry, search_op, filter, flags);
  if (system != INVALID_HANDLE_VALUE) {
    do {
      if (MatchesCaseSensitively(whole.substr(last), entry.cFileName)) {
        search->found.push_back(entry);
      }
    } while (FindNextFileW(system, &entry));
    FindClose(system);
  }
  if (search->found.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *static_cast<WIN32_FIND_DATAW*>(found) = search->found[search->next++];
  return static_cast<HANDLE>(search.release());
}

BOOL WINAPI FindNextCaseSensitively(HANDLE handle, LPWIN32_FIND_DATAW found) {
  auto& search = *static_cast<CaseSensitiveSearch*>(handle);
  if (search.next == search.found.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *found = search.found[search.next++];
  return TRUE;
}

BOOL WINAPI CloseCaseSensitiveSearch(HANDLE handle) {
  delete static_cast<CaseSensitiveSearch*>(handle);
  return TRUE;
}

TEST(Win32Platform, ACaseSensitiveFolderListsEveryRawNameInAnyCase) {
  TempFolder folder;
  for (const std::wstring name : {L"ABC.RAW", L"low.raw", L"Mix.RaW", L"LONGNAME.RAWX",
                                  L"notes.txt", L"RAW.TXT", L"raw"}) {
    Put(name, "x");
  }
  ASSERT_TRUE(CreateDirectoryW(L"DIR.RAW", nullptr));
  StopState stop;
  Win32Platform platform(kWestern, stop,
                         {.find_first = FindCaseSensitively,
                          .find_next = FindNextCaseSensitively,
                          .find_close = CloseCaseSensitiveSearch});
  patterns_asked.clear();
  NameList names;
  EXPECT_TRUE(platform.ListEntries(".raw", names));
  EXPECT_EQ(Names(names), (std::set<std::string>{"ABC.RAW", "low.raw", "Mix.RaW", "DIR.RAW"}));
  EXPECT_EQ(patterns_asked, std::vector<std::wstring>{L"\\\\?\\" + folder.path() + L"\\*"});
}

TEST(Win32Platform, EntriesNamedLikeDevicesAreListedAndMoved) {
  // Each of these names, in a plain path, is the device: NUL, CON and
  // COM1 whatever the extension, and with a space before the dot.
  const std::wstring names[] = {L"NUL.RAW", L"CON.RAW", L"NUL .RAW", L"COM1.RAW", L"aux.raw",
                                L"LPT1.RAW"};
  for (const auto& name : names) {
    TempFolder folder;
    const std::wstring here = L"\\\\?\\" + folder.path() + L"\\";
    Put(here + name, "sound");
    StopState stop;
    Win32Platform platform(kWestern, stop, {.move_file = RecordMove});
    EXPECT_TRUE(platform.MakeDirectory("RAW"));
    platform.OpenTargetDirectory("RAW", kMovedForms);
    NameList names_listed;
    ASSERT_TRUE(platform.ListEntries(".raw", names_listed));
    const std::string bytes(name.begin(), name.end());
    EXPECT_EQ(Names(names_listed), std::set<std::string>{bytes});
    moves_asked.clear();
    EXPECT_TRUE(platform.MoveIntoTarget(bytes.c_str(), ("0001 - " + bytes).c_str())) << bytes;
    EXPECT_EQ(moves_asked, (std::vector<Move>{{here + name, here + L"RAW\\0001 - " + name, 0}}));
    EXPECT_EQ(Content(here + L"RAW\\0001 - " + name), "sound") << bytes;
    EXPECT_EQ(Content(here + name), "(none)") << bytes;
  }
}

TEST(Win32Platform, MovesTheListedWideNamesAndNeverOneWithoutAnExactForm) {
  // A folder whose name has no form in the code page: the tool is handed
  // "????" for it, and the moves still reach it.
  TempFolder folder(L"\u0418\u0432\u0430\u043D");
  Put(L"CAF\u00C9.RAW", "cafe");
  Put(L"ABC.RAW", "abc");
  Put(L"\u0100BC.RAW", "look-alike");
  Put(L"\u0418\u0412\u0410\u041D.RAW", "cyrillic");
  Put(L"OLD.RAW", "new");
  StopState stop;
  Win32Platform platform(kWestern, stop, {.move_file = RecordMove});
  EXPECT_TRUE(platform.MakeDirectory("RAW"));
  ASSERT_TRUE(CreateDirectoryW(L"RAW\\0005 - OLD.RAW", nullptr));
  platform.OpenTargetDirectory("RAW", kMovedForms);
  NameList names;
  ASSERT_TRUE(platform.ListEntries(".raw", names));
  // The bytes of names without an exact form, as a script could hold
  // them, are listed as ones that cannot move.
  EXPECT_EQ(Listed(names), (std::map<std::string, bool>{{"CAF\xC9.RAW", true},
                                                         {"ABC.RAW", true},
                                                         {"?BC.RAW", false},
                                                         {"????.RAW", false},
                                                         {"OLD.RAW", true}}));

  const std::wstring here = L"\\\\?\\" + folder.path() + L"\\";
  const struct {
    std::string from, new_name;
    bool moved;
    std::vector<Move> asked;
  } cases[] = {
      {"CAF\xC9.RAW", "0003 - CAF\xC9.RAW", true,
       {{here + L"CAF\u00C9.RAW", here + L"RAW\\0003 - CAF\u00C9.RAW", 0}}},
      {"ABC.RAW", "0012.RAW", true, {{here + L"ABC.RAW", here + L"RAW\\0012.RAW", 0}}},
      // The target is there already: the system refuses.
      {"OLD.RAW", "0005 - OLD.RAW", false,
       {{here + L"OLD.RAW", here + L"RAW\\0005 - OLD.RAW", 0}}},
  };
  for (const auto& c : cases) {
    moves_asked.clear();
    EXPECT_EQ(platform.MoveIntoTarget(c.from.c_str(), c.new_name.c_str()), c.moved) << c.from;
    EXPECT_EQ(moves_asked, c.asked) << c.from;
  }
  EXPECT_EQ(Content(L"RAW\\0003 - CAF\u00C9.RAW"), "cafe");
  EXPECT_EQ(Content(L"RAW\\0012.RAW"), "abc");
  EXPECT_EQ(Content(L"\u0100BC.RAW"), "look-alike");
  EXPECT_EQ(Content(L"\u0418\u0412\u0410\u041D.RAW"), "cyrillic");
  EXPECT_EQ(Content(L"OLD.RAW"), "new");
  std::set<std::wstring> in_raw;
  for (const auto& entry : fs::directory_iterator(fs::path(folder.path()) / L"RAW")) {
    in_raw.insert(entry.path().filename().wstring());
  }
  EXPECT_EQ(in_raw, (std::set<std::wstring>{L"0003 - CAF\u00C9.RAW", L"0012.RAW",
                                             L"0005 - OLD.RAW"}));
}

TEST(Win32Platform, InItsOwnCodePageANameIsExactAndMoves) {
  TempFolder folder;
  Put(L"\u0418\u0412\u0410\u041D.RAW", "cyrillic");
  StopState stop;
  Win32Platform platform(kCyrillic, stop);
  platform.MakeDirectory("RAW");
  platform.OpenTargetDirectory("RAW", kMovedForms);
  NameList names;
  ASSERT_TRUE(platform.ListEntries(".raw", names));
  EXPECT_TRUE(platform.MoveIntoTarget("\xC8\xC2\xC0\xCD.RAW", "0001 - \xC8\xC2\xC0\xCD.RAW"));
  EXPECT_EQ(Content(L"RAW\\0001 - \u0418\u0412\u0410\u041D.RAW"), "cyrillic");
}

TEST(Win32Platform, AFolderNearTheLimitReadsListsAndMovesThroughTheLongForm) {
  // The working directory itself stays below MAX_PATH, as Windows holds
  // it, and leaves room for an 8.3 name, as a directory's path must; the
  // script's path, the listing's pattern and the move's paths pass that.
  // Wine does not hold the plain form to the limit, so that the moves
  // would work under it either way: the move asked is checked for the
  // long form.
  constexpr std::size_t kDepth = MAX_PATH - 12 - 3;
  TempFolder base;
  std::wstring deep = base.path();
  while (deep.size() + 1 < kDepth) {
    deep += L"\\" + std::wstring(std::min<std::size_t>(60, kDepth - deep.size() - 1), L'd');
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  ASSERT_TRUE(SetCurrentDirectoryW(deep.c_str()));
  const std::wstring long_name = std::wstring(80, L'L') + L".RAW";
  Put(L"Sounds.rfs", "script");
  Put(long_name, "long");
  StopState stop;
  Win32Platform platform(kWestern, stop, {.move_file = RecordMove});
  EXPECT_NE(platform.OpenForReading("Sounds.rfs"), nullptr);
  EXPECT_TRUE(platform.MakeDirectory("RAW"));
  platform.OpenTargetDirectory("RAW", kMovedForms);
  NameList names;
  ASSERT_TRUE(platform.ListEntries(".raw", names));
  const std::string name(long_name.begin(), long_name.end());
  EXPECT_EQ(Names(names), std::set<std::string>{name});
  moves_asked.clear();
  EXPECT_TRUE(platform.MoveIntoTarget(name.c_str(), ("0001 - " + name).c_str()));
  const std::wstring long_form = L"\\\\?\\" + deep + L"\\";
  EXPECT_EQ(moves_asked, (std::vector<Move>{{long_form + long_name,
                                             long_form + L"RAW\\0001 - " + long_name, 0}}));
  EXPECT_EQ(Content(long_form + L"RAW\\0001 - " + long_name), "long");
}

// What the looks are staged with where Wine cannot show it: a target whose
// own entry is a link (Wine hides a link that leads nowhere, and shows one
// made on Linux without its kind), an open that the system denies (Wine,
// run as root, denies none), a folder on another volume. Each stands in for
// the system's call only where the path ends in the staged `name`.
struct Staging {
  std::wstring name = {};           // the entry staged: the path's last part
  bool link = false;                // its own attributes are those of a junction
  DWORD open_error = 0;             // every open of it fails with this, when set
  bool other_volume = false;        // a handle to it tells another volume's serial number
  // Whether each handle the double opened is one of it, as last opened:
  // the system gives a closed handle's value to the next.
  std::map<HANDLE, bool> handles = {};
};
Staging staged;

bool IsStaged(LPCWSTR path) {
  return !staged.name.empty() && std::wstring_view(path).ends_with(L"\\" + staged.name);
}

HANDLE WINAPI StagedOpen(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE template_file) {
  if (IsStaged(name) && staged.open_error != 0) {
    SetLastError(staged.open_error);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE handle = CreateFileW(name, access, share, security, disposition, flags, template_file);
  if (handle != INVALID_HANDLE_VALUE) staged.handles[handle] = IsStaged(name);
  return handle;
}

DWORD WINAPI StagedAttributes(LPCWSTR name) {
  // A junction whose target is gone shows its own attributes: a folder's,
  // and a reparse point's.
  if (IsStaged(name) && staged.link) return FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  return GetFileAttributesW(name);
}

BOOL WINAPI StagedInformation(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
  if (!GetFileInformationByHandle(file, information)) return FALSE;
  if (staged.other_volume && staged.handles[file]) {
    information->dwVolumeSerialNumber ^= 0x5A5A0001;
  }
  return TRUE;
}

constexpr Win32Calls kStagedCalls = {.create_file = StagedOpen,
                                     .get_attributes = StagedAttributes,
                                     .get_information = StagedInformation};

TEST(Win32Platform, TheLookAtTheTargetTellsWhatTheMovesWouldMeetThere) {
  enum class Raw { kNone, kFolder, kFile, kDanglingLink, kLinkThatDoesNotOpen, kOnAnotherVolume };
  const struct {
    Raw raw;
    TargetState state;
  } cases[] = {
      {Raw::kNone, TargetState::kMissing},
      {Raw::kFolder, TargetState::kUsable},
      {Raw::kFile, TargetState::kNotAFolder},
      {Raw::kDanglingLink, TargetState::kDanglingLink},
      // It is there, and some other reason keeps it from opening: no sign
      // that it leads nowhere.
      {Raw::kLinkThatDoesNotOpen, TargetState::kUsable},
      {Raw::kOnAnotherVolume, TargetState::kOtherFileSystem},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    staged = {.name = L"RAW"};
    switch (c.raw) {
      case Raw::kNone:
        break;
      case Raw::kFolder:
        ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
        break;
      case Raw::kFile:
        Put(L"RAW", "a file");
        break;
      case Raw::kDanglingLink:
        staged.link = true;
        break;
      case Raw::kLinkThatDoesNotOpen:
        ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
        staged.link = true;
        staged.open_error = ERROR_ACCESS_DENIED;
        break;
      case Raw::kOnAnotherVolume:
        ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
        staged.other_volume = true;
        break;
    }
    StopState stop;
    Win32Platform platform(kWestern, stop, kStagedCalls);
    EXPECT_EQ(platform.LookAtTarget("RAW"), c.state) << static_cast<int>(c.raw);
  }
  staged = {};
}

// Holds the working directory's entry `name` open, as another program
// would, for as long as it lives.
class HeldEntry {
 public:
  HeldEntry(const std::wstring& name, DWORD access, DWORD share)
      : handle_(CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold it open");
  }
  ~HeldEntry() { CloseHandle(handle_); }
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

TEST(Win32Platform, AnEntryHeldOpenWithoutDeleteSharingLooksHeldOpenAndDoesNotMove) {
  const struct {
    const char* holder;
    bool folder;
    DWORD access, share;  // 0 and 0: nothing holds it
    bool held;
  } cases[] = {
      {"a reader that shares no deletion", false, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
       true},
      {"a writer that shares nothing", false, GENERIC_WRITE, 0, true},
      {"a program whose working directory it is", true, GENERIC_READ,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      // Whoever shares deletion keeps no move from it, whatever it does.
      {"a reader that shares all", false, GENERIC_READ, kShareAll, false},
      {"a writer that shares all", false, GENERIC_WRITE, kShareAll, false},
      {"a program in the folder that shares all", true, GENERIC_READ, kShareAll, false},
      {"nothing", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    // Into RAW, and back out of it.
    for (const bool out : {false, true}) {
      TempFolder folder;
      ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
      const std::wstring entry = out ? L"RAW\\0012 - ABC.RAW" : L"ABC.RAW";
      if (c.folder) {
        ASSERT_TRUE(CreateDirectoryW(entry.c_str(), nullptr));
      } else {
        Put(entry, "abc");
      }
      StopState stop;
      Win32Platform platform(kWestern, stop);
      const EntryLook expected = c.held ? EntryLook::kHeldOpen : EntryLook::kFree;
      std::unique_ptr<HeldEntry> holder;
      if (c.access != 0) holder = std::make_unique<HeldEntry>(entry, c.access, c.share);
      platform.OpenTargetDirectory("RAW", kMovedForms);
      if (out) {
        EXPECT_EQ(platform.LookOutOfTarget("RAW", "0012 - ABC.RAW", "ABC.RAW"), expected)
            << c.holder;
        EXPECT_EQ(platform.MoveOutOfTarget("0012 - ABC.RAW", "ABC.RAW"), !c.held) << c.holder;
      } else {
        EXPECT_EQ(platform.LookInTarget("RAW", "ABC.RAW", "0012 - ABC.RAW"), expected)
            << c.holder;
        EXPECT_EQ(platform.MoveIntoTarget("ABC.RAW", "0012 - ABC.RAW"), !c.held) << c.holder;
      }
      holder.reset();
      const std::wstring left = c.held ? entry : out ? L"ABC.RAW" : L"RAW\\0012 - ABC.RAW";
      EXPECT_NE(GetFileAttributesW(left.c_str()), INVALID_FILE_ATTRIBUTES) << c.holder << out;
    }
  }
}

TEST(Win32Platform, AReadOnlyEntryOrAnOpenTheSystemDeniesIsNotHeldOpen) {
  // A move takes a read-only file, and an open denied to the user may be
  // a move the folder allows: neither is a sign of another program.
  for (const bool read_only : {true, false}) {
    TempFolder folder;
    ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
    Put(L"ABC.RAW", "abc");
    if (read_only) {
      ASSERT_TRUE(SetFileAttributesW(L"ABC.RAW", FILE_ATTRIBUTE_READONLY));
    }
    staged = {.name = L"ABC.RAW"};
    if (!read_only) staged.open_error = ERROR_ACCESS_DENIED;
    StopState stop;
    Win32Platform platform(kWestern, stop, kStagedCalls);
    EXPECT_EQ(platform.LookInTarget("RAW", "ABC.RAW", "0012 - ABC.RAW"), EntryLook::kFree)
        << read_only;
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_TRUE(platform.MoveIntoTarget("ABC.RAW", "0012 - ABC.RAW")) << read_only;
    EXPECT_EQ(Content(L"RAW\\0012 - ABC.RAW"), "abc") << read_only;
    SetFileAttributesW(L"RAW\\0012 - ABC.RAW", FILE_ATTRIBUTE_NORMAL);
  }
  staged = {};
}

TEST(Win32Platform, AMoveLooksAtItsEntryAndAtTheNameItMovesTo) {
  const struct {
    bool held, taken, too_long;
    EntryLook look;
  } cases[] = {
      {false, false, false, EntryLook::kFree},
      {false, true, false, EntryLook::kTaken},
      {false, false, true, EntryLook::kTooLong},
      // The move would open the entry first.
      {true, true, false, EntryLook::kHeldOpen},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
    Put(L"ABC.RAW", "abc");
    const std::string new_name = c.too_long ? std::string(252, 'L') + ".RAW" : "0012 - ABC.RAW";
    if (c.taken) Put(L"RAW\\0012 - ABC.RAW", "there");
    std::unique_ptr<HeldEntry> holder;
    if (c.held) holder = std::make_unique<HeldEntry>(L"ABC.RAW", GENERIC_READ, FILE_SHARE_READ);
    StopState stop;
    Win32Platform platform(kWestern, stop);
    EXPECT_EQ(platform.LookInTarget("RAW", "ABC.RAW", new_name.c_str()), c.look)
        << c.held << c.taken << c.too_long;
  }
}

TEST(Win32Platform, TheUndoNeverGivesBackANameWindowsReserves) {
  const struct {
    UINT code_page;
    std::string old_name;
    bool reserved;
  } cases[] = {
      {kWestern, "NUL.RAW", true},      {kWestern, "con .raw", true},
      {kWestern, "COM1.RAW", true},     {kWestern, "CONOUT$.RAW", true},
      {kWestern, "AUX", true},          {kWestern, "COM\xB9.RAW", true},
      {kWestern, "A:B.RAW", true},      {kWestern, "ABC.RAW.", true},
      // Bytes that are no text in the code page name no entry at all.
      {kJapanese, "A\x83", true},
      {kWestern, "ABC.RAW", false},     {kWestern, "NULL.RAW", false},
      {kWestern, "COM10.RAW", false},   {kCyrillic, "COM\xB9.RAW", false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    ASSERT_TRUE(CreateDirectoryW(L"RAW", nullptr));
    Put(L"RAW\\0015.RAW", "sound");
    StopState stop;
    Win32Platform platform(c.code_page, stop, {.move_file = RecordMove});
    platform.OpenTargetDirectory("RAW", kMovedForms);
    EXPECT_EQ(platform.LookOutOfTarget("RAW", "0015.RAW", c.old_name.c_str()),
              c.reserved ? EntryLook::kReserved : EntryLook::kFree)
        << c.old_name;
    moves_asked.clear();
    EXPECT_EQ(platform.MoveOutOfTarget("0015.RAW", c.old_name.c_str()), !c.reserved)
        << c.old_name;
    EXPECT_EQ(moves_asked.empty(), c.reserved) << c.old_name;
    EXPECT_EQ(Content(L"RAW\\0015.RAW"), c.reserved ? "sound" : "(none)") << c.old_name;
    // What went back is taken away by its long form: the folder's removal
    // would take a plain path to a device's name for the device, and wait
    // on the console.
    std::wstring made;
    if (FromAnsi(c.code_page, c.old_name, made)) {
      DeleteFileW((L"\\\\?\\" + folder.path() + L"\\" + made).c_str());
    }
  }
}

TEST(Win32Platform, WhyTheScriptDidNotOpenIsTheErrorOfTheSameOpen) {
  enum class Script { kNone, kFolder, kHeldAgainstReaders, kHeldForDeletion, kDenied };
  const struct {
    Script script;
    OpenFailure why;
  } cases[] = {
      {Script::kNone, OpenFailure::kMissing},
      {Script::kFolder, OpenFailure::kNotAFile},
      {Script::kHeldAgainstReaders, OpenFailure::kHeldOpen},
      // A program that is about to rename it, or delete it.
      {Script::kHeldForDeletion, OpenFailure::kHeldOpen},
      {Script::kDenied, OpenFailure::kUnreadable},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    staged = {.name = L"Sounds.rfs"};
    std::unique_ptr<HeldEntry> holder;
    if (c.script == Script::kFolder) {
      ASSERT_TRUE(CreateDirectoryW(L"Sounds.rfs", nullptr));
    } else if (c.script != Script::kNone) {
      Put(L"Sounds.rfs", "data a as 1: \"a\"\r\n");
    }
    if (c.script == Script::kHeldAgainstReaders) {
      holder = std::make_unique<HeldEntry>(L"Sounds.rfs", GENERIC_WRITE, 0);
    }
    if (c.script == Script::kHeldForDeletion) {
      holder = std::make_unique<HeldEntry>(L"Sounds.rfs", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    }
    if (c.script == Script::kDenied) staged.open_error = ERROR_ACCESS_DENIED;
    StopState stop;
    Win32Platform platform(kWestern, stop, kStagedCalls);
    EXPECT_EQ(platform.OpenForReading("Sounds.rfs"), nullptr) << static_cast<int>(c.script);
    EXPECT_EQ(platform.WhyNotOpen("Sounds.rfs"), c.why) << static_cast<int>(c.script);
  }
  // A program that holds it and lets others read it keeps no one from it.
  TempFolder folder;
  Put(L"Sounds.rfs", "data a as 1: \"a\"\r\n");
  const HeldEntry writer(L"Sounds.rfs", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
  StopState stop;
  Win32Platform platform(kWestern, stop);
  EXPECT_NE(platform.OpenForReading("Sounds.rfs"), nullptr);
  staged = {};
}

TEST(Win32Platform, TheNamesCodePageIsTheAnsiCodePageItWasMadeWith) {
  for (const UINT code_page : {kWestern, kCyrillic, kJapanese, kUtf8}) {
    StopState stop;
    EXPECT_EQ(Win32Platform(code_page, stop).NameCodePage(), code_page);
  }
  EXPECT_EQ(Win32Platform().NameCodePage(), GetACP());
  EXPECT_EQ(MakeSystemPlatform()->NameCodePage(), GetACP());
}

// Standard input or output replaced by a pipe for the length of a test.
class PipedHandle {
 public:
  explicit PipedHandle(DWORD which) : which_(which), previous_(GetStdHandle(which)) {
    if (!CreatePipe(&read_, &write_, nullptr, 0)) throw std::runtime_error("no pipe");
    SetStdHandle(which, which == STD_INPUT_HANDLE ? read_ : write_);
  }
  ~PipedHandle() {
    SetStdHandle(which_, previous_);
    CloseWriteEnd();
    CloseHandle(read_);
  }
  PipedHandle(const PipedHandle&) = delete;
  PipedHandle& operator=(const PipedHandle&) = delete;
  void Send(std::string_view bytes) {
    DWORD written = 0;
    WriteFile(write_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  }
  std::string Receive() {
    CloseWriteEnd();
    std::string all;
    char buffer[256];
    DWORD got = 0;
    while (ReadFile(read_, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      all.append(buffer, got);
    }
    return all;
  }
  void CloseWriteEnd() {
    if (write_ != nullptr) CloseHandle(write_);
    write_ = nullptr;
  }
  // How many bytes sent are still to be read.
  DWORD Unread() const {
    DWORD available = 0;
    PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr);
    return available;
  }

 private:
  DWORD which_;
  HANDLE previous_;
  HANDLE read_ = nullptr, write_ = nullptr;
};

TEST(Win32Platform, RedirectedOutputGetsTheExactBytes) {
  PipedHandle output(STD_OUTPUT_HANDLE);
  StopState stop;
  Win32Platform platform(kWestern, stop);
  EXPECT_FALSE(platform.OutputIsTerminal());
  platform.Write("CAF\xC9.RAW\r\n");
  ConsoleLines(platform).WriteNameLine("\x1b[2J\x07.RAW");
  EXPECT_EQ(output.Receive(), "CAF\xC9.RAW\r\n\x1b[2J\x07.RAW\r\n");
}

TEST(Win32Platform, TheClosingWaitEndsWithALineTheEndOfInputOrAStop) {
  using std::chrono::milliseconds;
  enum class End { kLine, kEnd, kStopDuring, kStopBefore };
  for (const End end : {End::kLine, End::kEnd, End::kStopDuring, End::kStopBefore}) {
    PipedHandle input(STD_INPUT_HANDLE);
    StopState stop;
    stop.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Win32Platform platform(kWestern, stop);
    if (end == End::kStopBefore) RecordStopEvent(stop, CTRL_C_EVENT, 0);
    // Typed text without a line end never ends the wait by itself.
    input.Send("typed");
    std::thread other([&] {
      Sleep(200);
      if (end == End::kLine) input.Send(" text\nmore\n");
      if (end == End::kEnd) input.CloseWriteEnd();
      if (end == End::kStopDuring) RecordStopEvent(stop, CTRL_C_EVENT, 0);
    });
    const auto start = std::chrono::steady_clock::now();
    // A wait that does not end would hang the test: the line that ends it
    // anyway comes late enough to fail it.
    std::thread watchdog([&] {
      if (WaitForSingleObject(stop.signal, 10000) == WAIT_TIMEOUT && end != End::kEnd) {
        input.Send("\n");
      }
    });
    platform.WaitForEnter();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, milliseconds(5000)) << static_cast<int>(end);
    if (end != End::kStopBefore) {
      EXPECT_GE(waited, milliseconds(150)) << static_cast<int>(end);
    }
    other.join();
    SetEvent(stop.signal);
    watchdog.join();
    // A reader left waiting on the pipe ends with its writing end.
    input.CloseWriteEnd();
    CloseHandle(stop.signal);
  }
}

// Standard input taken for a console whose line input an earlier program
// left off (Wine cannot make a console inside a test): it gives Enter as a
// lone CR. No other handle is a console.
HANDLE console_input = nullptr;

BOOL WINAPI ConsoleModeWithoutLineInput(HANDLE handle, LPDWORD mode) {
  if (handle == nullptr || handle != console_input) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *mode = ENABLE_PROCESSED_INPUT;
  return TRUE;
}

TEST(Win32Platform, OnAConsoleALoneCarriageReturnEndsTheClosingWait) {
  using std::chrono::milliseconds;
  constexpr DWORD kLateEnter = 1500;
  const struct {
    bool console;
    std::string typed;
    bool ends;
  } cases[] = {
      {true, "typed\r", true},
      {true, "typed\r\n", true},
      {true, "\r", true},
      {true, "typed", false},
      // A pipe or a file has lines ended by LF.
      {false, "typed\r", false},
      {false, "typed\n", true},
  };
  for (const auto& c : cases) {
    PipedHandle input(STD_INPUT_HANDLE);
    console_input = c.console ? GetStdHandle(STD_INPUT_HANDLE) : nullptr;
    StopState stop;
    stop.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Win32Platform platform(kWestern, stop, {.get_console_mode = ConsoleModeWithoutLineInput});
    EXPECT_FALSE(platform.OutputIsTerminal());
    input.Send(c.typed);
    // An LF comes late, and ends a wait that the typed bytes did not.
    std::thread late([&] {
      if (WaitForSingleObject(stop.signal, kLateEnter) == WAIT_TIMEOUT) input.Send("\n");
    });
    const auto start = std::chrono::steady_clock::now();
    platform.WaitForEnter();
    const auto waited = std::chrono::steady_clock::now() - start;
    SetEvent(stop.signal);
    late.join();
    if (c.ends) {
      EXPECT_LT(waited, milliseconds(kLateEnter - 500)) << c.console << " " << c.typed;
    } else {
      EXPECT_GE(waited, milliseconds(kLateEnter - 50)) << c.console << " " << c.typed;
    }
    input.CloseWriteEnd();
    CloseHandle(stop.signal);
  }
  console_input = nullptr;
}

// A read of the console that Ctrl-C cuts short, as Windows gives it: no
// bytes and ERROR_OPERATION_ABORTED, once Ctrl-C was pressed. A line comes
// only when the test gives up, late enough to fail it.
HANDLE ctrl_c_pressed = nullptr;
HANDLE gave_up = nullptr;

BOOL WINAPI ReadCutShortByCtrlC(HANDLE, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED) {
  const HANDLE either[] = {gave_up, ctrl_c_pressed};
  if (WaitForMultipleObjects(2, either, FALSE, INFINITE) == WAIT_OBJECT_0) {
    static_cast<char*>(buffer)[0] = '\n';
    *got = size > 0 ? 1 : 0;
    return TRUE;
  }
  *got = 0;
  SetLastError(ERROR_OPERATION_ABORTED);
  return FALSE;
}

TEST(Win32Platform, WithoutItsSignalAStopEndsTheClosingWaitOnAConsole) {
  using std::chrono::milliseconds;
  PipedHandle input(STD_INPUT_HANDLE);
  ctrl_c_pressed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  gave_up = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // No signal: it could not be made.
  StopState stop;
  Win32Platform platform(kWestern, stop, {.read_file = ReadCutShortByCtrlC});
  std::thread handler([&] {
    Sleep(200);
    SetEvent(ctrl_c_pressed);
    // Windows runs the handler a moment after the read was cut short.
    Sleep(100);
    RecordStopEvent(stop, CTRL_C_EVENT, 0);
  });
  const HANDLE wait_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread watchdog([&] {
    if (WaitForSingleObject(wait_ended, 10000) == WAIT_TIMEOUT) SetEvent(gave_up);
  });
  const auto start = std::chrono::steady_clock::now();
  platform.WaitForEnter();
  const auto waited = std::chrono::steady_clock::now() - start;
  SetEvent(wait_ended);
  EXPECT_LT(waited, milliseconds(5000));
  EXPECT_GE(waited, milliseconds(250));
  handler.join();
  watchdog.join();
  CloseHandle(wait_ended);
  CloseHandle(ctrl_c_pressed);
  CloseHandle(gave_up);
}

// A move that takes its time, so that the console window can be closed
// while it is in hand; then made for real.
constexpr DWORD kSlowMove = 500;
HANDLE move_in_hand = nullptr;

BOOL WINAPI SlowMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
  moves_asked.push_back({from, to, flags});
  SetEvent(move_in_hand);
  Sleep(kSlowMove);
  return MoveFileExW(from, to, flags);
}

TEST(StopEvents, ClosingTheWindowDuringAMoveFinishesItAndEndsTheToolInTime) {
  using std::chrono::milliseconds;
  constexpr DWORD kCloseWait = 1500;
  TempFolder folder;
  Put(L"Sounds.rfs", "data a as 1: \"a\"\r\ndata b as 2: \"b\"\r\ndata c as 3: \"c\"\r\n"
                     "data d as 4: \"d\"\r\n");
  for (const std::wstring name : {L"A.RAW", L"B.RAW", L"C.RAW", L"D.RAW"}) Put(name, "sound");
  PipedHandle output(STD_OUTPUT_HANDLE);
  StopState stop;
  stop.signal = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  move_in_hand = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  moves_asked.clear();
  Win32Platform platform(kWestern, stop, {.move_file = SlowMove});
  std::atomic<bool> handler_returned{false};
  std::chrono::steady_clock::time_point closed;
  // Windows runs the handler on a thread of its own, and ends the process
  // when it returns.
  std::thread handler([&] {
    if (WaitForSingleObject(move_in_hand, 10000) != WAIT_OBJECT_0) return;
    closed = std::chrono::steady_clock::now();
    RecordStopEvent(stop, CTRL_CLOSE_EVENT, kCloseWait);
    handler_returned = true;
  });
  EXPECT_EQ(RunTool(platform, platform, {{}, platform.NameLeadBytes()}), 0);
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_FALSE(handler_returned) << "the tool was still running when Windows ended it";
  handler.join();
  ASSERT_EQ(moves_asked.size(), 1u);
  EXPECT_LT(ended - closed, milliseconds(kCloseWait));
  // The entry in hand: printed, moved and its "ok"; no closing lines.
  const std::wstring from = moves_asked[0].from;
  const std::wstring name = from.substr(from.rfind(L'\\') + 1);
  const std::string bytes(name.begin(), name.end());
  EXPECT_EQ(output.Receive(), bytes + "\r\nok\r\n");
  std::set<std::wstring> left, in_raw;
  for (const auto& entry : fs::directory_iterator(fs::path(folder.path()))) {
    left.insert(entry.path().filename().wstring());
  }
  for (const auto& entry : fs::directory_iterator(fs::path(folder.path()) / L"RAW")) {
    in_raw.insert(entry.path().filename().wstring());
  }
  std::set<std::wstring> expected_left = {L"Sounds.rfs", L"RAW", L"A.RAW", L"B.RAW", L"C.RAW",
                                          L"D.RAW"};
  expected_left.erase(name);
  EXPECT_EQ(left, expected_left);
  ASSERT_EQ(in_raw, std::set<std::wstring>{L"000" + std::wstring(1, name[0] - L'A' + L'1') +
                                           L" - " + name});
  EXPECT_EQ(Content(L"RAW\\" + *in_raw.begin()), "sound");
  CloseHandle(move_in_hand);
  CloseHandle(stop.signal);
}

// The lines of a whole run's output before its closing lines: each listed
// name, and "ok" after each one that moved.
std::vector<std::string> EntryLines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(output.substr(start, end - start));
  }
  const auto closing = std::find(lines.begin(), lines.end(), "Sounds.rfs must be in RAW directory");
  // The home page's line comes before it.
  if (closing != lines.end()) lines.erase(closing - 1, lines.end());
  return lines;
}

// The entries of the working directory's folder `folder`, as their wide
// names.
std::set<std::wstring> EntriesOf(const std::wstring& folder) {
  std::set<std::wstring> entries;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    const std::wstring name(found.cFileName);
    if (name != L"." && name != L"..") entries.insert(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
}

// Windows' "Use Unicode UTF-8 for worldwide language support" makes the
// ANSI code page 65001, which Wine never gives: a whole run through the
// platform made with it. A name with half a surrogate pair alone is no
// text in UTF-8, and has no exact form there. Wine keeps the listing's
// names as they are only where they are text, so that name is listed by
// a double of FindNextFileW after the folder's own.
bool lone_surrogate_listed = false;

BOOL WINAPI FindNextThenALoneSurrogate(HANDLE search, LPWIN32_FIND_DATAW found) {
  if (FindNextFileW(search, found)) return TRUE;
  if (GetLastError() != ERROR_NO_MORE_FILES || lone_surrogate_listed) return FALSE;
  lone_surrogate_listed = true;
  const std::wstring name = L"X\xD83D.RAW";
  std::copy(name.begin(), name.end(), found->cFileName);
  found->cFileName[name.size()] = L'\0';
  return TRUE;
}

TEST(Win32Platform, AtTheUtf8CodePageAWholeRunMovesNamesBeyondAsciiWithTheirExactBytes) {
  // UTF-8 has no lead bytes: every byte of a name is its own for the
  // capitals, and none swallows the next.
  EXPECT_TRUE(LeadBytesOf(kUtf8).empty());
  const std::wstring emoji = L"\U0001F600";
  TempFolder folder;
  Put(L"Sounds.rfs",
      "data e as 1: \"\xC3\x89\"\r\ndata t as 2: \"\xE3\x83\x83\"\r\n"
      "data s as 3: \"\xF0\x9F\x98\x80\"\r\ndata x as 4: \"x?\"\r\n");
  for (const std::wstring& name :
       {std::wstring(L"\u00C9.RAW"), std::wstring(L"\u30C3.RAW"), emoji + L".RAW",
        std::wstring(L"\u00D6.RAW")}) {
    Put(name, "sound");
  }
  PipedHandle output(STD_OUTPUT_HANDLE);
  PipedHandle input(STD_INPUT_HANDLE);
  input.Send("\r\n");
  StopState stop;
  lone_surrogate_listed = false;
  Win32Platform platform(kUtf8, stop, {.find_next = FindNextThenALoneSurrogate});
  ASSERT_TRUE(platform.NameLeadBytes().empty());
  EXPECT_EQ(RunTool(platform, platform, {{}, platform.NameLeadBytes(), kUtf8}), 0);
  const std::vector<std::string> lines = EntryLines(output.Receive());
  // Each name as its UTF-8 bytes; "Ö" is no sound's, and "X?.RAW", whose
  // bytes the script holds, names no entry.
  const std::map<std::string, bool> expected = {{"\xC3\x89.RAW", true},
                                                {"\xE3\x83\x83.RAW", true},
                                                {"\xF0\x9F\x98\x80.RAW", true},
                                                {"\xC3\x96.RAW", false},
                                                {"X?.RAW", false}};
  std::map<std::string, bool> reported;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool ok = i + 1 < lines.size() && lines[i + 1] == "ok";
    reported.emplace(lines[i], ok);
    if (ok) ++i;
  }
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(lone_surrogate_listed);
  EXPECT_EQ(EntriesOf(L"RAW"), (std::set<std::wstring>{L"0001 - \u00C9.RAW", L"0002 - \u30C3.RAW",
                                                        L"0003 - " + emoji + L".RAW"}));
  EXPECT_EQ(Content(L"\u00D6.RAW"), "sound");
  EXPECT_EQ(Content(L"RAW\\0003 - " + emoji + L".RAW"), "sound");
}

// A move that the system refuses for the one entry named `refused_name`,
// with `refused_error`, as it does while an antivirus scanner, a sync
// client or the search indexer has the file open without sharing its
// deletion: they open it after the look, just as the move comes. Every
// other move is made for real.
std::wstring refused_name;
DWORD refused_error = 0;

BOOL WINAPI MoveRefusedForOne(LPCWSTR from, LPCWSTR to, DWORD flags) {
  moves_asked.push_back({from, to, flags});
  if (std::wstring_view(from).ends_with(L"\\" + refused_name)) {
    SetLastError(refused_error);
    return FALSE;
  }
  return MoveFileExW(from, to, flags);
}

TEST(Win32Platform, AMoveAnotherProgramRefusesLeavesItsEntryAndTheNextOneMoves) {
  for (const DWORD error :
       {static_cast<DWORD>(ERROR_SHARING_VIOLATION), static_cast<DWORD>(ERROR_ACCESS_DENIED)}) {
    TempFolder folder;
    Put(L"Sounds.rfs", "data a as 1: \"a\"\r\ndata b as 2: \"b\"\r\ndata c as 3: \"c\"\r\n");
    for (const std::wstring name : {L"A.RAW", L"B.RAW", L"C.RAW"}) Put(name, "sound");
    PipedHandle output(STD_OUTPUT_HANDLE);
    PipedHandle input(STD_INPUT_HANDLE);
    input.Send("\r\n");
    refused_name = L"B.RAW";
    refused_error = error;
    moves_asked.clear();
    StopState stop;
    Win32Platform platform(kWestern, stop, {.move_file = MoveRefusedForOne});
    EXPECT_EQ(RunTool(platform, platform, {{}, platform.NameLeadBytes(), kWestern}), 0);
    // Whatever order the folder lists them in, B.RAW has no "ok", and
    // each of the others has its own.
    std::vector<std::string> lines = EntryLines(output.Receive());
    std::map<std::string, int> oks;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "ok") continue;
      oks[lines[i]] = i + 1 < lines.size() && lines[i + 1] == "ok";
    }
    EXPECT_EQ(oks, (std::map<std::string, int>{{"A.RAW", 1}, {"B.RAW", 0}, {"C.RAW", 1}}))
        << error;
    EXPECT_EQ(moves_asked.size(), 3u) << error;
    EXPECT_EQ(Content(L"B.RAW"), "sound") << error;
    EXPECT_EQ(EntriesOf(L"RAW"), (std::set<std::wstring>{L"0001 - A.RAW", L"0003 - C.RAW"}))
        << error;
  }
  refused_name.clear();
}

// The processes a double of GetConsoleProcessList tells of: as many as
// `console_processes`, or, when it is 0, a failing call, as without a
// console. Like the system's, it gives the number there is even where the
// list has no room for it.
DWORD console_processes = 0;

DWORD WINAPI StagedConsoleProcessList(LPDWORD processes, DWORD count) {
  if (console_processes == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  for (DWORD i = 0; i < console_processes && i < count; ++i) processes[i] = 4000 + 4 * i;
  return console_processes;
}

TEST(Win32Platform, OnlyAConsoleOfTheProgramsOwnWaitsForEnterAtTheEnd) {
  const struct {
    const char* console;
    DWORD processes;
    bool own;
  } cases[] = {
      {"opened by a double-click, for the program alone", 1, true},
      {"a Command Prompt's", 2, false},
      {"a Command Prompt's, with a batch file's program", 3, false},
      {"none: the call fails", 0, false},
  };
  for (const auto& c : cases) {
    PipedHandle output(STD_OUTPUT_HANDLE);
    PipedHandle input(STD_INPUT_HANDLE);
    // Enter, pressed before the wait: it ends a wait at once, and is left
    // unread where there is none.
    input.Send("\n");
    console_processes = c.processes;
    StopState stop;
    Win32Platform platform(kWestern, stop, {.get_console_process_list = StagedConsoleProcessList});
    EXPECT_EQ(platform.HasOwnConsole(), c.own) << c.console;
    ConsoleLines lines(platform);
    EXPECT_EQ(EndProgram(platform, lines, 3), 3) << c.console;
    EXPECT_EQ(input.Unread(), c.own ? 0u : 1u) << c.console;
    EXPECT_EQ(output.Receive(), c.own ? "press Enter to exit\r\n" : "") << c.console;
  }
  console_processes = 0;
}

// A double of SetConsoleCtrlHandler: it records the handler it is given
// and installs nothing, answering as `handler_taken` says.
PHANDLER_ROUTINE handler_given = nullptr;
BOOL handler_added = FALSE;
BOOL handler_taken = TRUE;

BOOL WINAPI StagedCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  handler_given = handler;
  handler_added = add;
  if (!handler_taken) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return handler_taken;
}

// The system's stop state, as no stop left it.
void ForgetSystemStop() {
  SystemStopState().requested = false;
  if (SystemStopState().signal != nullptr) ResetEvent(SystemStopState().signal);
}

TEST(StopEvents, AControlHandlerTheSystemRefusesIsSaidOnStandardError) {
  for (const BOOL taken : {TRUE, FALSE}) {
    PipedHandle errors(STD_ERROR_HANDLE);
    handler_given = nullptr;
    handler_added = FALSE;
    handler_taken = taken;
    const std::unique_ptr<Platform> platform =
        MakeCatchingPlatform({.set_console_ctrl_handler = StagedCtrlHandler});
    EXPECT_NE(handler_given, nullptr) << taken;
    EXPECT_EQ(handler_added, TRUE) << taken;
    EXPECT_EQ(platform->NameCodePage(), GetACP()) << taken;
    EXPECT_EQ(errors.Receive(), taken ? "" : std::string(kStopsNotCaught)) << taken;
  }
  handler_taken = TRUE;
}

TEST(StopEvents, TheInstalledHandlerRecordsEveryStopEventIntoTheSystemsState) {
  using std::chrono::milliseconds;
  handler_given = nullptr;
  handler_taken = TRUE;
  ASSERT_TRUE(CatchStopEvents({.set_console_ctrl_handler = StagedCtrlHandler}));
  ASSERT_NE(handler_given, nullptr);
  StopState& stop = SystemStopState();
  ASSERT_NE(stop.signal, nullptr);
  for (const DWORD event :
       {static_cast<DWORD>(CTRL_C_EVENT), static_cast<DWORD>(CTRL_BREAK_EVENT)}) {
    ForgetSystemStop();
    EXPECT_EQ(handler_given(event), TRUE) << event;
    EXPECT_TRUE(stop.requested) << event;
    EXPECT_EQ(WaitForSingleObject(stop.signal, 0), WAIT_OBJECT_0) << event;
    // The record is kept: a second one is left to Windows' own handler.
    EXPECT_EQ(handler_given(event), FALSE) << event;
    EXPECT_TRUE(stop.requested) << event;
  }
  // Each closing event is held off for as long as Windows gives the
  // process after it, the record made at once; they are held at the same
  // time, so that the test waits for that bound once.
  struct Held {
    DWORD event;
    std::thread handler = {};
    std::atomic<bool> returned{false};
    BOOL result = FALSE;
    std::chrono::steady_clock::duration took = {};
  } held[] = {{CTRL_CLOSE_EVENT}, {CTRL_LOGOFF_EVENT}, {CTRL_SHUTDOWN_EVENT}};
  for (Held& h : held) {
    ForgetSystemStop();
    h.handler = std::thread([&h, routine = handler_given] {
      const auto start = std::chrono::steady_clock::now();
      h.result = routine(h.event);
      h.took = std::chrono::steady_clock::now() - start;
      h.returned = true;
    });
    EXPECT_EQ(WaitForSingleObject(stop.signal, 5000), WAIT_OBJECT_0) << h.event;
    EXPECT_TRUE(stop.requested) << h.event;
  }
  Sleep(200);
  for (Held& h : held) EXPECT_FALSE(h.returned) << h.event;
  for (Held& h : held) {
    h.handler.join();
    EXPECT_EQ(h.result, TRUE) << h.event;
    EXPECT_GE(h.took, milliseconds(kCloseWaitMilliseconds - 50)) << h.event;
    EXPECT_LT(h.took, milliseconds(kCloseWaitMilliseconds + 5000)) << h.event;
  }
  EXPECT_TRUE(stop.requested);
  ForgetSystemStop();
}

}  // namespace
}  // namespace rawsort
