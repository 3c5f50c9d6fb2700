// What the tool asks of the operating system: the console, the file system
// and the command line. The tool's logic reaches the system only through
// `Platform`, so that tests can put a double in its place that records what
// was asked of it and fails on demand. Each operating system has one
// implementation (platform_posix.cpp, platform_win32.cpp), chosen by CMake.
#ifndef RAWSORT_PLATFORM_H_
#define RAWSORT_PLATFORM_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The top bit of each byte of `word` that is zero, and no other bit: exact,
// since no sum carries into the next byte.
constexpr std::uint64_t ZeroBytes(std::uint64_t word) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
  return ~(((word & kLow7) + kLow7) | word) & ~kLow7;
}

// Of a word of bytes loaded from memory, the place in memory of the first
// byte whose top bit `marks` sets; `marks` is not 0.
constexpr std::size_t FirstMarked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
  }
}

// Where the byte `c` first stands among the `size` bytes at `bytes`, or
// `size` when it stands nowhere there. Eight bytes are looked at at once,
// the last eight in a load that may overlap the ones before (bytes already
// looked at hold no `c`): meant for a span as short as a name, where a call
// to memchr costs more than the search.
inline std::size_t FindInShort(const char* bytes, std::size_t size, char c) {
  constexpr std::uint64_t kEvery = 0x0101010101010101u;
  const std::uint64_t pattern = kEvery * static_cast<unsigned char>(c);
  const auto marks_at = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, bytes + at, sizeof word);
    return ZeroBytes(word ^ pattern);
  };
  if (size < 8) {
    for (std::size_t at = 0; at < size; ++at) {
      if (bytes[at] == c) return at;
    }
    return size;
  }
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    if (const std::uint64_t marks = marks_at(at); marks != 0) return at + FirstMarked(marks);
  }
  if (at == size) return size;
  const std::uint64_t marks = marks_at(size - 8);
  return marks != 0 ? size - 8 + FirstMarked(marks) : size;
}

// Copies `size` bytes, from `width` to twice as many, as a first and a last
// `width` bytes, which may overlap each other.
template <std::size_t width>
void CopyEnds(char* to, const char* from, std::size_t size) {
  char head[width];
  char tail[width];
  std::memcpy(head, from, width);
  std::memcpy(tail, from + size - width, width);
  std::memcpy(to, head, width);
  std::memcpy(to + size - width, tail, width);
}

// Copies `size` bytes. A name of 4 to 16 bytes, as most are, is copied in
// two loads and two stores of fixed size: no call to memcpy, which costs
// more than the copy. Up to 16 bytes, the two may overlap where `to` lies
// at or before `from`; longer ones must not overlap.
inline void CopyName(char* to, const char* from, std::size_t size) {
  if (size >= 8 && size <= 16) {
    CopyEnds<8>(to, from, size);
  } else if (size >= 4 && size < 8) {
    CopyEnds<4>(to, from, size);
  } else if (size > 16) {
    std::memcpy(to, from, size);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

// The names of a listing, in the order they were added, all in one buffer:
// a million names cost no more than their bytes and one NUL byte each.
class NameList {
 public:
  // Adds a name, which holds no NUL byte; false, with the list as it was,
  // when there is no memory left for it.
  bool Add(std::string_view name);
  bool empty() const { return size_ == 0; }
  // Calls `visit` with each name in turn, as long as it returns true. Each
  // name it is given is followed in memory by a NUL byte, so that a system
  // call can take it as it is.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (std::size_t at = 0; at < size_;) {
      const std::size_t end = at + NulFrom(bytes_.get() + at);
      if (!visit(std::string_view(bytes_.get() + at, end - at))) return;
      at = end + 1;
    }
  }

 private:
  // Zero bytes kept after the last name's NUL, so that the NUL that ends a
  // name can be looked for a word at a time without reading past the
  // buffer or reading bytes never written.
  static constexpr std::size_t kPadding = 8;
  // The first buffer's size: a folder of some 20,000 raw files of short
  // names is listed without copying its names from one buffer to the next.
  static constexpr std::size_t kFirstCapacity = 256 * 1024;

  // How far from `from` the next NUL stands, looking at eight bytes at
  // a time; there is always one before the padding ends.
  static std::size_t NulFrom(const char* from) {
    for (std::size_t at = 0;; at += 8) {
      std::uint64_t word;
      std::memcpy(&word, from + at, sizeof word);
      if (const std::uint64_t zeros = ZeroBytes(word); zeros != 0) return at + FirstMarked(zeros);
    }
  }
  // Makes room for `needed` bytes in all; false, with the list as it was,
  // when there is no memory for them. Apart from Add, which then stays
  // small.
  bool Grow(std::size_t needed);

  // Each name followed by a NUL, which no name can hold, then kPadding
  // zero bytes. A buffer of its own rather than a string, so that a name is
  // added with one copy of its bytes and no call into the string's code.
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;  // up to the last NUL, the padding left out
  std::size_t capacity_ = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Writes `bytes` to standard output at once, as they are, and gives how
  // many of them, counted from the first, went out: fewer than all when
  // standard output failed. A failing standard output never stops the run.
  virtual std::size_t Write(std::string_view bytes) = 0;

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
  // Each of the two names is followed in memory by a NUL byte, as a listed
  // name and a std::string are, so that the system calls can take them as
  // they are.
  virtual bool MoveIntoTarget(std::string_view from, std::string_view new_name) = 0;

  // Ends the process as the stop signal that was asked for ends it, when
  // one was; returns otherwise.
  virtual void EndIfStopRequested() = 0;
};

