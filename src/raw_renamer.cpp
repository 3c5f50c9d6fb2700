#include "raw_renamer.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform.h"

namespace rawsort {

namespace {

constexpr std::string_view kRawSuffix = ".RAW";
constexpr std::string_view kRawDirectory = "RAW";

// The index keeps IDs in two bytes.
static_assert(MaxMatchedId <= 0xFFFF);

// The `T` stored at `bytes`, whatever their alignment.
template <typename T>
T Load(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The ID as four decimal digits, zeros in front, written at `digits`.
// Only IDs up to MaxMatchedId are ever matched, so four digits always hold
// it.
constexpr std::size_t kSoundNumberLength = 4;
void WriteSoundNumber(int id, char* digits) {
  // Two digits at a time, from a table of "00" to "99": one division in
  // all, where a digit at a time takes one for each.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  const auto value = static_cast<unsigned>(id);
  std::memcpy(digits, kPairs + 2 * (value / 100), 2);
  std::memcpy(digits + 2, kPairs + 2 * (value % 100), 2);
}

// The name eight bytes at a time, one multiply for each eight. A name's
// last bytes are taken in one load that may overlap the ones before, and a
// short name's in two, so that no byte is read one at a time.
std::uint64_t Hash(std::string_view name) {
  constexpr std::uint64_t kOdd = 0x9E3779B97F4A7C15u;
  const char* bytes = name.data();
  std::size_t size = name.size();
  std::uint64_t hash = size;
  for (; size > 8; bytes += 8, size -= 8) hash = (hash ^ Load<std::uint64_t>(bytes)) * kOdd;
  std::uint64_t last = 0;
  if (size >= 4) {
    last = Load<std::uint32_t>(bytes) | std::uint64_t{Load<std::uint32_t>(bytes + size - 4)} << 32;
  } else if (size > 0) {
    last = static_cast<unsigned char>(bytes[0]) |
           std::uint64_t{static_cast<unsigned char>(bytes[size / 2])} << 8 |
           std::uint64_t{static_cast<unsigned char>(bytes[size - 1])} << 16;
  }
  // Of a product, only the high bits depend on every bit multiplied: the
  // place is taken from those.
  return (hash ^ last) * kOdd;
}

// Whether two names are the same bytes. Names are short: they are
// compared eight or four bytes at a time, the last load overlapping the
// ones before, where a call to memcmp would cost more than the comparison.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  std::size_t size = a.size();
  if (size >= 8) {
    for (; size > 8; x += 8, y += 8, size -= 8) {
      if (Load<std::uint64_t>(x) != Load<std::uint64_t>(y)) return false;
    }
    return Load<std::uint64_t>(x + size - 8) == Load<std::uint64_t>(y + size - 8);
  }
  if (size >= 4) {
    return Load<std::uint32_t>(x) == Load<std::uint32_t>(y) &&
           Load<std::uint32_t>(x + size - 4) == Load<std::uint32_t>(y + size - 4);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace

inline std::size_t SoundIdIndex::Place(std::string_view name) const {
  const std::size_t mask = places_.size() - 1;
  std::size_t at = static_cast<std::size_t>(Hash(name) >> place_shift_);
  while (places_[at] != 0 && !SameName(table_.Name(places_[at]), name)) at = (at + 1) & mask;
  return at;
}

SoundIdIndex::SoundIdIndex(const SoundNameTable& table) : table_(table) {
  std::size_t named = 0;
  table.ForEachNamed(MaxMatchedId, [&](int, std::string_view) { ++named; });
  // At most half full, so that a probe ends after a place or two.
  std::size_t size = 16;
  while (size < 2 * named) size *= 2;
  try {
    places_.resize(size);
  } catch (const std::bad_alloc&) {
    return;  // no places: Find scans the table
  }
  place_shift_ = 64 - std::countr_zero(size);
  int previous = 0;
  table.ForEachNamed(MaxMatchedId, [&](int id, std::string_view name) {
    // Walking upwards, the first ID seen for a name is its lowest, and the
    // first ID stepped over is the lowest empty slot.
    if (!lowest_empty_id_ && id > previous + 1) lowest_empty_id_ = previous + 1;
    Add(name, id);
    previous = id;
  });
  if (!lowest_empty_id_ && previous < MaxMatchedId) lowest_empty_id_ = previous + 1;
}

std::optional<int> SoundIdIndex::Find(std::string_view entry_name) const {
  // A slot's name joined with ".RAW" can only equal a name that ends in
  // ".RAW"; what stands before that is the slot's name.
  if (entry_name.size() < kRawSuffix.size() ||
      entry_name.substr(entry_name.size() - kRawSuffix.size()) != kRawSuffix) {
    return std::nullopt;
  }
  const std::string_view name = entry_name.substr(0, entry_name.size() - kRawSuffix.size());
  if (places_.empty()) {
    for (int id = 1; id <= MaxMatchedId; ++id) {
      if (table_.Name(id) == name) return id;
    }
    return std::nullopt;
  }
  if (name.empty()) return lowest_empty_id_;
  const std::uint16_t found = places_[Place(name)];
  if (found == 0) return std::nullopt;
  return found;
}

void SoundIdIndex::Add(std::string_view name, int id) {
  std::uint16_t& place = places_[Place(name)];
  if (place == 0) place = static_cast<std::uint16_t>(id);
}

void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name) {
  // Written into the string as it stands: its memory is the last entry's,
  // and each part is copied once, straight to its place.
  constexpr std::string_view kBetween = " - ";
  if (number_only) {
    // Parts of fixed sizes, copied as such.
    new_name.resize(kSoundNumberLength + kRawSuffix.size());
    WriteSoundNumber(id, new_name.data());
    std::memcpy(new_name.data() + kSoundNumberLength, kRawSuffix.data(), kRawSuffix.size());
    return;
  }
  new_name.resize(kSoundNumberLength + kBetween.size() + entry_name.size());
  char* out = new_name.data();
  WriteSoundNumber(id, out);
  std::memcpy(out + kSoundNumberLength, kBetween.data(), kBetween.size());
  std::memcpy(out + kSoundNumberLength + kBetween.size(), entry_name.data(), entry_name.size());
}

namespace {

// One entry of the listing: `new_name` is room for its new name, kept from
// one entry to the next so that no entry costs an allocation.
void RenameRawFile(std::string_view entry_name, const SoundIdIndex& index,
                   const RunOptions& options, Platform& platform, ConsoleLines& console,
                   std::string& new_name) {
  // Every listed entry is printed, matched or not, before anything is done
  // with it, so that the console is a record of what was looked at.
  // An "ok" goes only right under its own name: where the name line was
  // dropped, the entry still moves, and its "ok" is dropped too.
  const bool named = console.WriteNameLine(entry_name);
  const std::optional<int> id = index.Find(entry_name);
  if (!id) return;
  BuildNewName(entry_name, *id, options.NumberOnly, new_name);
  if (platform.MoveIntoTarget(entry_name, new_name) && named) console.WriteLine("ok");
}

}  // namespace

void RenameRawFiles(const SoundNameTable& table, const RunOptions& options,
                    Platform& platform, ConsoleLines& console) {
  // Whether "RAW" was made or was there already makes no difference: a
  // move into a missing "RAW" simply fails.
  platform.MakeDirectory(std::string(kRawDirectory));
  platform.OpenTargetDirectory(options.StartDirectory, std::string(kRawDirectory));
  // The listing is taken whole before the first move: whether a listing
  // shows entries that are added or removed while it runs is unspecified.
  // A listing that fails part way leaves the names read until then, and
  // those entries are handled like all others.
  NameList entries;
  platform.ListEntries(".raw", entries);
  if (!entries.empty()) {
    const SoundIdIndex index(table);
    std::string new_name;
    entries.ForEach([&](std::string_view entry_name) {
      if (platform.StopRequested()) return false;
      RenameRawFile(entry_name, index, options, platform, console, new_name);
      return true;
    });
  }
  platform.CloseTargetDirectory();
}

}  // namespace rawsort
