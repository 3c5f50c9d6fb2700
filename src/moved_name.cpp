// The forms of the names in "RAW": built, read back, and turned into each
// other.
#include "moved_name.h"

#include <new>

#include "sound_script.h"

namespace rawsort {

std::array<char, kSoundNumberLength> FormatSoundNumber(int id) {
  std::array<char, kSoundNumberLength> digits;
  for (std::size_t i = kSoundNumberLength; i-- > 0; id /= 10) {
    digits[i] = static_cast<char>('0' + id % 10);
  }
  return digits;
}

void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name) {
  // Assigned over the last entry's name, so that its memory is reused.
  const std::array<char, kSoundNumberLength> number = FormatSoundNumber(id);
  new_name.assign(number.data(), number.size());
  if (number_only) {
    new_name.append(kRawSuffix);
  } else {
    new_name.append(kBetween).append(entry_name);
  }
}

namespace {

// The sound ID of a sound number, 1 to MaxMatchedId; 0 for anything else.
int SoundNumberId(std::string_view digits) {
  if (digits.size() != kSoundNumberLength) return 0;
  int id = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 0;
    id = id * 10 + (c - '0');
  }
  return id <= MaxMatchedId ? id : 0;
}

}  // namespace

std::optional<MovedName> ReadMovedName(std::string_view raw_name) {
  if (raw_name.size() < kSoundNumberLength) return std::nullopt;
  const int id = SoundNumberId(raw_name.substr(0, kSoundNumberLength));
  if (id == 0) return std::nullopt;
  const std::string_view rest = raw_name.substr(kSoundNumberLength);
  if (rest == kRawSuffix) return MovedName{id, std::nullopt};
  if (rest.starts_with(kBetween) && rest.ends_with(kRawSuffix)) {
    return MovedName{id, rest.substr(kBetween.size())};
  }
  return std::nullopt;
}

bool OtherForm(std::string_view raw_name, std::string_view old_name, std::string& other) {
  const std::optional<MovedName> moved = ReadMovedName(raw_name);
  if (!moved || !old_name.ends_with(kRawSuffix)) return false;
  // A name of the number alone pairs with any old name; one with an old
  // name, with that old name only.
  if (moved->old_name && *moved->old_name != old_name) return false;
  try {
    BuildNewName(old_name, moved->id, moved->old_name.has_value(), other);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::string_view OldNameIn(std::string_view raw_name) {
  const std::optional<MovedName> moved = ReadMovedName(raw_name);
  return moved && moved->old_name ? *moved->old_name : std::string_view();
}

}  // namespace rawsort
