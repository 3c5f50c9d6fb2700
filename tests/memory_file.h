// A script held in memory, for the unit tests, the micro-benchmarks and the
// fuzzers: it hands out its bytes in chunks of at most a given size, as a
// file read a piece at a time does, and can fail once a given number of
// bytes has been read.
#ifndef RAWSORT_TESTS_MEMORY_FILE_H_
#define RAWSORT_TESTS_MEMORY_FILE_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform.h"

namespace rawsort {

class MemoryFile final : public InputFile {
 public:
  static constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

  // Reads `bytes`, which must outlive the file, `chunk` bytes at most at a
  // time (by default as many as asked for); every read fails once `fail_at`
  // bytes have been read.
  explicit MemoryFile(std::string_view bytes, std::size_t chunk = kNever,
                      std::size_t fail_at = kNever)
      : bytes_(bytes), chunk_(chunk), fail_at_(fail_at) {}

  long long Read(char* buffer, std::size_t capacity) override {
    if (at_ >= fail_at_) return -1;
    const std::size_t size = std::min({capacity, chunk_, bytes_.size() - at_, fail_at_ - at_});
    std::memcpy(buffer, bytes_.data() + at_, size);
    at_ += size;
    return static_cast<long long>(size);
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

}  // namespace rawsort

#endif  // RAWSORT_TESTS_MEMORY_FILE_H_
