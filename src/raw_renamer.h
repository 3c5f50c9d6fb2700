// Moves the raw sound files of the working directory into "RAW", named
// after their sound IDs, and reports each one on the console.
#ifndef RAWSORT_RAW_RENAMER_H_
#define RAWSORT_RAW_RENAMER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The table must outlive the index: the index refers to its names.
  // Throws std::bad_alloc where there is no memory for it.
  explicit SoundIdIndex(const SoundNameTable& table);
  // The lowest ID in 1 to MaxMatchedId whose name matches the entry's name.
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

// The entry's name inside "RAW": the sound number, then ".RAW" with
// `number_only`, or " - " and the entry's name as listed. Built into
// `new_name`, whose memory is reused from one entry to the next.
void BuildNewName(std::string_view entry_name, int id, bool number_only, std::string& new_name);

// Creates "RAW", lists the raw files of the working directory whole, then
// handles each one in the order the listing gave: prints its name and,
// when it can be moved by its listed name, belongs to a sound and the move
// into "RAW" under its new name succeeds, "ok". A stop asked for ends the stage after the entry in hand:
// its move and its "ok" are never split.
// The lines go out through `console`, the run's.
void RenameRawFiles(const SoundNameTable& table, const RunOptions& options,
                    Platform& platform, ConsoleLines& console);

}  // namespace rawsort

#endif  // RAWSORT_RAW_RENAMER_H_
