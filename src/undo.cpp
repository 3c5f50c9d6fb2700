// rawsort-undo: each entry of RAW in rawsort's forms put back under its
// old name, or, with --dry-run, what would become of each.
#include "undo.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion.h"
#include "console_lines.h"
#include "moved_name.h"
#include "name_list.h"
#include "name_rules.h"
#include "platform.h"
#include "program.h"
#include "sound_id_index.h"
#include "sound_script.h"

namespace rawsort {

namespace {

using Kind = BackDecision::Kind;

constexpr std::string_view kProgram = "rawsort-undo";
constexpr std::string_view kUsage =
    "Usage: rawsort-undo [--dry-run [-z]]\n"
    "Moves back into this folder every entry of RAW in the forms rawsort gives,\n"
    "whichever run made it, by the script Sounds.rfs as it is now:\n"
    "RAW/NNNN - NAME goes back to NAME, and RAW/NNNN.RAW to the name of sound\n"
    "NNNN in Sounds.rfs joined with .RAW, so entries of the number alone need\n"
    "the script. Nothing else in RAW is touched. It never replaces a file and\n"
    "never guesses: an entry stays in RAW where its old name is taken, where\n"
    "another entry of RAW goes back to that name too, where the script gives\n"
    "its number no name of its own, or where the move cannot be made. Each\n"
    "entry is printed, then \"ok\" where it went back, or \"stays: \" and why.\n"
    "Status 0 when every entry went back, 1 when some stay or there is no RAW\n"
    "here, 2 for a wrong argument.\n"
    "  --dry-run  change nothing: each entry as RAW/<name>, a TAB, and its old\n"
    "             name or \"stays: \" and why; then a summary\n"
    "  -z         with --dry-run: each name and what becomes of it end in a NUL\n"
    "             byte, and the notes go to standard error\n"
    "  --help     this text\n"
    "  --version  the version\n";

// Why every entry stays where "RAW" could not be listed whole: an entry
// not listed could go back to a listed one's name too.
constexpr std::string_view kNotListedWhole = "RAW could not be listed whole, so none moves";

std::string Number(long long n) { return std::to_string(n); }

// The old name of one entry, by the entry alone: what OldName gives,
// without its ".RAW", or why it has none.
struct Stem {
  Kind kind;
  std::string_view stem;
  int lower_id = 0;
};

// The old name of the entry read as `moved`; `whole` is left holding all
// of it, for kGoesBack.
Stem OldStem(const MovedName& moved, const SoundNameTable* table, const SoundIdIndex* index,
             std::string& whole) {
  std::string_view stem;
  if (moved.old_name) {
    stem = moved.old_name->substr(0, moved.old_name->size() - kRawSuffix.size());
  } else {
    if (table == nullptr || index == nullptr) return {Kind::kNoScript, {}};
    stem = table->Name(moved.id);
  }
  // A script's name may hold a "/" or a NUL byte: such a name was never
  // one entry's, and a move to it would reach another entry ("AB" for
  // "AB\0C.RAW").
  whole.assign(stem).append(kRawSuffix);
  if (!CanNameOneEntry(whole)) return {Kind::kNoFileName, {}};
  if (!moved.old_name) {
    // The one name that rawsort gives this number: the sound's name and
    // ".RAW" (".RAW" alone for the lowest sound without a name), where no
    // lower ID has the same name. The index holds every name of IDs 1 to
    // MaxMatchedId, this one's among them.
    const std::optional<int> lowest = index->FindName(stem);
    if (lowest != moved.id) {
      if (stem.empty()) return {Kind::kNoName, {}};
      return {Kind::kLowerId, stem, lowest.value_or(0)};
    }
  }
  return {Kind::kGoesBack, stem};
}

}  // namespace

std::optional<std::string> OldName(const MovedName& moved, const SoundNameTable* table,
                                   const SoundIdIndex* index) {
  std::string old_name;
  if (OldStem(moved, table, index, old_name).kind != Kind::kGoesBack) return std::nullopt;
  return old_name;
}

std::vector<BackDecision> DecideBack(const NameList& entries, const SoundNameTable* table,
                                     const SoundIdIndex* index, bool case_blind,
                                     const LeadBytes& leads) {
  std::vector<BackDecision> decisions;
  std::string whole;
  entries.ForEach([&](NulEndedName entry, bool movable) {
    // Only the forms rawsort gives are looked at; everything else in "RAW"
    // stays, unprinted, and the next entry is looked at.
    const std::optional<MovedName> moved = ReadMovedName(entry.view());
    if (!moved) return true;
    // An entry that its listed name does not name is never moved: its old
    // name is made of those bytes too.
    const Stem old =
        movable ? OldStem(*moved, table, index, whole) : Stem{Kind::kCannotBeNamed, {}};
    decisions.push_back({entry, old.stem, 0, 0, static_cast<std::uint16_t>(moved->id),
                         static_cast<std::uint16_t>(old.lower_id), old.kind});
    return true;
  });
  // The places of the entries that would go back, ordered by old name and
  // then by place, so that the entries of one old name stand together, the
  // first listed first. Every old name ends in ".RAW", so the names before
  // it tell the old names apart.
  const auto compare = [&](std::string_view a, std::string_view b) {
    return case_blind ? CompareCaseBlind(a, b, leads) : a.compare(b);
  };
  std::vector<std::uint32_t> places;
  for (std::size_t place = 0; place < decisions.size(); ++place) {
    if (decisions[place].kind == Kind::kGoesBack) {
      places.push_back(static_cast<std::uint32_t>(place));
    }
  }
  std::sort(places.begin(), places.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int order = compare(decisions[a].stem, decisions[b].stem);
    return order != 0 ? order < 0 : a < b;
  });
  for (std::size_t first = 0; first < places.size();) {
    std::size_t end = first + 1;
    while (end < places.size() &&
           compare(decisions[places[first]].stem, decisions[places[end]].stem) == 0) {
      ++end;
    }
    // Two or more for one name: which of them it was is not known, and none
    // goes back.
    for (std::size_t k = first; end - first > 1 && k < end; ++k) {
      BackDecision& decision = decisions[places[k]];
      decision.kind = Kind::kShared;
      decision.sharing = static_cast<std::uint32_t>(end - first);
      decision.other = places[k == first ? first + 1 : first];
    }
    first = end;
  }
  return decisions;
}

