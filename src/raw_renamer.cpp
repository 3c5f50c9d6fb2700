#include "raw_renamer.h"

#include "name_list.h"
#include "platform.h"

namespace rawsort {

namespace {

constexpr std::string_view kRawSuffix = ".RAW";
constexpr std::string_view kRawDirectory = "RAW";

}  // namespace

SoundIdIndex::SoundIdIndex(const SoundNameTable& table) {
  std::size_t named = 0;
  for (int id = table.NextNamedId(0); id <= MaxMatchedId; id = table.NextNamedId(id)) ++named;
  lowest_id_.reserve(named);
  for (int id = table.NextNamedId(0); id <= MaxMatchedId; id = table.NextNamedId(id)) {
    // Walking upwards, the first ID seen for a name is its lowest.
    lowest_id_.try_emplace(table.Name(id), id);
  }
  // The lowest empty slot is the first ID that the walk over named ones
  // steps past.
  int empty = 1;
  while (empty <= MaxMatchedId && table.NextNamedId(empty - 1) == empty) ++empty;
  if (empty <= MaxMatchedId) lowest_empty_id_ = empty;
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
  const auto found = lowest_id_.find(name);
  if (found == lowest_id_.end()) return std::nullopt;
  return found->second;
}

std::optional<int> FindSoundId(std::string_view entry_name, const SoundIdIndex& index) {
  return index.Find(entry_name);
}

std::string FormatSoundNumber(int id) {
  std::string number(4, '0');
  for (std::size_t i = number.size(); i > 0 && id > 0; --i, id /= 10) {
    number[i - 1] = static_cast<char>('0' + id % 10);
  }
  return number;
}

void RenameRawFile(std::string_view entry_name, const SoundIdIndex& index,
                   const RunOptions& options, Platform& platform) {
  // Every listed entry is printed, matched or not, before anything is done
  // with it, so that the console is a record of what was looked at.
  platform.WriteLine(entry_name);
  const std::optional<int> id = FindSoundId(entry_name, index);
  if (!id) return;
  // Without the working directory's path there is no absolute target to
  // move to: the entry stays where it is.
  if (options.StartDirectory.empty()) return;

  const char separator = platform.PathSeparator();
  std::string target = options.StartDirectory;
  // A root directory already ends in its separator.
  if (target.back() != separator) target += separator;
  target += kRawDirectory;
  target += separator;
  target += FormatSoundNumber(*id);
  if (options.NumberOnly) {
    target += kRawSuffix;
  } else {
    target += " - ";
    target += entry_name;
  }
  if (platform.MoveNoReplace(std::string(entry_name), target)) platform.WriteLine("ok");
}

void RenameRawFiles(const SoundNameTable& table, const RunOptions& options,
                    Platform& platform) {
  // Whether "RAW" was made or was there already makes no difference: a
  // move into a missing "RAW" simply fails.
  platform.MakeDirectory(std::string(kRawDirectory));
  // The listing is taken whole before the first move: whether a listing
  // shows entries that are added or removed while it runs is unspecified.
  // A listing that fails part way leaves the names read until then, and
  // those entries are handled like all others.
  NameList entries;
  platform.ListEntries(".raw", entries);
  if (entries.empty()) return;
  const SoundIdIndex index(table);
  entries.ForEach([&](std::string_view name) { RenameRawFile(name, index, options, platform); });
}

}  // namespace rawsort
