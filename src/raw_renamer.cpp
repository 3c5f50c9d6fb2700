#include "raw_renamer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "console_lines.h"
#include "platform.h"

namespace rawsort {

namespace {

constexpr std::string_view kRawSuffix = ".RAW";
constexpr std::string_view kRawDirectory = "RAW";

// The index keeps IDs in two bytes.
static_assert(MaxSoundId <= 0xFFFF);


// FNV-1a: each byte mixed in by a multiplication, the low bits of which
// depend on every byte.
std::size_t Hash(std::string_view name) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
  return static_cast<std::size_t>(hash);
}

}  // namespace

std::size_t SoundIdIndex::Place(std::string_view name) const {
  const std::size_t mask = places_.size() - 1;
  std::size_t at = Hash(name) & mask;
  while (places_[at] != 0 && table_.Name(places_[at]) != name) at = (at + 1) & mask;
  return at;
}

SoundIdIndex::SoundIdIndex(const SoundNameTable& table, int last_id) : table_(table) {
  std::size_t named = 0;
  table.ForEachNamed(last_id, [&](int, std::string_view) { ++named; });
  // At most half full, so that a probe ends after a place or two.
  std::size_t size = 16;
  while (size < 2 * named) size *= 2;
  places_.resize(size);
  int previous = 0;
  table.ForEachNamed(last_id, [&](int id, std::string_view name) {
    // Walking upwards, the first ID seen for a name is its lowest, and the
    // first ID stepped over is the lowest empty slot.
    if (!lowest_empty_id_ && id > previous + 1) lowest_empty_id_ = previous + 1;
    Add(name, id);
    previous = id;
  });
  if (!lowest_empty_id_ && previous < last_id) lowest_empty_id_ = previous + 1;
}

std::optional<int> SoundIdIndex::Find(std::string_view entry_name) const {
  // A slot's name joined with ".RAW" can only equal a name that ends in
  // ".RAW"; what stands before that is the slot's name.
  if (entry_name.size() < kRawSuffix.size() ||
      entry_name.substr(entry_name.size() - kRawSuffix.size()) != kRawSuffix) {
    return std::nullopt;
  }
  const std::string_view name = entry_name.substr(0, entry_name.size() - kRawSuffix.size());
  if (name.empty()) return lowest_empty_id_;
  const std::uint16_t found = places_[Place(name)];
  if (found == 0) return std::nullopt;
  return found;
}

void SoundIdIndex::Add(std::string_view name, int id) {
  std::uint16_t& place = places_[Place(name)];
  if (place == 0) place = static_cast<std::uint16_t>(id);
}

std::array<char, kSoundNumberLength> FormatSoundNumber(int id) {
  std::array<char, kSoundNumberLength> digits;
  for (std::size_t i = kSoundNumberLength; i-- > 0; id /= 10) {
    digits[i] = static_cast<char>('0' + id % 10);
  }
  return digits;
}

std::optional<int> FindSoundId(std::string_view entry_name, const SoundIdIndex& index) {
  return index.Find(entry_name);
}

EntryDecision DecideEntry(std::string_view entry_name, bool movable, const SoundIdIndex& index,
                          const RunOptions& options, std::string& new_name) {
  // An entry that its listed name does not name is never matched: those
  // bytes may be a sound's name, and another entry's.
  if (!movable) return {EntryDecision::Kind::kCannotBeNamed, 0};
  const std::optional<int> id = FindSoundId(entry_name, index);
  if (!id) return {EntryDecision::Kind::kNoSound, 0};
  BuildNewName(entry_name, *id, options.NumberOnly, new_name);
  // A listed name holds no NUL byte, and so neither does its new name:
  // NulEndedName takes it whole. A new name it refused would name another
  // entry to the system, as a name without an exact form does.
  const std::optional<NulEndedName> whole = NulEndedName::Of(new_name);
  if (!whole) return {EntryDecision::Kind::kCannotBeNamed, 0};
  return {EntryDecision::Kind::kMoves, *id, *whole};
}

void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name) {
  // Written into the string as it stands: its memory is the last entry's,
  // and each part is copied once, straight to its place.
  constexpr std::string_view kBetween = " - ";
  if (number_only) {
    // Parts of fixed sizes, copied as such.
    new_name.resize(kSoundNumberLength + kRawSuffix.size());
    std::memcpy(new_name.data(), FormatSoundNumber(id).data(), kSoundNumberLength);
    std::memcpy(new_name.data() + kSoundNumberLength, kRawSuffix.data(), kRawSuffix.size());
    return;
  }
  new_name.resize(kSoundNumberLength + kBetween.size() + entry_name.size());
  char* out = new_name.data();
  std::memcpy(out, FormatSoundNumber(id).data(), kSoundNumberLength);
  std::memcpy(out + kSoundNumberLength, kBetween.data(), kBetween.size());
  std::memcpy(out + kSoundNumberLength + kBetween.size(), entry_name.data(), entry_name.size());
}

namespace {

// One entry of the listing: `new_name` is room for its new name, kept from
// one entry to the next so that no entry costs an allocation.
void RenameRawFile(NulEndedName entry_name, bool movable, const SoundIdIndex& index,
                   const RunOptions& options, Platform& platform, ConsoleLines& console,
                   std::string& new_name) {
  // Every listed entry is printed, matched or not, before anything is done
  // with it, so that the console is a record of what was looked at.
  // An "ok" goes only right under its own name: where the name line was
  // dropped, the entry still moves, and its "ok" is dropped too.
  const bool named = console.WriteNameLine(entry_name.view());
  const EntryDecision decision = DecideEntry(entry_name.view(), movable, index, options, new_name);
  if (decision.kind != EntryDecision::Kind::kMoves) return;
  if (platform.MoveIntoTarget(entry_name, decision.new_name) && named) console.WriteLine("ok");
}

}  // namespace

void RenameRawFiles(const SoundNameTable& table, const RunOptions& options,
                    Platform& platform, ConsoleLines& console) {
  // Whether "RAW" was made or was there already makes no difference: a
  // move into a missing "RAW" simply fails.
  platform.MakeDirectory(std::string(kRawDirectory));
  platform.OpenTargetDirectory(std::string(kRawDirectory));
  // Let go however the stage ends, a want of memory for the index included.
  const struct TargetDirectory {
    Platform& platform;
    ~TargetDirectory() { platform.CloseTargetDirectory(); }
  } target{platform};
  // The listing is taken whole before the first move: whether a listing
  // shows entries that are added or removed while it runs is unspecified.
  // A listing that fails part way leaves the names read until then, and
  // those entries are handled like all others.
  NameList entries;
  platform.ListEntries(".raw", entries);
  if (!entries.empty()) {
    const SoundIdIndex index(table);
    std::string new_name;
    entries.ForEach([&](NulEndedName entry_name, bool movable) {
      if (platform.StopRequested()) return false;
      RenameRawFile(entry_name, movable, index, options, platform, console, new_name);
      return true;
    });
  }
}

}  // namespace rawsort
