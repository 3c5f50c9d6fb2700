#include <cstdlib>
#include <new>

#include "platform.h"
#include "run.h"

namespace {

// Memory set aside at start for the exception that reports the first
// allocation that fails. The C++ runtime sets some aside for this itself,
// but where memory is short from the start (an address-space limit just
// above what the tool needs to be loaded), it has none, and a failing
// allocation would end the process with a message instead of the run
// going on to its closing lines.
void* reserve = nullptr;
constexpr std::size_t kReserveSize = 16 * 1024;

void ReleaseReserve() {
  std::free(reserve);
  reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

int main(int argc, char** argv) {
  reserve = std::malloc(kReserveSize);
  // Without even that, nothing can be done, and nothing is: status 0.
  if (reserve == nullptr) return 0;
  std::set_new_handler(ReleaseReserve);
  try {
    const std::unique_ptr<rawsort::Platform> platform = rawsort::MakeSystemPlatform();
    const int status = rawsort::RunTool(*platform, platform->Arguments(argc, argv));
    // A run ended by a stop signal ends as that signal ends a process, so
    // that the shell sees it.
    platform->EndIfStopRequested();
    return status;
  } catch (const std::bad_alloc&) {
    // No memory for the platform or the arguments: the run cannot begin.
    return 0;
  }
}
