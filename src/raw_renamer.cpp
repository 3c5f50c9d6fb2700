// The working stage: each listed entry printed, decided on and moved.
#include "raw_renamer.h"

#include <string>

#include "console_lines.h"
#include "moved_name.h"
#include "name_list.h"
#include "platform.h"
#include "sound_id_index.h"

namespace rawsort {

namespace {

// One entry of the listing: `new_name` is room for its new name, kept from
// one entry to the next so that no entry costs an allocation.
void RenameRawFile(NulEndedName entry_name, bool movable, const SoundIdIndex& index,
                   const RunOptions& options, Folder& folder, ConsoleLines& lines,
                   std::string& new_name) {
  // Every listed entry is printed, matched or not, before anything is done
  // with it, so that the console is a record of what was looked at.
  // An "ok" goes only right under its own name: where the name line was
  // dropped, the entry still moves, and its "ok" is dropped too.
  const bool named = lines.WriteNameLine(entry_name.view());
  const EntryDecision decision = DecideEntry(entry_name.view(), movable, index, options, new_name);
  if (decision.kind != EntryDecision::Kind::kMoves) return;
  if (folder.MoveIntoTarget(entry_name, decision.new_name) && named) lines.WriteLine("ok");
}

}  // namespace

void RenameRawFiles(const SoundNameTable& table, const RunOptions& options, Folder& folder,
                    Console& console, ConsoleLines& lines) {
  // Whether "RAW" was made or was there already makes no difference: a
  // move into a missing "RAW" simply fails.
  folder.MakeDirectory(kRawDirectory);
  // Let go however the stage ends, a want of memory for the index included.
  const HeldTarget target(folder, kRawDirectory, kMovedForms);
  // The listing is taken whole before the first move: whether a listing
  // shows entries that are added or removed while it runs is unspecified.
  // A listing that fails part way leaves the names read until then, and
  // those entries are handled like all others.
  NameList entries;
  folder.ListEntries(kListedExtension, entries);
  if (!entries.empty()) {
    const SoundIdIndex index(table);
    std::string new_name;
    entries.ForEach([&](NulEndedName entry_name, bool movable) {
      if (console.StopRequested()) return false;
      RenameRawFile(entry_name, movable, index, options, folder, lines, new_name);
      return true;
    });
  }
}

}  // namespace rawsort