// The console lines, the same on every system, written through a
// platform's Write: each line is handed over in one piece, so that it is
// out before the tool goes on and a run that is killed has printed exactly
// what it did. One object serves the whole run, so that what a failing
// standard output left of one line is known when the next is written.
//
// A failing standard output can only leave lines out, never misplace
// them: what a failing write left of a line goes out before any other
// line, so no two lines run together, and as long as it cannot, every
// later line is dropped. Each write says whether its line was dropped, so
// that an entry's "ok" is written only where it stands right under its
// own name.
class ConsoleLines {
 public:
  explicit ConsoleLines(Platform& platform) : platform_(platform) {}
  // `text` and CR LF. False when the line was dropped; true when it went
  // out, or went out in part and the rest is kept to go out first.
  bool WriteLine(std::string_view text) {
    char* const line = Room(text.size() + kLineEnd.size());
    std::memcpy(line, text.data(), text.size());
    std::memcpy(line + text.size(), kLineEnd.data(), kLineEnd.size());
    return Send(text.size() + kLineEnd.size());
  }
  // A listed entry's name as a line, true or false as WriteLine gives. A
  // carriage return of the name is shown as "?" everywhere, so that every
  // CR LF of the output ends a line of the tool's own. On a terminal,
  // every control is shown as "?", as ls does, so that no name can steer
  // the terminal: bytes 0 to 31 and 127, and, except on Windows, the C1
  // controls as lone bytes 0x80 to 0x9F and as their UTF-8 form C2 80 to
  // C2 9F. Files and pipes get every other byte exactly.
  bool WriteNameLine(std::string_view name);
  // Tries once more to finish a line cut short, at the end of the output.
  void Finish();

 private:
  static constexpr std::string_view kLineEnd = "\r\n";

  // Room for `size` bytes of the line in hand. The string only ever grows:
  // the bytes it holds beyond the line in hand are never looked at, and
  // need not be cleared.
  char* Room(std::size_t size) {
    if (line_.size() < size) line_.resize(size);
    return line_.data();
  }
  // Writes the first `size` bytes of line_, once what is left of a line
  // cut short before it has gone out; as WriteLine for its result.
  bool Send(std::size_t size) {
    if ((broken_ || !rest_.empty()) && !FinishRest()) return false;
    const std::size_t written = platform_.Write(std::string_view(line_.data(), size));
    return written == size || KeepRest(written, size);
  }
  // Writes what is left of the line cut short; true once none is left.
  bool FinishRest();
  // Keeps the bytes of line_ from `written` to `size`, which a write did
  // not take, to go out before the next line; false when none of the
  // line went out, and it is dropped.
  bool KeepRest(std::size_t written, std::size_t size);

