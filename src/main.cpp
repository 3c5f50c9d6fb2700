#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  const std::unique_ptr<rawsort::Platform> platform = rawsort::MakeSystemPlatform();
  const int status = rawsort::RunTool(*platform, rawsort::CommandLineArguments(argc, argv));
  // A run ended by a stop signal ends as that signal ends a process, so
  // that the shell sees it.
  platform->EndIfStopRequested();
  return status;
}
