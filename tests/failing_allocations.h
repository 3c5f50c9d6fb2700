// Allocations of chosen sizes that fail, as they would under an
// address-space limit, for the tests of what the tool does without memory.
#ifndef RAWSORT_TESTS_FAILING_ALLOCATIONS_H_
#define RAWSORT_TESTS_FAILING_ALLOCATIONS_H_

#include <cstddef>

namespace rawsort {

// While one lives, every operator new of a size from `from` to `to` throws
// std::bad_alloc; none outside.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t from, std::size_t to);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace rawsort

#endif  // RAWSORT_TESTS_FAILING_ALLOCATIONS_H_