  Platform& platform_;
  std::string line_;  // room for the line, kept to reuse its memory
  std::string rest_;  // what a failing write left of the last line, still to go out
  bool broken_ = false;  // that rest could not be kept: no line goes out any more
  int terminal_ = -1;  // whether standard output is a terminal; -1: not asked yet
};

// The platform of the system the tool was built for.
std::unique_ptr<Platform> MakeSystemPlatform();

// True when `name` ends in `extension`, letters compared without regard to
// case ("a" to "z" against "A" to "Z" only: no locale is involved). The
// listing's pattern "*.raw" means this.
bool EndsWithCaseBlind(std::string_view name, std::string_view extension);

// The same test, made ready once for a listing that puts every name to it.
class CaseBlindSuffix {
 public:
  // `extension` must outlive the object.
  explicit CaseBlindSuffix(std::string_view extension);
  // Inline, as the listing's test of each name: an extension of four bytes,
  // as ".raw" is, takes one comparison of the name's last four bytes.
  bool EndOf(std::string_view name) const {
    if (name.size() < extension_.size()) return false;
    if (extension_.size() != sizeof word_) return EndOfAnyLength(name);
    std::uint32_t tail;
    std::memcpy(&tail, name.data() + name.size() - 4, sizeof tail);
    return ((tail ^ word_) & ~case_word_) == 0;
  }

 private:
  // The test of a name at least as long as an extension of any length.
  bool EndOfAnyLength(std::string_view name) const;

  std::string_view extension_;
  // For each byte of the extension, the bit left out of the comparison:
  // the one that tells a letter's small form from its capital.
  std::string case_bits_;
  // The extension's four bytes and their case bits as words, when it has
  // four bytes.
  std::uint32_t word_ = 0;
  std::uint32_t case_word_ = 0;
};

// The capital of "a" to "z"; any other byte as it is. No locale is
// involved: this is the one capital rule of the tool.
constexpr char ToCapital(char c) {
  // One unsigned comparison for the range, which the compiler can turn
  // into a select rather than a branch.
  return static_cast<unsigned char>(c - 'a') < 26 ? static_cast<char>(c - 'a' + 'A') : c;
}

// The capitals of the eight bytes of `word` by ToCapital's rule, all at
// once: a byte of 0x80 or above is no letter, and one below has 0x20 taken
// off when it lies in "a" to "z".
inline std::uint64_t ToCapitals(std::uint64_t word) {
  constexpr std::uint64_t kEvery = 0x0101010101010101u;
  constexpr std::uint64_t kLow7 = 0x7F * kEvery;
  const std::uint64_t low = word & kLow7;
  // The top bit of each byte of `from_a` is set where its low seven bits
  // are "a" or above, and that of `past_z` where they are above "z"; no
  // sum carries into the next byte.
  const std::uint64_t from_a = low + (0x80 - 'a') * kEvery;
  const std::uint64_t past_z = low + (0x7F - 'z') * kEvery;
  const std::uint64_t letters = from_a & ~past_z & ~word & ~kLow7;
  return word ^ (letters >> 2);
}

// Copies `size` bytes from `from` to `to`, which do not overlap, each as
// ToCapital gives it. Eight bytes at a time, the last eight (or four) in
// loads that may overlap the ones before: a byte done twice comes out the
// same, since it is read from `from` each time.
inline void CopyCapitals(const char* from, std::size_t size, char* to) {
  if (size >= 8) {
    std::uint64_t word;
    for (std::size_t at = 0; at + 8 < size; at += 8) {
      std::memcpy(&word, from + at, 8);
      word = ToCapitals(word);
      std::memcpy(to + at, &word, 8);
    }
    std::memcpy(&word, from + size - 8, 8);
    word = ToCapitals(word);
    std::memcpy(to + size - 8, &word, 8);
  } else if (size >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + size - 4, 4);
    head = static_cast<std::uint32_t>(ToCapitals(head));
    tail = static_cast<std::uint32_t>(ToCapitals(tail));
    std::memcpy(to, &head, 4);
    std::memcpy(to + size - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = ToCapital(from[i]);
  }
}

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_H_