namespace {

// What an entry's line holds after its name, in the undo itself: text of
// the tool's own, and names shown as a line shows them.
class LineText {
 public:
  explicit LineText(ConsoleLines& lines) : lines_(lines) {}
  void Begin(std::string_view text) { text_.assign(text); }
  void Text(std::string_view text) { text_.append(text); }
  void Name(std::string_view name) { lines_.AppendName(name, text_); }
  std::string_view text() const { return text_; }

 private:
  ConsoleLines& lines_;
  std::string text_;  // kept to reuse its memory
};

// The old name of an entry that goes back, built into `whole`.
NulEndedName OldNameOf(const BackDecision& decision, std::string& whole) {
  whole.assign(decision.stem).append(kRawSuffix);
  // A decision to go back is made only for a name that CanNameOneEntry
  // takes, which holds no NUL byte.
  return NulEndedName::Of(whole).value();
}

// Writes to `out` (LineText or Records) why the entry of `decision`, of
// `decisions`, stays by the names alone.
template <typename Out>
void WhyStays(Out& out, const BackDecision& decision, const std::vector<BackDecision>& decisions,
              std::string& whole) {
  const std::string id = Number(decision.id);
  switch (decision.kind) {
    case Kind::kShared: {
      out.Text("RAW/");
      out.Name(decisions[decision.other].entry.view());
      const std::uint32_t more = decision.sharing - 2;
      if (more == 0) {
        out.Text(" goes back to ");
      } else {
        out.Text(" and " + Number(more) +
                 (more == 1 ? " other entry go back to " : " other entries go back to "));
      }
      out.Name(OldNameOf(decision, whole).view());
      out.Text(" too");
      return;
    }
    case Kind::kCannotBeNamed:
      out.Text(kNoExactForm);
      return;
    case Kind::kNoScript:
      out.Text("no readable Sounds.rfs here to name sound " + id);
      return;
    case Kind::kNoName:
      out.Text("sound " + id + " has no name in Sounds.rfs");
      return;
    case Kind::kLowerId:
      out.Text("sound " + id + "'s name, ");
      out.Name(decision.stem);
      out.Text(", is sound " + Number(decision.lower_id) + "'s too, and the lowest ID wins");
      return;
    case Kind::kNoFileName:
      out.Text("sound " + id + "'s name in Sounds.rfs holds a / or a NUL byte, so no file can "
               "have it");
      return;
    case Kind::kGoesBack:
      break;
  }
}

// Writes to `out` why a move back to `old_name` is not, or would not be,
// made, by what RAW as a whole (`target`) and the move (`look`) meet.
template <typename Out>
void WhyNotBack(Out& out, TargetState target, EntryLook look, std::string_view old_name) {
  if (const std::string_view why = WhyTargetStops(target, false); !why.empty()) {
    out.Text(why);
  } else if (look == EntryLook::kTaken) {
    out.Name(old_name);
    out.Text(" already exists");
  } else {
    const std::string_view why = WhyLookStops(look, false);
    out.Text(why.empty() ? "it could not be moved" : why);
  }
}

// What the decisions are made of: the script, when there is one, and how
// the folder compares names.
struct Script {
  const SoundNameTable* table;
  const SoundIdIndex* index;
  bool case_blind;
  const LeadBytes& leads;
};

std::vector<BackDecision> Decide(const NameList& entries, const Script& script) {
  return DecideBack(entries, script.table, script.index, script.case_blind, script.leads);
}

// Puts back each entry of "RAW" that has one of the forms rawsort gives,
// printing it, then "ok" or why it stays; false when some stays.
bool PutBack(Console& console, Folder& folder, ConsoleLines& lines, const Script& script) {
  // Let go however the undo ends, a want of memory included.
  const HeldTarget target(folder, kRawDirectory, kMovedForms);
  NameList entries;
  const bool listed = folder.ListTargetEntries(kListedExtension, entries);
  if (!listed) {
    console.WriteError("rawsort-undo: RAW could not be listed whole, so nothing was moved\n");
  }
  const std::vector<BackDecision> decisions = Decide(entries, script);
  bool all_back = listed;
  std::string whole;
  LineText why(lines);
  for (const BackDecision& decision : decisions) {
    if (console.StopRequested()) break;
    const bool named = lines.WriteNameLine(decision.entry.view());
    bool back = false;
    why.Begin("stays: ");
    if (!listed) {
      why.Text(kNotListedWhole);
    } else if (decision.kind != Kind::kGoesBack) {
      WhyStays(why, decision, decisions, whole);
    } else {
      const NulEndedName to = OldNameOf(decision, whole);
      back = folder.MoveOutOfTarget(decision.entry, to);
      // The move's failure is the truth; what RAW and the move meet now
      // tells why, where it can.
      if (!back) {
        const TargetState state = folder.LookAtTarget(kRawDirectory);
        const EntryLook look = WhyTargetStops(state, false).empty()
                                   ? folder.LookOutOfTarget(kRawDirectory, decision.entry, to)
                                   : EntryLook::kFree;
        WhyNotBack(why, state, look, to.view());
      }
    }
    // A line only right under its own name.
    if (named) lines.WriteLine(back ? "ok" : why.text());
    all_back = all_back && back;
  }
  return all_back;
}

// Says what the undo would do, in the records of the preview, with the
// decisions the undo acts on and a look at each move; false when some
// entry would stay.
bool DryRun(Console& console, Folder& folder, ConsoleLines& lines, const Script& script,
            TargetState target, bool nul_ended) {
  NameList entries;
  const bool listed = folder.ListDirectoryEntries(kRawDirectory, kListedExtension, entries);
  const std::vector<BackDecision> decisions = Decide(entries, script);
  Records records(console, lines, nul_ended);
  std::size_t going = 0, staying = 0;
  std::string shown, whole;
  for (const BackDecision& decision : decisions) {
    if (console.StopRequested()) break;
    shown.assign("RAW/").append(decision.entry.view());
    records.Begin(shown);
    bool back = false;
    if (!listed) {
      records.Text("stays: ");
      records.Text(kNotListedWhole);
    } else if (decision.kind != Kind::kGoesBack) {
      records.Text("stays: ");
      WhyStays(records, decision, decisions, whole);
    } else {
      const NulEndedName to = OldNameOf(decision, whole);
      const bool reachable = target == TargetState::kUsable;
      const EntryLook look =
          reachable ? folder.LookOutOfTarget(kRawDirectory, decision.entry, to) : EntryLook::kFree;
      back = reachable && (look == EntryLook::kFree || look == EntryLook::kSameFile);
      if (back) {
        records.Name(to.view());
      } else {
        records.Text("stays: ");
        WhyNotBack(records, target, look, to.view());
      }
    }
    records.End();
    (back ? going : staying) += 1;
  }
  // Asked to stop: the records in hand are all there is.
  if (console.StopRequested()) return staying == 0 && listed;
  if (!listed) records.Note("RAW: it could not be listed whole, so entries may be missing here");
  records.Note("summary: " + Number(static_cast<long long>(going)) + " would go back, " +
               Number(static_cast<long long>(staying)) + (staying == 1 ? " stays" : " stay"));
  return staying == 0 && listed;
}

// Why there is no RAW to undo, where LookAtTarget finds it `target`, and
// the folder to start in: the one above, where this one holds the names
// that rawsort gives in RAW.
std::string WhyNoTarget(Folder& folder, TargetState target) {
  if (target != TargetState::kMissing) {
    return std::string(WhyTargetStops(target, false)) +
           ": start it in the folder that rawsort ran in, which holds the folder RAW";
  }
  NameList here;
  folder.ListEntries(kListedExtension, here);
  bool in_raw = false;
  here.ForEach([&](NulEndedName name, bool) {
    in_raw = ReadMovedName(name.view()).has_value();
    return !in_raw;
  });
  if (in_raw) {
    return "RAW - not found, but this folder holds names that rawsort gives in RAW: start it in "
           "the folder above, which holds RAW";
  }
  return "RAW - not found: start it in the folder that rawsort ran in, which holds RAW";
}

}  // namespace

