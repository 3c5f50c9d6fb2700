#include "companion.h"

#include "config.h"
#include "console_lines.h"
#include "platform.h"

namespace rawsort {

bool AnswerHelpOrVersion(Platform& platform, const std::vector<std::string>& arguments,
                         std::string_view program, std::string_view usage) {
  if (arguments.size() != 1) return false;
  if (arguments[0] == "--help") {
    platform.Write(usage);
    return true;
  }
  if (arguments[0] == "--version") {
    platform.Write(std::string(program) + " " RAWSORT_VERSION "\n");
    return true;
  }
  return false;
}

void RefuseArgument(Platform& platform, std::string_view program, const std::string& argument) {
  const std::string name(program);
  platform.WriteError(name + ": unknown argument: " + argument + "\nTry '" + name +
                      " --help'.\n");
}

int EndProgram(Platform& platform, ConsoleLines& console, int status) {
  console.Finish();
  if (platform.HasOwnConsole()) {
    console.WriteLine("press Enter to exit");
    console.Finish();
    platform.WaitForEnter();
  }
  return status;
}

}  // namespace rawsort
