// What every platform shares: the form of a console line, and the rules of
// the listing. No operating-system header is needed here.
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace rawsort {

namespace {

// The bit that tells a letter's small form from its capital, for a letter
// "a" to "z" or "A" to "Z"; none for any other byte.
constexpr char kCaseBit = 0x20;
char CaseBit(char c) {
  const char small = static_cast<char>(c | kCaseBit);
  return ToCapital(small) != small ? kCaseBit : 0;
}

// The four bytes at `bytes` as one word, whatever their alignment.
std::uint32_t Load32(const char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

constexpr char kCarriageReturn = 13;

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// The bytes below 128 that a terminal would act on rather than show.
bool IsControl(unsigned char byte) { return byte < 32 || byte == 127; }

// The length of the well-formed UTF-8 sequence that `bytes` begins with
// (no overlong forms, no surrogates, nothing past U+10FFFF); 0 when they
// begin with none, or with a plain ASCII byte.
std::size_t Utf8SequenceLength(std::string_view bytes) {
  const unsigned char lead = Byte(bytes[0]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length || Byte(bytes[1]) < low || Byte(bytes[1]) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (Byte(bytes[i]) < 0x80 || Byte(bytes[i]) > 0xBF) return 0;
  }
  return length;
}

// Writes `name` at `out` as a terminal is shown it, each control as one
// "?", and gives the count of bytes written: never more than the name's.
std::size_t WriteForTerminal(std::string_view name, char* out) {
#ifdef _WIN32
  // The console is given the letters that the bytes stand for in the ANSI
  // code page, in which 0x80 to 0x9F are letters (Windows-1252's euro
  // sign, "Š", the curly quotes), not controls.
  constexpr bool kC1Controls = false;
#else
  // A terminal takes the bytes themselves. The C1 controls (0x9B, say,
  // which begins a command as ESC [ does) are the bytes 0x80 to 0x9F to a
  // terminal that reads 8-bit bytes, and C2 80 to C2 9F to one that reads
  // UTF-8. A well-formed UTF-8 letter stays whole, although its later
  // bytes lie in 0x80 to 0xBF.
  constexpr bool kC1Controls = true;
#endif
  char* const start = out;
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char byte = Byte(name[i]);
    if (byte < 0x80 || !kC1Controls) {
      *out++ = IsControl(byte) ? '?' : name[i];
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(name.substr(i));
    if (length == 0) {
      *out++ = byte <= 0x9F ? '?' : name[i];
      ++i;
    } else {
      if (byte == 0xC2 && Byte(name[i + 1]) <= 0x9F) {
        *out++ = '?';
      } else {
        std::memcpy(out, name.data() + i, length);
        out += length;
      }
      i += length;
    }
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace

bool ConsoleLines::FinishRest() {
  if (broken_) return false;
  rest_.erase(0, platform_.Write(rest_));
  return rest_.empty();  // still cut short: the line in hand is dropped
}

bool ConsoleLines::KeepRest(std::size_t written, std::size_t size) {
  if (written == 0) return false;  // dropped whole: nothing to finish
  try {
    rest_.assign(line_.data() + written, size - written);
  } catch (const std::bad_alloc&) {
    broken_ = true;  // a line begun that cannot be ended: nothing may follow it
    return false;
  }
  return true;  // finished before any other line goes out, or never followed
}

void ConsoleLines::Finish() {
  if (!rest_.empty()) FinishRest();
}

bool ConsoleLines::WriteNameLine(std::string_view name) {
  if (terminal_ < 0) terminal_ = platform_.OutputIsTerminal() ? 1 : 0;
  char* const line = Room(name.size() + kLineEnd.size());
  std::size_t size = name.size();
  if (terminal_ == 1) {
    size = WriteForTerminal(name, line);
  } else {
    // The record is CR LF lines: a carriage return inside a name could end
    // its line early and forge an "ok" line after it. No script name can
    // hold one (it ends the script's line), so no such entry ever moves.
    CopyName(line, name.data(), size);
    for (std::size_t cr = FindInShort(line, size, kCarriageReturn); cr < size;
         cr += 1 + FindInShort(line + cr + 1, size - cr - 1, kCarriageReturn)) {
      line[cr] = '?';
    }
  }
  std::memcpy(line + size, kLineEnd.data(), kLineEnd.size());
  return Send(size + kLineEnd.size());
}

bool EndsWithCaseBlind(std::string_view name, std::string_view extension) {
  return CaseBlindSuffix(extension).EndOf(name);
}

CaseBlindSuffix::CaseBlindSuffix(std::string_view extension)
    : extension_(extension), case_bits_(extension.size(), '\0') {
  for (std::size_t i = 0; i < extension.size(); ++i) case_bits_[i] = CaseBit(extension[i]);
  if (extension.size() == sizeof word_) {
    word_ = Load32(extension.data());
    case_word_ = Load32(case_bits_.data());
  }
}

bool CaseBlindSuffix::EndOfAnyLength(std::string_view name) const {
  // A small and a capital letter differ in bit 5 alone ("a" is 0x61, "A"
  // 0x41): where the extension has a letter, that bit is left out of the
  // comparison.
  const char* tail = name.data() + name.size() - extension_.size();
  for (std::size_t i = 0; i < extension_.size(); ++i) {
    if (((tail[i] ^ extension_[i]) & ~case_bits_[i]) != 0) return false;
  }
  return true;
}

bool NameList::Add(std::string_view name) {
  const std::size_t needed = size_ + name.size() + 1;
  // Grown first, so that a failure leaves the list whole.
  if (needed + kPadding > capacity_ && !Grow(needed + kPadding)) return false;
  char* end = bytes_.get() + size_;
  CopyName(end, name.data(), name.size());
  end[name.size()] = '\0';
  std::memset(end + name.size() + 1, 0, kPadding);
  size_ = needed;
  return true;
}

bool NameList::Grow(std::size_t needed) {
  // By doubling, as a string would.
  const std::size_t capacity = std::max({needed, 2 * capacity_, kFirstCapacity});
  try {
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), size_);
    bytes_ = std::move(grown);
  } catch (const std::bad_alloc&) {
    return false;
  }
  capacity_ = capacity;
  return true;
}

}  // namespace rawsort
