// What every platform shares: the form of a console line, and the rules of
// the listing. No operating-system header is needed here.
#include "platform.h"

#include <algorithm>
#include <new>

namespace rawsort {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

char Capital(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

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
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] != extension[i] && Capital(tail[i]) != Capital(extension[i])) return false;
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
