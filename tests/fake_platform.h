// An in-memory platform for tests: it holds a working directory of named
// entries, records every call made to it, and fails on demand.
#ifndef RAWSORT_TESTS_FAKE_PLATFORM_H_
#define RAWSORT_TESTS_FAKE_PLATFORM_H_

#include <algorithm>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "memory_file.h"
#include "platform.h"
#include "program.h"

namespace rawsort {

class FakePlatform final : public Platform {
 public:
  // The working directory as recorded when the platform was made; empty:
  // the system could not tell it.
  std::string current_directory = "/work";
  // Regular files that can be opened, by name, with their bytes; a file
  // opened reads them in place, so they stay as they are while it is.
  std::map<std::string, std::string> files;
  // Names of the entries of the working directory, in listing order.
  std::vector<std::string> entries;
  // Full paths that already exist; a move there fails.
  std::set<std::string> existing;
  // Entries whose move fails whatever the target, into "RAW" or out of it
  // (by the name there).
  std::set<std::string> failing_moves;
  // Entries listed as ones that cannot be moved by their listed name, in
  // the working directory or in "RAW" (by the name there).
  std::set<std::string> unmovable;
  bool fail_create_directory = false;
  // Every listing ends in a failure, after the names it holds.
  bool fail_listing = false;
  // The listing runs out of memory: std::bad_alloc, as an allocation deep
  // inside would throw it.
  bool listing_out_of_memory = false;
  // The target directory cannot be held open: moves name it by its path.
  bool fail_open_target = false;
  bool terminal = false;
  bool own_console = false;
  // "RAW" is a file: the preview finds no directory to move into.
  bool target_not_a_directory = false;
  // What LookAtTarget finds, where "RAW" is a directory.
  TargetState target_state = TargetState::kUsable;
  // What a look at a move of these entries finds, whatever stands there.
  std::map<std::string, EntryLook> entry_looks;
  // Why a file that cannot be opened could not be: kMissing where not here.
  std::map<std::string, OpenFailure> open_failures;
  // The code page of the names, as NameCodePage gives it.
  unsigned code_page = 0;
  // The folders take names that differ only in the case of "a" to "z" for
  // one, as Windows' do: what the invocation says.
  bool case_blind_names = false;
  // The longest name the file system takes.
  std::size_t longest_name = 255;
  // Standard output fails: the how-manyth write (from 0) takes only
  // `cut_at` bytes, and with `keep_failing` every later one takes none.
  std::size_t cut_write = static_cast<std::size_t>(-1);
  std::size_t cut_at = 0;
  bool keep_failing = false;
  // A stop is asked for once this many moves were made, either way.
  std::size_t stop_after_moves = static_cast<std::size_t>(-1);
  // A stop is asked for once LookInTarget was called this many times.
  std::size_t stop_after_looks = static_cast<std::size_t>(-1);
  std::size_t read_chunk = 1 << 16;
  std::size_t read_fails_at = MemoryFile::kNever;

  // What the tool printed, and every call in order.
  std::string output;
  std::string error_output;
  std::vector<std::string> calls;

