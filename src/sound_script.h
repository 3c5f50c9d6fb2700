// The sound script "Sounds.rfs" and the table of sound names it fills.
#ifndef RAWSORT_SOUND_SCRIPT_H_
#define RAWSORT_SOUND_SCRIPT_H_

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace rawsort {

class InputFile;

// Sound IDs run from 1 to MaxSoundId; there is no ID 0.
inline constexpr int MaxSoundId = 10000;

// A growable byte string. Short ones live inside it, as in std::string;
// long ones on malloc and realloc. Where std::string grows by copying into
// a new buffer, holding old and new at once, realloc grows a large buffer in
// place (by remapping its pages): so a "data " line or a name of a gigabyte
// is never held twice.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { TakeFrom(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      if (OnHeap()) std::free(data_);
      TakeFrom(other);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer() {
    if (OnHeap()) std::free(data_);
  }

  std::string_view View() const { return std::string_view(data_, size_); }
  char* Data() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }

  void Append(std::string_view bytes);
  void Assign(std::string_view bytes) {
    size_ = 0;
    Append(bytes);
  }
  void Clear() { size_ = 0; }
  // Keeps only the `count` bytes from `begin` on, moved to the front.
  void KeepOnly(std::size_t begin, std::size_t count);

 private:
  static constexpr std::size_t kInlineSize = 16;
  bool OnHeap() const { return data_ != inline_; }
  // Takes over the bytes of `other` and leaves it empty.
  void TakeFrom(ByteBuffer& other) noexcept;

  char* data_ = inline_;
  std::size_t size_ = 0;
  std::size_t capacity_ = kInlineSize;
  char inline_[kInlineSize];
};

// One name per sound ID, in capitals; an empty name stands for an ID
// without a name. Slots are kept in pages that are made on first write, so
// that a run whose script names few sounds never pays for the whole table.
class SoundNameTable {
 public:
  // IDs per page: a page is a few kilobytes.
  static constexpr int kPageSize = 128;

  // The name of `id`, 1 to MaxSoundId.
  std::string_view Name(int id) const {
    const std::unique_ptr<Page>& page = pages_[Index(id) / kPageSize];
    return page ? (*page)[Index(id) % kPageSize].View() : std::string_view();
  }
  // Stores `name` as it is in the slot of `id`.
  void SetName(int id, std::string_view name) { Slot(id).Assign(name); }
  // Stores `name` in capitals in the slot of `id`.
  void SetNameInCapitals(int id, std::string_view name);
  void SetName(int id, ByteBuffer&& name) { Slot(id) = std::move(name); }

  // True when no slot of the page that holds `id` was ever written: every
  // name in it is empty.
  bool PageIsUnwritten(int id) const { return !pages_[Index(id) / kPageSize]; }

 private:
  using Page = std::array<ByteBuffer, kPageSize>;
  static std::size_t Index(int id) { return static_cast<std::size_t>(id - 1); }
  ByteBuffer& Slot(int id) {
    std::unique_ptr<Page>& page = pages_[Index(id) / kPageSize];
    if (!page) page = std::make_unique<Page>();
    return (*page)[Index(id) % kPageSize];
  }
  std::array<std::unique_ptr<Page>, (MaxSoundId + kPageSize - 1) / kPageSize> pages_;
};

// Puts "a" to "z" into capitals; every other byte stays as it is.
void ToCapitals(char* text, std::size_t size);

// The value of an ID text: leading spaces, then an optional "+" and decimal
// digits, or "$" and hexadecimal digits, read up to the first byte that is
// not a digit. No value when no digit follows, or when the value lies
// outside 1 to MaxSoundId (the digits are still read to their end, so a
// long run of digits cannot overflow).
std::optional<int> ConvertIdText(std::string_view text);

// Where the sound name of a "data " line stands inside the line.
struct ScriptEntry {
  int id;
  std::size_t name_begin;
  std::size_t name_size;
};

// Reads one line: "data ", then " as " and the ID text up to ":", then the
// name between the next two double quotes. No entry for lines of other
// kinds, nor for "data " lines that lack a part or have an ID outside the
// table: the table has no slot for those.
std::optional<ScriptEntry> FindScriptEntry(std::string_view line);

// Applies one line of the script to the table: a "data " line stores its
// name in capitals in the slot of its ID, replacing what the slot held.
void ParseScriptLine(std::string_view line, SoundNameTable& table);

// Cuts a byte stream into script lines as it arrives, chunk by chunk. A line
// ends at a carriage return; a line feed right after it belongs to the line
// end, even when the two arrive in different chunks. Ctrl-Z ends the script.
// Lines that cannot be "data " lines are skipped as they stream past, so
// only "data " lines are ever held in memory whole.
class ScriptLineSplitter {
 public:
  explicit ScriptLineSplitter(SoundNameTable& table) : table_(table) {}

  // Applies every line completed by `chunk`. False once Ctrl-Z has ended
  // the script: nothing more is read after it.
  bool Feed(std::string_view chunk);

  // The end of the script: applies the last line, which needs no line end.
  void Finish();

 private:
  enum class State { kPrefix, kData, kSkip, kEnded };

  void EndLine();
  void ApplyHeldLine();

  SoundNameTable& table_;
  State state_ = State::kPrefix;
  bool after_cr_ = false;  // the last byte fed ended a line with a CR
  ByteBuffer held_;        // the line so far, while it may be a "data " line
};

// Reads the open script from its start to its end into the table. A read
// error ends the script where it happened; the lines before it stay applied.
void LoadSoundScript(InputFile& script, SoundNameTable& table);

}  // namespace rawsort

#endif  // RAWSORT_SOUND_SCRIPT_H_
