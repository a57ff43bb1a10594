#pragma once

#include <cstdio>
#include <memory>

namespace edgewick {

// Closes on scope exit and discards fclose's result: a file that was written must instead be
// closed through closeChecked() before the write is called a success.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Flushes and closes `file`, reporting whether everything written reached the system.
inline bool closeChecked(FilePtr file) {
  const bool flushed = std::fflush(file.get()) == 0 && !std::ferror(file.get());
  return std::fclose(file.release()) == 0 && flushed;
}

}  // namespace edgewick
