#include "name_rules.h"

#include <algorithm>
#include <new>

namespace rawsort {

void CopyCapitals(std::string_view bytes, const LeadBytes& leads, bool& after_lead, char* out) {
  for (const char c : bytes) {
    *out++ = after_lead ? c : ToCapital(c);
    after_lead = !after_lead && leads.Leads(c);
  }
}

bool EndsWithCaseBlind(std::string_view name, std::string_view extension) {
  if (name.size() < extension.size()) return false;
  const std::string_view tail = name.substr(name.size() - extension.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (ToCapital(tail[i]) != ToCapital(extension[i])) return false;
  }
  return true;
}

bool CanNameOneEntry(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool NameList::Add(std::string_view name, bool movable) {
  // Room is made first, so that a failure leaves the list as it was; the
  // string grows by doubling, as it would by itself.
  try {
    const std::size_t needed = bytes_.size() + name.size() + 1;
    if (needed > bytes_.capacity()) bytes_.reserve(std::max(needed, 2 * bytes_.capacity()));
    if (!movable) unmovable_.push_back(count_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  bytes_.append(name);
  bytes_.push_back('\0');
  ++count_;
  return true;
}

}  // namespace rawsort
