// What every platform shares: the form of a console line, and the rules of
// the listing. No operating-system header is needed here.
#include "platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace rawsort {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// The bit that tells a letter's small form from its capital, for a letter
// "a" to "z" or "A" to "Z"; none for any other byte.
char CaseBit(char c) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter ? 0x20 : 0;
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

// Appends `name` as a terminal is shown it: each control as one "?".
void AppendForTerminal(std::string_view name, std::string& line) {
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
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char byte = Byte(name[i]);
    if (byte < 0x80 || !kC1Controls) {
      line += IsControl(byte) ? '?' : name[i];
      ++i;
      continue;
    }
    const std::size_t length = Utf8SequenceLength(name.substr(i));
    if (length == 0) {
      line += byte <= 0x9F ? '?' : name[i];
      ++i;
    } else {
      if (byte == 0xC2 && Byte(name[i + 1]) <= 0x9F) {
        line += '?';
      } else {
        line.append(name.substr(i, length));
      }
      i += length;
    }
  }
}

}  // namespace

void Platform::WriteLine(std::string_view text) {
  line_.assign(text);
  line_.append(kLineEnd);
  Write(line_);
}

void Platform::WriteNameLine(std::string_view name) {
  if (terminal_ < 0) terminal_ = OutputIsTerminal() ? 1 : 0;
  if (terminal_ == 1) {
    line_.clear();
    AppendForTerminal(name, line_);
  } else {
    // The record is CR LF lines: a carriage return inside a name could end
    // its line early and forge an "ok" line after it. No script name can
    // hold one (it ends the script's line), so no such entry ever moves.
    line_.assign(name);
    for (std::size_t cr = line_.find(kCarriageReturn); cr != std::string::npos;
         cr = line_.find(kCarriageReturn, cr + 1)) {
      line_[cr] = '?';
    }
  }
  line_.append(kLineEnd);
  Write(line_);
}

bool EndsWithCaseBlind(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const char* tail = name.data() + name.size() - extension.size();
  // A small and a capital letter differ in bit 5 alone ("a" is 0x61, "A"
  // 0x41): where the extension has a letter, that bit is left out of the
  // comparison. Four bytes are compared at once, so that the listing's
  // ".raw" takes one comparison.
  std::size_t i = 0;
  for (; i + 4 <= extension.size(); i += 4) {
    char case_bits[4];
    for (std::size_t j = 0; j < 4; ++j) case_bits[j] = CaseBit(extension[i + j]);
    if (((Load32(tail + i) ^ Load32(extension.data() + i)) & ~Load32(case_bits)) != 0) return false;
  }
  for (; i < extension.size(); ++i) {
    if (((tail[i] ^ extension[i]) & ~CaseBit(extension[i])) != 0) return false;
  }
  return true;
}

bool AddName(NameList& names, std::string_view name) {
  const std::size_t needed = names.size() + name.size() + 1;
  try {
    // Grown by doubling, as the string would; done first, so that a failure
    // leaves the listing whole.
    if (needed > names.capacity()) names.reserve(std::max(needed, 2 * names.capacity()));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  names.append(name);
  names.push_back('\0');
  return true;
}

}  // namespace rawsort
