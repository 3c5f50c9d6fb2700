#include "sound_script.h"

#include <algorithm>
#include <memory>
#include <new>

#include "platform.h"

namespace rawsort {

namespace {

constexpr std::string_view kDataPrefix = "data ";
constexpr std::string_view kAs = " as ";
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;
constexpr char kCtrlZ = 26;

// Big enough that a read costs little next to the bytes it brings.
constexpr std::size_t kReadChunk = 128 * 1024;

// How much of a name is kept: all of it up to MaxEntryNameLength, and one
// byte more of a longer one, which is then still too long to ever match.
constexpr std::size_t kKeptNameLength = MaxEntryNameLength + 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

char ToCapital(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads an ID text as its bytes arrive, by the rules of ConvertIdText.
class IdTextReader {
 public:
  void Feed(std::string_view bytes);
  std::optional<int> Value() const {
    if (!any_digit_ || value_ < 1 || value_ > MaxSoundId) return std::nullopt;
    return value_;
  }

 private:
  enum class Phase {
    kSpaces,  // before the number: spaces are skipped, a sign may come
    kDigits,  // in the digits, or right after the sign
    kRest,    // past the digits: whatever follows is ignored
  };
  // Once past MaxSoundId the value stays there: no slot can hold it, and
  // however many digits follow, nothing overflows.
  static constexpr int kTooLarge = MaxSoundId + 1;

  Phase phase_ = Phase::kSpaces;
  int base_ = 10;
  int value_ = 0;
  bool any_digit_ = false;
};

void IdTextReader::Feed(std::string_view bytes) {
  std::size_t i = 0;
  if (phase_ == Phase::kSpaces) {
    while (i < bytes.size() && bytes[i] == ' ') ++i;
    if (i == bytes.size()) return;
    phase_ = Phase::kDigits;
    if (bytes[i] == '+') {
      ++i;
    } else if (bytes[i] == '$') {
      base_ = 16;
      ++i;
    }
  }
  if (phase_ != Phase::kDigits) return;
  for (; i < bytes.size(); ++i) {
    const int digit = base_ == 10 ? (IsDigit(bytes[i]) ? bytes[i] - '0' : -1) : HexValue(bytes[i]);
    if (digit < 0) {
      phase_ = Phase::kRest;
      return;
    }
    any_digit_ = true;
    value_ = std::min(value_ * base_ + digit, kTooLarge);
  }
}

// Reads the script as its bytes arrive and applies each "data " line as
// soon as its name is complete. It holds only where it stands in the line
// in progress and, of a name, no more than could ever match: its memory is
// the same whatever the length of the lines.
class ScriptReader {
 public:
  explicit ScriptReader(SoundNameTable& table) : table_(table) {}

  // Cuts a chunk of the script into lines and reads them. False once Ctrl-Z
  // has ended the script: nothing after it may be fed.
  bool Feed(std::string_view chunk);
  // Reads bytes of the line in progress, none of which ends it.
  void ReadLineBytes(std::string_view bytes);
  // Ends the line in progress; the next byte begins a new line.
  void EndLine() {
    state_ = State::kPrefix;
    matched_ = 0;
  }

 private:
  enum class State {
    kPrefix,     // at the line's start: `matched_` bytes of "data " seen
    kFindAs,     // in a "data " line: `matched_` bytes of " as " seen
    kIdText,     // after " as ": the ID text, up to the first ":"
    kFindQuote,  // after that ":": up to the first double quote
    kName,       // in the name, up to the next double quote
    kIgnore,     // the line is applied, or cannot apply: rest passed over
  };

  // Adds bytes of the name, in capitals, as far as it is kept.
  void KeepName(std::string_view bytes);

  SoundNameTable& table_;
  State state_ = State::kPrefix;
  std::size_t matched_ = 0;
  IdTextReader id_text_;
  int id_ = 0;
  std::size_t name_size_ = 0;
  char name_[kKeptNameLength];
  bool after_cr_ = false;  // the last chunk ended with a carriage return
};

bool ScriptReader::Feed(std::string_view chunk) {
  // Ctrl-Z ends the script wherever it stands; the line in progress ends
  // just before it.
  const std::size_t ctrl_z = chunk.find(kCtrlZ);
  std::string_view bytes = chunk.substr(0, ctrl_z);
  // A line feed right after a carriage return belongs to the line end, even
  // when the two come in different chunks.
  if (after_cr_ && !bytes.empty()) {
    if (bytes.front() == kLineFeed) bytes.remove_prefix(1);
    after_cr_ = false;
  }
  for (;;) {
    const std::size_t cr = bytes.find(kCarriageReturn);
    ReadLineBytes(bytes.substr(0, cr));
    if (cr == std::string_view::npos) break;
    EndLine();
    bytes.remove_prefix(cr + 1);
    if (bytes.empty()) {
      after_cr_ = true;
      break;
    }
    if (bytes.front() == kLineFeed) bytes.remove_prefix(1);
  }
  return ctrl_z == std::string_view::npos;
}

void ScriptReader::ReadLineBytes(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::kPrefix: {
        // Most lines are read whole from one chunk: their first five bytes
        // are compared at once.
        if (matched_ == 0 && bytes.size() >= kDataPrefix.size()) {
          const bool data = bytes.substr(0, kDataPrefix.size()) == kDataPrefix;
          bytes.remove_prefix(kDataPrefix.size());
          if (!data) {
            state_ = State::kIgnore;
            return;
          }
          matched_ = kDataPrefix.size();
        } else {
          const char c = bytes.front();
          bytes.remove_prefix(1);
          if (c != kDataPrefix[matched_++]) {
            state_ = State::kIgnore;
            return;
          }
        }
        if (matched_ == kDataPrefix.size()) {
          // " as " is looked for from the line's first byte, so it may
          // share its space with "data ": that space may begin it.
          state_ = State::kFindAs;
          matched_ = 1;
        }
        break;
      }
      case State::kFindAs: {
        if (matched_ == 0) {
          // Nothing of " as " under way: on to the next space, which may
          // begin it.
          const std::size_t space = bytes.find(' ');
          if (space == std::string_view::npos) return;
          bytes.remove_prefix(space + 1);
          matched_ = 1;
          break;
        }
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c == kAs[matched_]) {
          if (++matched_ == kAs.size()) {
            state_ = State::kIdText;
            id_text_ = IdTextReader();
          }
        } else {
          // Of " as " only its first byte, a space, can begin it anew.
          matched_ = c == ' ' ? 1 : 0;
        }
        break;
      }
      case State::kIdText: {
        const std::size_t colon = bytes.find(':');
        id_text_.Feed(bytes.substr(0, colon));
        if (colon == std::string_view::npos) return;
        // The opening quote is looked for from the ":" on; the ":" itself
        // is none.
        bytes.remove_prefix(colon + 1);
        const std::optional<int> id = id_text_.Value();
        if (!id) {
          state_ = State::kIgnore;
          return;
        }
        id_ = *id;
        state_ = State::kFindQuote;
        break;
      }
      case State::kFindQuote: {
        const std::size_t quote = bytes.find('"');
        if (quote == std::string_view::npos) return;
        bytes.remove_prefix(quote + 1);
        name_size_ = 0;
        state_ = State::kName;
        break;
      }
      case State::kName: {
        const std::size_t quote = bytes.find('"');
        KeepName(bytes.substr(0, quote));
        if (quote == std::string_view::npos) return;
        // A name that finds no memory is passed over, like a line that
        // does not apply; the slot keeps what it held.
        table_.SetName(id_, std::string_view(name_, name_size_));
        state_ = State::kIgnore;
        return;
      }
      case State::kIgnore:
        return;
    }
  }
}

