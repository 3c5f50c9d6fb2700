// The run: the script, the argument, the two working stages, the closing
// lines and the wait for Enter.
#ifndef RAWSORT_RUN_H_
#define RAWSORT_RUN_H_

#include <string>
#include <vector>

namespace rawsort {

class Platform;

// The whole run, from the script to the wait for Enter, in the working
// directory that `platform` recorded when it was made. `arguments`
// excludes the program name. Returns the exit status, which is 0 on every
// path. A stop asked for ends the run after the entry in hand, without the
// closing lines and the wait.
int RunTool(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace rawsort

#endif  // RAWSORT_RUN_H_