int RunUndo(Console& console, Folder& folder, const Invocation& invocation) {
  ConsoleLines lines(console);
  const std::vector<std::string>& arguments = invocation.arguments;
  if (AnswerHelpOrVersion(console, arguments, kProgram, kUsage)) return 0;
  // --dry-run, long alone: "-n" is rawsort's option of the number alone,
  // and an undo asked for as "rawsort-undo -n" must not run as a dry run
  // that its user takes for the undo.
  bool dry_run = false;
  bool nul_ended = false;
  for (const std::string& argument : arguments) {
    bool& option = argument == "--dry-run" ? dry_run : nul_ended;
    if ((argument != "--dry-run" && argument != "-z") || option) {
      RefuseArgument(console, kProgram, argument);
      return EndProgram(console, lines, 2);
    }
    option = true;
  }
  if (nul_ended && !dry_run) {
    console.WriteError("rawsort-undo: -z goes with --dry-run alone\nTry 'rawsort-undo --help'.\n");
    return EndProgram(console, lines, 2);
  }
  const TargetState target = folder.LookAtTarget(kRawDirectory);
  if (target == TargetState::kMissing || target == TargetState::kNotAFolder ||
      target == TargetState::kDanglingLink) {
    console.WriteError(std::string(kProgram) + ": " + WhyNoTarget(folder, target) + "\n");
    return EndProgram(console, lines, 1);
  }
  // Without the script, only the names of the sound number alone cannot
  // be told: those stay.
  std::unique_ptr<SoundNameTable> table;
  std::unique_ptr<SoundIdIndex> index;
  if (const std::unique_ptr<InputFile> file = folder.OpenForReading(kScriptName)) {
    table = std::make_unique<SoundNameTable>();
    LoadSoundScript(*file, *table, &invocation.leads);
    index = std::make_unique<SoundIdIndex>(*table);
  } else {
    console.WriteError(
        "rawsort-undo: Sounds.rfs - not found: entries named by the number alone stay in RAW\n");
  }
  const Script script{table.get(), index.get(), invocation.case_blind_names, invocation.leads};
  const bool all_back = dry_run ? DryRun(console, folder, lines, script, target, nul_ended)
                                : PutBack(console, folder, lines, script);
  const int status = all_back ? 0 : 1;
  // Asked to stop: the line in hand is finished, and it ends now, without
  // the closing wait.
  if (console.StopRequested()) {
    lines.Finish();
    return status;
  }
  return EndProgram(console, lines, status);
}

}  // namespace rawsort
