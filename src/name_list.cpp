#include "name_list.h"

#include <algorithm>
#include <cstring>

namespace rawsort {

namespace {

// Each block holds many names; a name larger than this gets a block of
// its own size.
constexpr std::size_t kBlockSize = 1 << 20;

char Capital(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

void NameList::Add(std::string_view name) {
  const std::uint32_t size = static_cast<std::uint32_t>(name.size());
  const std::size_t needed = sizeof size + name.size();
  if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < needed) {
    Block block;
    block.capacity = std::max(kBlockSize, needed);
    block.bytes.reset(new char[block.capacity]);
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  std::memcpy(block.bytes.get() + block.used, &size, sizeof size);
  std::memcpy(block.bytes.get() + block.used + sizeof size, name.data(), name.size());
  block.used += needed;
  ++count_;
}

bool EndsWithCaseBlind(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (Capital(tail[i]) != Capital(extension[i])) return false;
  }
  return true;
}

}  // namespace rawsort
