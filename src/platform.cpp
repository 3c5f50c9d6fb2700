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

// Bytes a terminal would act on rather than show.
bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 32 || byte == 127;
}

}  // namespace

void Platform::WriteLine(std::string_view text) {
  line_.assign(text);
  line_.append(kLineEnd);
  Write(line_);
}

void Platform::WriteNameLine(std::string_view name) {
  if (terminal_ < 0) terminal_ = OutputIsTerminal() ? 1 : 0;
  line_.assign(name);
  if (terminal_ == 1) std::replace_if(line_.begin(), line_.end(), IsControl, '?');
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