  std::size_t Write(std::string_view bytes) override {
    const std::size_t number = writes_++;
    std::size_t taken = bytes.size();
    if (number == cut_write) taken = std::min(taken, cut_at);
    if (number > cut_write && keep_failing) taken = 0;
    output.append(bytes.substr(0, taken));
    calls.push_back("write " + std::string(bytes));
    return taken;
  }
  bool OutputIsTerminal() override {
    calls.push_back("is terminal");
    return terminal;
  }
  void WriteError(std::string_view bytes) override { error_output.append(bytes); }
  bool HasOwnConsole() override { return own_console; }
  TargetState LookAtTarget(const std::string& directory) override {
    calls.push_back("state of " + directory);
    if (target_not_a_directory) return TargetState::kNotAFolder;
    return target_state;
  }
  EntryLook LookInTarget(const std::string& directory, NulEndedName entry,
                         NulEndedName new_name) override {
    calls.push_back("look " + directory + "/" + std::string(new_name.view()));
    ++looks_;
    if (const auto look = entry_looks.find(std::string(entry.view())); look != entry_looks.end()) {
      return look->second;
    }
    if (!FitsInName(new_name.view())) return EntryLook::kTooLong;
    return existing.count(directory + "/" + std::string(new_name.view())) != 0 ? EntryLook::kTaken
                                                                              : EntryLook::kFree;
  }
  EntryLook LookOutOfTarget(const std::string& directory, NulEndedName entry,
                            NulEndedName old_name) override {
    calls.push_back("back look " + directory + "/" + std::string(entry.view()));
    ++looks_;
    if (const auto look = entry_looks.find(std::string(entry.view())); look != entry_looks.end()) {
      return look->second;
    }
    if (!FitsInName(old_name.view())) return EntryLook::kTooLong;
    return std::find(entries.begin(), entries.end(), old_name.view()) != entries.end()
               ? EntryLook::kTaken
               : EntryLook::kFree;
  }
  OpenFailure WhyNotOpen(const std::string& name) override {
    const auto why = open_failures.find(name);
    return why != open_failures.end() ? why->second : OpenFailure::kMissing;
  }
  bool ListDirectoryEntries(const std::string& directory, std::string_view extension,
                            NameList& names) override {
    calls.push_back("list " + directory + " " + std::string(extension));
    const std::string prefix = directory + "/";
    for (const std::string& path : existing) {
      const std::string name = path.substr(std::min(prefix.size(), path.size()));
      if (path.starts_with(prefix) && EndsWithCaseBlind(name, extension)) {
        names.Add(name, unmovable.count(name) == 0);
      }
    }
    return !fail_listing;
  }
  unsigned NameCodePage() override { return code_page; }
  bool FitsInName(std::string_view name) override { return name.size() <= longest_name; }
  void WaitForEnter() override { calls.push_back("wait"); }
  bool StopRequested() override { return moves_ >= stop_after_moves || looks_ >= stop_after_looks; }
  void EndIfStopRequested() override { calls.push_back("end if stopped"); }
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override {
    calls.push_back("open " + name);
    const auto file = files.find(name);
    if (file == files.end()) return nullptr;
    return std::make_unique<MemoryFile>(file->second, read_chunk, read_fails_at);
  }
  bool MakeDirectory(const std::string& name) override {
    calls.push_back("mkdir " + name);
    return !fail_create_directory;
  }
  bool ListEntries(std::string_view extension, NameList& names) override {
    calls.push_back("list " + std::string(extension));
    if (listing_out_of_memory) throw std::bad_alloc();
    for (const std::string& entry : entries) {
      if (EndsWithCaseBlind(entry, extension)) names.Add(entry, unmovable.count(entry) == 0);
    }
    return !fail_listing;
  }
  // Held open, the target is "RAW/" for the moves; else its full path.
  void OpenTargetDirectory(const std::string& name, MovedForms) override {
    calls.push_back("open target " + name);
    if (!fail_open_target) {
      target_ = name + "/";
    } else if (!current_directory.empty()) {
      target_ = current_directory + "/" + name + "/";
    }
  }
  void CloseTargetDirectory() override { calls.push_back("close target"); }
  bool MoveIntoTarget(NulEndedName from, NulEndedName new_name) override {
    const std::string to = target_ + std::string(new_name.view());
    calls.push_back("move " + std::string(from.view()) + " -> " + to);
    if (target_.empty() || failing_moves.count(std::string(from.view())) != 0 ||
        !existing.insert(to).second) {
      return false;
    }
    entries.erase(std::find(entries.begin(), entries.end(), from.view()));
    ++moves_;
    return true;
  }

  bool ListTargetEntries(std::string_view extension, NameList& names) override {
    calls.push_back("list target " + std::string(extension));
    if (target_.empty()) return false;
    for (const std::string& path : existing) {
      const std::string name = path.substr(std::min(target_.size(), path.size()));
      if (path.starts_with(target_) && EndsWithCaseBlind(name, extension)) {
        names.Add(name, unmovable.count(name) == 0);
      }
    }
    return !fail_listing;
  }
  bool MoveOutOfTarget(NulEndedName from, NulEndedName to) override {
    const std::string path = target_ + std::string(from.view());
    calls.push_back("move back " + path + " -> " + std::string(to.view()));
    if (target_.empty() || existing.count(path) == 0 ||
        failing_moves.count(std::string(from.view())) != 0 ||
        std::find(entries.begin(), entries.end(), to.view()) != entries.end()) {
      return false;
    }
    existing.erase(path);
    entries.emplace_back(to.view());
    ++moves_;
    return true;
  }

  // The calls whose text begins with `kind`.
  std::vector<std::string> Calls(std::string_view kind) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.compare(0, kind.size(), kind) == 0) found.push_back(call);
    }
    return found;
  }

 private:
  std::string target_;  // where moves go; empty: nowhere
  std::size_t moves_ = 0;
  std::size_t looks_ = 0;
  std::size_t writes_ = 0;
};

// Runs `program` on `platform` with `arguments` and the platform's lead
// bytes, as RunProgram hands a program the system's platform.
inline int RunOn(Program program, FakePlatform& platform, std::vector<std::string> arguments) {
  return program(platform, platform,
                 Invocation{std::move(arguments), platform.NameLeadBytes(),
                            platform.NameCodePage(), platform.case_blind_names});
}

}  // namespace rawsort

#endif  // RAWSORT_TESTS_FAKE_PLATFORM_H_
