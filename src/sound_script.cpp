#include "sound_script.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform.h"

namespace rawsort {

namespace {

constexpr std::string_view kDataPrefix = "data ";
constexpr char kCarriageReturn = 13;
constexpr char kLineFeed = 10;
constexpr char kCtrlZ = 26;

// Big enough that a read costs little next to the bytes it brings.
constexpr std::size_t kReadChunk = 128 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (capacity_ - size_ < bytes.size()) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + bytes.size());
    char* grown = static_cast<char*>(std::realloc(OnHeap() ? data_ : nullptr, capacity));
    if (grown == nullptr) throw std::bad_alloc();
    if (!OnHeap()) std::memcpy(grown, inline_, size_);
    data_ = grown;
    capacity_ = capacity;
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void ByteBuffer::TakeFrom(ByteBuffer& other) noexcept {
  size_ = other.size_;
  if (other.OnHeap()) {
    data_ = other.data_;
    capacity_ = other.capacity_;
  } else {
    data_ = inline_;
    capacity_ = kInlineSize;
    std::memcpy(inline_, other.inline_, other.size_);
  }
  other.data_ = other.inline_;
  other.size_ = 0;
  other.capacity_ = kInlineSize;
}

void ByteBuffer::KeepOnly(std::size_t begin, std::size_t count) {
  if (count > 0 && begin > 0) std::memmove(data_, data_ + begin, count);
  size_ = count;
}

void ToCapitals(char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
}

void SoundNameTable::SetNameInCapitals(int id, std::string_view name) {
  ByteBuffer& slot = Slot(id);
  slot.Assign(name);
  ToCapitals(slot.Data(), slot.size());
}

std::optional<int> ConvertIdText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int base = 10;
  if (i < text.size() && text[i] == '+') {
    ++i;
  } else if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  // Once past MaxSoundId the value stays there: no slot can hold it, and
  // however many digits follow, nothing overflows.
  constexpr int kTooLarge = MaxSoundId + 1;
  int value = 0;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    const int digit = base == 10 ? (IsDigit(text[i]) ? text[i] - '0' : -1)
                                 : HexValue(text[i]);
    if (digit < 0) break;
    any_digit = true;
    value = value * base + digit;
    if (value > kTooLarge) value = kTooLarge;
  }
  if (!any_digit || value < 1 || value > MaxSoundId) return std::nullopt;
  return value;
}

std::optional<ScriptEntry> FindScriptEntry(std::string_view line) {
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return std::nullopt;
  // " as " is looked for from the first byte, so it may share its space
  // with "data ".
  const std::size_t as = line.find(" as ");
  if (as == std::string_view::npos) return std::nullopt;
  const std::size_t id_begin = as + 4;
  const std::size_t colon = line.find(':', id_begin);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<int> id =
      ConvertIdText(line.substr(id_begin, colon - id_begin));
  if (!id) return std::nullopt;
  const std::size_t open = line.find('"', colon);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return ScriptEntry{*id, open + 1, close - open - 1};
}

void ParseScriptLine(std::string_view line, SoundNameTable& table) {
  const std::optional<ScriptEntry> entry = FindScriptEntry(line);
  if (!entry) return;
  table.SetNameInCapitals(entry->id, line.substr(entry->name_begin, entry->name_size));
}

bool ScriptLineSplitter::Feed(std::string_view chunk) {
  if (state_ == State::kEnded) return false;
  const char* bytes = chunk.data();
  std::size_t size = chunk.size();
  const void* ctrl_z = std::memchr(bytes, kCtrlZ, size);
  if (ctrl_z != nullptr) size = static_cast<const char*>(ctrl_z) - bytes;

  std::size_t i = 0;
  if (after_cr_ && size > 0) {
    if (bytes[0] == kLineFeed) i = 1;
    after_cr_ = false;
  }
  while (i < size) {
    const void* cr = std::memchr(bytes + i, kCarriageReturn, size - i);
    const std::size_t end =
        cr != nullptr ? static_cast<std::size_t>(static_cast<const char*>(cr) - bytes)
                      : size;
    std::string_view part(bytes + i, end - i);
    if (cr != nullptr && state_ == State::kPrefix && held_.empty()) {
      // The whole line lies in this chunk: read it where it stands.
      ParseScriptLine(part, table_);
    } else {
      if (state_ == State::kPrefix) {
        const std::size_t take =
            std::min(kDataPrefix.size() - held_.size(), part.size());
        held_.Append(part.substr(0, take));
        part.remove_prefix(take);
        if (held_.size() == kDataPrefix.size()) {
          if (held_.View() == kDataPrefix) {
            state_ = State::kData;
          } else {
            state_ = State::kSkip;
            held_.Clear();
          }
        }
      }
      if (state_ == State::kData) held_.Append(part);
      if (cr != nullptr) EndLine();
    }
    if (cr == nullptr) break;
    i = end + 1;
    if (i == size) {
      after_cr_ = true;
    } else if (bytes[i] == kLineFeed) {
      ++i;
    }
  }
  if (ctrl_z != nullptr) {
    // The line in progress ends just before the Ctrl-Z.
    EndLine();
    state_ = State::kEnded;
    return false;
  }
  return true;
}

void ScriptLineSplitter::Finish() {
  if (state_ == State::kEnded) return;
  EndLine();
  state_ = State::kEnded;
}

void ScriptLineSplitter::EndLine() {
  if (state_ == State::kData) ApplyHeldLine();
  held_.Clear();
  state_ = State::kPrefix;
}

void ScriptLineSplitter::ApplyHeldLine() {
  const std::optional<ScriptEntry> entry = FindScriptEntry(held_.View());
  if (!entry) return;
  if (entry->name_size * 2 < held_.capacity()) {
    table_.SetNameInCapitals(entry->id, held_.View().substr(entry->name_begin, entry->name_size));
    return;
  }
  // A name that fills most of a long line is cut out of the line in place
  // and handed over, so that a huge line is never held twice.
  held_.KeepOnly(entry->name_begin, entry->name_size);
  ToCapitals(held_.Data(), held_.size());
  table_.SetName(entry->id, std::move(held_));
}

void LoadSoundScript(InputFile& script, SoundNameTable& table) {
  const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  ScriptLineSplitter splitter(table);
  for (;;) {
    const long long got = script.Read(buffer.get(), kReadChunk);
    // A read error ends the script as its end would.
    if (got <= 0) break;
    if (!splitter.Feed(std::string_view(buffer.get(), static_cast<std::size_t>(got)))) {
      return;
    }
  }
  splitter.Finish();
}

}  // namespace rawsort
