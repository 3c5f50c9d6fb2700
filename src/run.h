// The run: where the tool was started, the script, the argument, the two
// working stages, the closing lines and the wait for Enter.
#ifndef RAWSORT_RUN_H_
#define RAWSORT_RUN_H_

#include <string>
#include <vector>

namespace rawsort {

class Platform;

// The name of the sound script, in the working directory.
inline constexpr const char* kScriptName = "Sounds.rfs";

// The whole run, from recording the working directory to the wait for
// Enter. `arguments` excludes the program name. Returns the exit status,
// which is 0 on every path.
int RunTool(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace rawsort

#endif  // RAWSORT_RUN_H_
