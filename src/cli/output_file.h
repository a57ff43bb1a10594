#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "file_handle.h"

namespace edgewick {

// An output that appears whole or not at all. When the path names a regular file or nothing yet,
// the bytes go to a fresh temporary file beside it that replaces it only on commit(); anything
// left uncommitted is removed again, so a failed run leaves an existing output, even one that is
// also the input, exactly as it was. Paths that are not regular files (a pipe, a terminal, a
// device) are written directly, as is a writable output in a directory where no temporary file
// can be made.
class OutputFile {
 public:
  // Opens `path` for writing as described above; nothing when it cannot be written.
  static std::optional<OutputFile> open(const std::string& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  std::FILE* stream() const { return file_.get(); }

  // Flushes, closes and, for a temporary file, moves it over the output. False if any of that
  // failed; the output is then as it was before the run, unless it was being written directly.
  bool commit();

 private:
  static std::optional<OutputFile> openDirectly(const std::string& path);
  OutputFile(FilePtr file, std::string temporaryPath, std::string finalPath, bool replacesFile);

  std::unique_ptr<char[]> buffer_;  // stdio's buffer for file_, so declared before it
  FilePtr file_;
  std::string temporaryPath_;  // empty when writing directly
  std::string finalPath_;
  bool replacesFile_ = false;
};

}  // namespace edgewick
