// Feeds arbitrary bytes to the script reader, whole and in chunks of
// several sizes, and checks that every way fills the same table: a line end
// split between two chunks (CR in one, LF in the next) must not change what
// is read, and no input may crash the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sound_script.h"

namespace {

void Load(std::string_view bytes, std::size_t chunk, rawsort::SoundNameTable& table) {
  rawsort::ScriptLineSplitter splitter(table);
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    if (!splitter.Feed(bytes.substr(at, chunk))) return;
  }
  splitter.Finish();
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
