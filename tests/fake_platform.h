// An in-memory platform for tests: it holds a working directory of named
// entries, records every call made to it, and fails on demand.
#ifndef RAWSORT_TESTS_FAKE_PLATFORM_H_
#define RAWSORT_TESTS_FAKE_PLATFORM_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "name_list.h"
#include "platform.h"

namespace rawsort {

// A script file that hands out its bytes in chunks of a fixed size and can
// fail once a given number of bytes has been read.
class FakeInputFile final : public InputFile {
 public:
  FakeInputFile(std::string bytes, std::size_t chunk, std::size_t fail_at)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_(fail_at) {}

  long long Read(char* buffer, std::size_t capacity) override {
    if (at_ >= fail_at_) return -1;
    std::size_t size = std::min({capacity, chunk_, bytes_.size() - at_, fail_at_ - at_});
    std::memcpy(buffer, bytes_.data() + at_, size);
    at_ += size;
    return static_cast<long long>(size);
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

class FakePlatform final : public Platform {
 public:
  // The working directory as the system reports it; empty: it cannot.
  std::string current_directory = "/work";
  // Regular files that can be opened, by name, with their bytes.
  std::map<std::string, std::string> files;
  // Names of the entries of the working directory, in listing order.
  std::vector<std::string> entries;
  // Full paths that already exist; a move there fails.
  std::set<std::string> existing;
  // Entries whose move fails whatever the target.
  std::set<std::string> failing_moves;
  bool fail_create_directory = false;
  bool fail_listing = false;
  std::size_t read_chunk = 1 << 16;
  std::size_t read_fails_at = static_cast<std::size_t>(-1);
  char separator = '/';

  // What the tool printed, and every call in order.
  std::string output;
  std::vector<std::string> calls;

  void WriteLine(std::string_view text) override {
    output.append(text);
    output += "\r\n";
    calls.push_back("write " + std::string(text));
  }
  void WaitForEnter() override { calls.push_back("wait"); }
  bool CurrentDirectory(std::string& path) override {
    calls.push_back("cwd");
    path = current_directory;
    return !current_directory.empty();
  }
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override {
    calls.push_back("open " + name);
    const auto file = files.find(name);
    if (file == files.end()) return nullptr;
    return std::make_unique<FakeInputFile>(file->second, read_chunk, read_fails_at);
  }
  bool MakeDirectory(const std::string& name) override {
    calls.push_back("mkdir " + name);
    return !fail_create_directory;
  }
  bool ListEntries(std::string_view extension, NameList& names) override {
    calls.push_back("list " + std::string(extension));
    for (const std::string& entry : entries) {
      if (EndsWithCaseBlind(entry, extension)) names.Add(entry);
    }
    return !fail_listing;
  }
  bool MoveNoReplace(const std::string& from, const std::string& to) override {
    calls.push_back("move " + from + " -> " + to);
    if (failing_moves.count(from) != 0 || !existing.insert(to).second) return false;
    entries.erase(std::find(entries.begin(), entries.end(), from));
    return true;
  }
  char PathSeparator() const override { return separator; }

  // The calls whose text begins with `kind`.
  std::vector<std::string> Calls(std::string_view kind) const {
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.compare(0, kind.size(), kind) == 0) found.push_back(call);
    }
    return found;
  }
};

}  // namespace rawsort

#endif  // RAWSORT_TESTS_FAKE_PLATFORM_H_
