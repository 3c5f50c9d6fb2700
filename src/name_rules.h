// The rules that names are compared and kept by, the same on every system:
// the tool's one capital rule, the listing's case-blind extension, and the
// list that holds a listing's names.
#ifndef RAWSORT_NAME_RULES_H_
#define RAWSORT_NAME_RULES_H_

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rawsort {

// The capital of "a" to "z"; any other byte as it is. No locale is
// involved: this is the one capital rule of the tool.
constexpr char ToCapital(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The bytes that lead a double-byte character in the code page that names
// are in: on Windows, the ANSI code page's lead-byte ranges (code pages
// 932, 936, 949 and 950 have them); none on Linux or in a single-byte code
// page. The byte after a lead byte is the second half of its character,
// whatever its value, and so no "a" to "z".
class LeadBytes {
 public:
  void AddRange(unsigned char first, unsigned char last) {
    for (unsigned byte = first; byte <= last; ++byte) leads_[byte] = true;
    any_ = any_ || first <= last;
  }
  bool empty() const { return !any_; }
  bool Leads(char c) const { return leads_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> leads_{};
  bool any_ = false;
};

// Writes the capitals of `bytes` at `out`, by ToCapital's rule, leaving
// alone each byte that is the second half of a double-byte character.
// `after_lead` says whether the byte before `bytes` was a lead byte, and is
// left saying it of their last byte, for the bytes that follow.
void CopyCapitals(std::string_view bytes, const LeadBytes& leads, bool& after_lead, char* out);

// True when `name` ends in `extension`, letters compared without regard to
// case by ToCapital's rule ("a" to "z" against "A" to "Z" only). The
// listing's pattern "*.raw" means this.
bool EndsWithCaseBlind(std::string_view name, std::string_view extension);

// True when `name` could be the name of one entry of a folder: not empty,
// neither "." nor "..", and without a "/" or a NUL byte, which no system
// the tool runs on takes in a name. Windows refuses more; its platform
// sees to those.
bool CanNameOneEntry(std::string_view name);

// A name followed in memory by a NUL byte, and holding none before it, so
// that a system call takes it as it is: its c_str() names exactly its
// bytes. A C string, a std::string that NulEndedName::Of takes, or a name
// handed out by NameList.
class NulEndedName {
 public:
  NulEndedName(const char* name) : name_(name) {}  // NOLINT(google-explicit-constructor)
  // The name of all of `name`'s bytes; nothing when they hold a NUL byte,
  // since a system call would read the name only up to it and act on
  // another entry ("AB" for "AB\0C").
  static std::optional<NulEndedName> Of(const std::string& name) {
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return NulEndedName(std::string_view(name));
  }
  // A name of a string about to go would outlive its bytes.
  static std::optional<NulEndedName> Of(const std::string&& name) = delete;
  std::string_view view() const { return name_; }
  const char* c_str() const { return name_.data(); }

 private:
  friend class NameList;
  explicit NulEndedName(std::string_view name) : name_(name) {}
  std::string_view name_;
};

// The names of a listing, in the order they were added, all in one string:
// a million names cost no more than their bytes and one NUL byte each.
class NameList {
 public:
  // Adds a name, which holds no NUL byte, and whether its entry can be
  // moved by it; false, with the list as it was, when there is no memory
  // left for it.
  bool Add(std::string_view name, bool movable = true);
  bool empty() const { return bytes_.empty(); }
  // Calls `visit(name, movable)` with each name in turn, as long as it
  // returns true.
  template <typename Visit>
  void ForEach(Visit visit) const {
    auto next_unmovable = unmovable_.begin();
    for (std::size_t at = 0, index = 0; at < bytes_.size(); ++index) {
      const std::size_t size = std::strlen(bytes_.data() + at);
      const bool movable = next_unmovable == unmovable_.end() || *next_unmovable != index;
      if (!movable) ++next_unmovable;
      if (!visit(NulEndedName(std::string_view(bytes_.data() + at, size)), movable)) return;
      at += size + 1;
    }
  }

 private:
  std::string bytes_;  // each name followed by a NUL, which no name can hold
  std::size_t count_ = 0;
  std::vector<std::size_t> unmovable_;  // the places of the names that cannot move, rising
};

}  // namespace rawsort

#endif  // RAWSORT_NAME_RULES_H_
