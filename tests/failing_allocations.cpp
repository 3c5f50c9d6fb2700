#include "failing_allocations.h"

#include <cstdlib>
#include <new>

namespace {

std::size_t failing_from = 1;
std::size_t failing_to = 0;

}  // namespace

// Every allocation of the test program comes here, so that a test can make
// some fail.
void* operator new(std::size_t size) {
  if (size >= failing_from && size <= failing_to) throw std::bad_alloc();
  if (void* memory = std::malloc(size > 0 ? size : 1)) return memory;
  throw std::bad_alloc();
}
// Arrays too: the sanitizers' own array new would not come through the one
// above.
void* operator new[](std::size_t size) { return operator new(size); }
// And the forms that give a null pointer instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}
// Out of line: inlined where a new is in sight, GCC warns that free does
// not match that new.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory) noexcept { std::free(memory); }
[[gnu::noinline]] void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace rawsort {

FailingAllocations::FailingAllocations(std::size_t from, std::size_t to) {
  failing_from = from;
  failing_to = to;
}

FailingAllocations::~FailingAllocations() {
  failing_from = 1;
  failing_to = 0;
}

}  // namespace rawsort
