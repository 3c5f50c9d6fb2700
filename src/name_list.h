// A list of entry names kept back to back in large blocks, so that a folder
// of a million entries costs little more than the bytes of their names.
#ifndef RAWSORT_NAME_LIST_H_
#define RAWSORT_NAME_LIST_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace rawsort {

class NameList {
 public:
  void Add(std::string_view name);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls `visit` with each name, in the order the names were added.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const Block& block : blocks_) {
      std::size_t at = 0;
      while (at < block.used) {
        std::uint32_t size;
        std::memcpy(&size, block.bytes.get() + at, sizeof size);
        at += sizeof size;
        visit(std::string_view(block.bytes.get() + at, size));
        at += size;
      }
    }
  }

 private:
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Block> blocks_;
  std::size_t count_ = 0;
};

// True when `name` ends in `extension`, letters compared without regard to
// case ("a" to "z" against "A" to "Z" only: no locale is involved).
bool EndsWithCaseBlind(std::string_view name, std::string_view extension);

}  // namespace rawsort

#endif  // RAWSORT_NAME_LIST_H_