void ScriptReader::KeepName(std::string_view bytes) {
  const std::size_t kept = std::min(bytes.size(), kKeptNameLength - name_size_);
  for (std::size_t i = 0; i < kept; ++i) name_[name_size_++] = ToCapital(bytes[i]);
}

}  // namespace

bool SoundNameTable::SetName(int id, std::string_view name) {
  try {
    std::unique_ptr<Page>& page = pages_[static_cast<std::size_t>(id - 1) / kPageSize];
    if (!page) page = std::make_unique<Page>();
    std::string& slot = (*page)[static_cast<std::size_t>(id - 1) % kPageSize];
    // A short name fits in the string itself, which holds a few bytes.
    if (slot.capacity() == std::max(name.size(), std::string().capacity())) {
      slot.assign(name);  // the buffer it has is the size it needs
      return true;
    }
    // A buffer of exactly the name's size, made before the old one is let
    // go: when it cannot be made, the slot keeps its name. (assign would
    // double a buffer that is too small, so that a table refilled with
    // longer names would hold up to twice their size.)
    std::string exact(name);
    slot.swap(exact);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int SoundNameTable::NextNamedId(int id) const {
  for (int next = id + 1; next <= MaxSoundId; ++next) {
    const Page* page = pages_[static_cast<std::size_t>(next - 1) / kPageSize].get();
    if (!page) {
      // A page never written holds only empty names: go on at the next.
      next += kPageSize - 1 - (next - 1) % kPageSize;
    } else if (!(*page)[static_cast<std::size_t>(next - 1) % kPageSize].empty()) {
      return next;
    }
  }
  return MaxSoundId + 1;
}

std::optional<int> ConvertIdText(std::string_view text) {
  IdTextReader reader;
  reader.Feed(text);
  return reader.Value();
}

void ParseScriptLine(std::string_view line, SoundNameTable& table) {
  ScriptReader(table).ReadLineBytes(line);
}

void LoadSoundScript(InputFile& script, SoundNameTable& table) {
  // On the stack, as the reader is: reading takes no memory that could
  // fail, but for the names it stores.
  char buffer[kReadChunk];
  ScriptReader reader(table);
  for (;;) {
    const long long got = script.Read(buffer, kReadChunk);
    // A read error ends the script as its end would. The last line needs
    // no line end: a line is applied as soon as its name is complete.
    if (got <= 0) return;
    if (!reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)))) return;
  }
}

}  // namespace rawsort
