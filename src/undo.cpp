#include "undo.h"

#include <memory>

#include "companion.h"
#include "console_lines.h"
#include "name_rules.h"
#include "platform.h"
#include "raw_renamer.h"
#include "sound_script.h"

namespace rawsort {

namespace {

constexpr std::string_view kProgram = "rawsort-undo";
constexpr const char* kScriptName = "Sounds.rfs";
constexpr const char* kTargetDirectory = "RAW";
constexpr std::string_view kRawSuffix = ".RAW";
constexpr std::string_view kBetween = " - ";

constexpr std::string_view kUsage =
    "Usage: rawsort-undo\n"
    "Moves back what rawsort moved into RAW in this folder: RAW/NNNN - NAME\n"
    "goes back to NAME, and RAW/NNNN.RAW to the name of sound NNNN in\n"
    "Sounds.rfs. It never replaces a file: an entry whose old name is taken\n"
    "stays in RAW. Each entry it looks at is printed, and \"ok\" after each\n"
    "that went back.\n"
    "  --help     this text\n"
    "  --version  the version\n";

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

// An entry of "RAW" by the forms rawsort gives: the sound's ID, and the
// old name that follows " - ", or nothing where the number stands alone.
struct MovedName {
  int id;
  std::optional<std::string_view> old_name;
};

std::optional<MovedName> ReadMovedName(std::string_view entry_name) {
  if (entry_name.size() < kSoundNumberLength) return std::nullopt;
  const int id = SoundNumberId(entry_name.substr(0, kSoundNumberLength));
  const std::string_view rest = entry_name.substr(kSoundNumberLength);
  if (id == 0) return std::nullopt;
  if (rest == kRawSuffix) return MovedName{id, std::nullopt};
  if (rest.starts_with(kBetween) && rest.ends_with(kRawSuffix)) {
    return MovedName{id, rest.substr(kBetween.size())};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OldName(std::string_view entry_name, const SoundNameTable* table,
                                   const SoundIdIndex* index) {
  const std::optional<MovedName> moved = ReadMovedName(entry_name);
  if (!moved) return std::nullopt;
  std::string old_name;
  if (moved->old_name) {
    old_name.assign(*moved->old_name);
  } else {
    // The one name that rawsort gives this number: the sound's name and
    // ".RAW" (".RAW" alone for the lowest sound without a name), where no
    // lower ID has the same name.
    if (table == nullptr || index == nullptr) return std::nullopt;
    old_name.assign(table->Name(moved->id)).append(kRawSuffix);
    if (FindSoundId(old_name, *index) != moved->id) return std::nullopt;
  }
  // A script's name may hold a "/" or a NUL byte: such a name was never
  // one entry's, and a move to it would reach another entry ("AB" for
  // "AB\0C.RAW").
  if (!CanNameOneEntry(old_name)) return std::nullopt;
  return old_name;
}

int RunUndo(Platform& platform, const std::vector<std::string>& arguments) {
  ConsoleLines console(platform);
  if (AnswerHelpOrVersion(platform, arguments, kProgram, kUsage)) return 0;
  if (!arguments.empty()) {
    RefuseArgument(platform, kProgram, arguments[0]);
    return EndProgram(platform, console, 2);
  }
  // Without the script, only the names of the sound number alone cannot
  // be told: those stay.
  std::unique_ptr<SoundNameTable> table;
  std::unique_ptr<SoundIdIndex> index;
  if (const std::unique_ptr<InputFile> script = platform.OpenForReading(kScriptName)) {
    table = std::make_unique<SoundNameTable>();
    const LeadBytes leads = platform.NameLeadBytes();
    LoadSoundScript(*script, *table, &leads);
    index = std::make_unique<SoundIdIndex>(*table);
  } else {
    platform.WriteError(
        "rawsort-undo: Sounds.rfs - not found: entries named by the number alone stay in RAW\n");
  }
  platform.OpenTargetDirectory(kTargetDirectory);
  NameList entries;
  platform.ListTargetEntries(".raw", entries);
  entries.ForEach([&](NulEndedName entry_name, bool movable) {
    if (platform.StopRequested()) return false;
    // Only the forms rawsort gives are looked at; everything else in "RAW"
    // stays, unprinted.
    if (!ReadMovedName(entry_name.view())) return true;
    const std::optional<std::string> old_name =
        OldName(entry_name.view(), table.get(), index.get());
    // OldName gives no name with a NUL byte: NulEndedName takes each whole.
    const std::optional<NulEndedName> to = old_name ? NulEndedName::Of(*old_name) : std::nullopt;
    const bool named = console.WriteNameLine(entry_name.view());
    if (to && movable && platform.MoveOutOfTarget(entry_name, *to) && named) {
      console.WriteLine("ok");
    }
    return true;
  });
  platform.CloseTargetDirectory();
  if (platform.StopRequested()) {
    console.Finish();
    return 0;
  }
  return EndProgram(platform, console, 0);
}

}  // namespace rawsort
