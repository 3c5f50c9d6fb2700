#include <new>

#include "platform.h"
#include "undo.h"

int main(int argc, char** argv) {
  try {
    const std::unique_ptr<rawsort::Platform> platform = rawsort::MakeSystemPlatform();
    const int status = rawsort::RunUndo(*platform, platform->Arguments(argc, argv));
    // Stopped by a signal, it ends as that signal ends a process.
    platform->EndIfStopRequested();
    return status;
  } catch (const std::bad_alloc&) {
    // No memory to go on with: what went back stays back, and the undo
    // is cut short.
    return 1;
  }
}
