// Feeds arbitrary bytes to the script reader, whole and in chunks of
// several sizes, and checks that every way fills the same table: a line end
// split between two chunks (CR in one, LF in the next) must not change what
// is read, and no input may crash the reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform.h"
#include "sound_script.h"

namespace {

// A script held in memory that hands out its bytes in chunks of one size.
class MemoryFile final : public rawsort::InputFile {
 public:
  MemoryFile(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  long long Read(char* buffer, std::size_t capacity) override {
    const std::size_t size = std::min({capacity, chunk_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return static_cast<long long>(size);
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

void Load(std::string_view bytes, std::size_t chunk, rawsort::SoundNameTable& table) {
  MemoryFile file(bytes, chunk);
  rawsort::LoadSoundScript(file, table);
}

bool SameTables(const rawsort::SoundNameTable& a, const rawsort::SoundNameTable& b) {
  for (int id = 1; id <= rawsort::MaxSoundId; ++id) {
    if (a.Name(id) != b.Name(id)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  rawsort::SoundNameTable whole;
  Load(bytes, bytes.size() + 1, whole);
  for (const std::size_t chunk : {1, 2, 7, 4096}) {
    rawsort::SoundNameTable chunked;
    Load(bytes, chunk, chunked);
    if (!SameTables(whole, chunked)) std::abort();
  }
  // Every stored name is in capitals.
  for (int id = 1; id <= rawsort::MaxSoundId; ++id) {
    for (const char c : whole.Name(id)) {
      if (c >= 'a' && c <= 'z') std::abort();
    }
  }
  return 0;
}
