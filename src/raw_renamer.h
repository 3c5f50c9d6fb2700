// Moves the raw sound files of the working directory into "RAW", named
// after their sound IDs, and reports each one on the console.
#ifndef RAWSORT_RAW_RENAMER_H_
#define RAWSORT_RAW_RENAMER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "name_rules.h"
#include "sound_script.h"

namespace rawsort {

class ConsoleLines;
class Platform;

// Only IDs 1 to MaxMatchedId are ever matched; names held only in higher
// slots never are.
inline constexpr int MaxMatchedId = 8007;

struct RunOptions {
  // New names are the sound number alone ("0012.RAW").
  bool NumberOnly = false;
};

// The lowest matching ID of every name in the table, built once so that
// each entry is looked up in constant time. It gives exactly what a straight
// scan of IDs 1 to MaxMatchedId gives: the first ID whose name joined with
// ".RAW" equals the entry's name, byte for byte.
class SoundIdIndex {
 public:
  // The index of IDs 1 to `last_id`. The table must outlive the index: the
  // index refers to its names. Throws std::bad_alloc where there is no
  // memory for it.
  explicit SoundIdIndex(const SoundNameTable& table, int last_id = MaxMatchedId);
  // The lowest ID in 1 to `last_id` whose name matches the entry's name.
  std::optional<int> Find(std::string_view entry_name) const;

 private:
  const SoundNameTable& table_;
  // Keeps `id` for `name` unless the name has an ID already.
  void Add(std::string_view name, int id);
  // Where `name` is, or the free place where it would go.
  std::size_t Place(std::string_view name) const;

  // The names in one flat array made in one allocation, each found by
  // probing in order from the place its hash gives. A place holds only the
  // lowest ID of its name, in two bytes, or 0 when free; the name itself is
  // the table's, so that the array stays small enough to cost few page
  // faults.
  std::vector<std::uint16_t> places_;
  // An empty slot joined with ".RAW" gives ".RAW" itself.
  std::optional<int> lowest_empty_id_;
};

// The sound number: the ID, 1 to 9999, as four decimal digits, zeros in
// front. Only IDs up to MaxMatchedId are ever matched.
inline constexpr std::size_t kSoundNumberLength = 4;
std::array<char, kSoundNumberLength> FormatSoundNumber(int id);

// The lowest ID in 1 to MaxMatchedId whose name joined with ".RAW" is the
// entry's name, byte for byte, as `index` (of those IDs) finds it.
std::optional<int> FindSoundId(std::string_view entry_name, const SoundIdIndex& index);

// What becomes of one listed entry, by the table alone: it is to move as
// the sound `id`, or it stays, as one its listed name does not name, or as
// one no sound of IDs 1 to MaxMatchedId has. The run acts on it (the move
// itself may still fail), and the preview shows it.
struct EntryDecision {
  enum class Kind { kMoves, kCannotBeNamed, kNoSound };
  Kind kind;
  int id;                      // the sound's ID, for kMoves
  NulEndedName new_name = "";  // its new name, for kMoves
};

// The decision for the entry `entry_name`, listed as `movable` or not; for
// kMoves, its new name is built into `new_name`, whose bytes the
// decision's `new_name` names.
EntryDecision DecideEntry(std::string_view entry_name, bool movable, const SoundIdIndex& index,
                          const RunOptions& options, std::string& new_name);

// The entry's name inside "RAW": the sound number, then ".RAW" with
// `number_only`, or " - " and the entry's name as listed. Built into
// `new_name`, whose memory is reused from one entry to the next.
void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name);

// Creates "RAW", lists the raw files of the working directory whole, then
// handles each one in the order the listing gave: prints its name and,
// when it can be moved by its listed name, belongs to a sound and the move
// into "RAW" under its new name succeeds, "ok". A stop asked for ends the
// stage after the entry in hand: its move and its "ok" are never split.
// The lines go out through `console`, the run's.
void RenameRawFiles(const SoundNameTable& table, const RunOptions& options,
                    Platform& platform, ConsoleLines& console);

}  // namespace rawsort

#endif  // RAWSORT_RAW_RENAMER_H_
