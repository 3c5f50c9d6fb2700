// The POSIX platform, declared apart so that its own tests can reach the
// move's fallback for file systems without RENAME_NOREPLACE.
#ifndef RAWSORT_PLATFORM_POSIX_H_
#define RAWSORT_PLATFORM_POSIX_H_

#include "platform.h"

namespace rawsort {

class PosixPlatform final : public Platform {
 public:
  // With `force_move_fallback`, moves take the fallback path at once, as
  // on a file system that rejects RENAME_NOREPLACE.
  explicit PosixPlatform(bool force_move_fallback = false);

  void WriteLine(std::string_view text) override;
  void WaitForEnter() override;
  bool CurrentDirectory(std::string& path) override;
  std::unique_ptr<InputFile> OpenForReading(const std::string& name) override;
  bool MakeDirectory(const std::string& name) override;
  bool ListEntries(std::string_view extension, NameList& names) override;
  bool MoveNoReplace(const std::string& from, const std::string& to) override;
  char PathSeparator() const override { return '/'; }

 private:
  // The move for file systems that reject RENAME_NOREPLACE.
  bool MoveWithoutFlag(const std::string& from, const std::string& to);

  const bool force_move_fallback_;
  std::string line_;  // the line being written, with its CR LF
};

}  // namespace rawsort

#endif  // RAWSORT_PLATFORM_POSIX_H_
