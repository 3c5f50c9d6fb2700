// The names a move into "RAW" gives, and how they are read back: the one
// place that knows "NNNN - NAME" and "NNNN.RAW", and the folder and the
// extension they belong to. The renamer builds them, the undo and the
// preview read them, and the moves on file systems without an atomic
// no-replace rename are handed kMovedForms to tell which held names they
// made.
#ifndef RAWSORT_MOVED_NAME_H_
#define RAWSORT_MOVED_NAME_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rawsort {

// The folder, in the working directory, that the moves go into.
inline constexpr char kRawDirectory[] = "RAW";
// The entries looked at: those whose names end in this, in any case.
inline constexpr std::string_view kListedExtension = ".raw";
// What a name that matches a sound ends in, exactly, and what a new name
// of the sound number alone ends in.
inline constexpr std::string_view kRawSuffix = ".RAW";
// What stands between the sound number and the old name.
inline constexpr std::string_view kBetween = " - ";

// The sound number: the ID as four decimal digits, zeros in front.
inline constexpr std::size_t kSoundNumberLength = 4;
std::array<char, kSoundNumberLength> FormatSoundNumber(int id);

// The entry's name inside "RAW" for the sound `id`, 1 to MaxMatchedId: the
// sound number, then ".RAW" with `number_only`, or " - " and the entry's
// name as listed. Built into `new_name`, whose memory is reused from one
// entry to the next.
void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name);

// A name of "RAW" read back by the forms BuildNewName gives: the sound's
// ID, and the old name that followed " - ", or nothing where the number
// stands alone. `old_name` refers to the bytes of the name read.
struct MovedName {
  int id;
  std::optional<std::string_view> old_name;
  bool operator==(const MovedName&) const = default;
};

// The ID and old name of `raw_name`, where it has one of the forms that
// BuildNewName gives (an ID of 1 to MaxMatchedId, an old name that ends in
// ".RAW"); nothing for any other name.
std::optional<MovedName> ReadMovedName(std::string_view raw_name);

// The other form of `raw_name`, a name in "RAW" that BuildNewName gives the
// entry `old_name` (which ends in ".RAW"): "NNNN - <old_name>" for
// "NNNN.RAW", and "NNNN.RAW" for "NNNN - <old_name>". False, with `other`
// unspecified, where the two names are no such pair, or where there is no
// memory for the other form.
bool OtherForm(std::string_view raw_name, std::string_view old_name, std::string& other);

// The old name that `raw_name` holds, where it has the form with one,
// "NNNN - <old name>": empty for any other name.
std::string_view OldNameIn(std::string_view raw_name);

// The forms of the names that the moves give entries in "RAW", handed to
// the moves with it: they clear only what has these forms, since they make
// nothing else there, and they hold a file they move under the name of
// its pair that holds both names.
struct MovedForms {
  // OtherForm, or another rule of the same contract.
  bool (*other_form)(std::string_view raw_name, std::string_view old_name, std::string& other);
  // OldNameIn, or another rule of the same contract.
  std::string_view (*old_name_in)(std::string_view raw_name);
};
inline constexpr MovedForms kMovedForms = {OtherForm, OldNameIn};

}  // namespace rawsort

#endif  // RAWSORT_MOVED_NAME_H_
