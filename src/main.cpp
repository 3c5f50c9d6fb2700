#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  const std::unique_ptr<rawsort::Platform> platform = rawsort::MakeSystemPlatform();
  return rawsort::RunTool(*platform, rawsort::CommandLineArguments(argc, argv));
}
