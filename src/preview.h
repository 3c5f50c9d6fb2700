// rawsort-preview: what a run of rawsort would do in the working
// directory, entry by entry, why each entry that stays would stay, and
// what the script holds that the run cannot tell; it changes nothing.
#ifndef RAWSORT_PREVIEW_H_
#define RAWSORT_PREVIEW_H_

#include <string>
#include <vector>

namespace rawsort {

class Platform;

// The whole preview; `arguments` excludes the program name. Returns the
// exit status: 0 when the preview ran (or --help or --version was asked
// for), 2 when the script is missing or an argument is unknown, with a
// message on standard error.
int RunPreview(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace rawsort

#endif  // RAWSORT_PREVIEW_H_
