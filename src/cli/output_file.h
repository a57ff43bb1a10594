#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_handle.h"
#include "png/byte_sink.h"
#include "signal_cleanup.h"

namespace edgewick {

// An output that is replaced only by a complete new file. How, depends on what the path names:
// - a regular file, or nothing yet: the bytes go to a fresh temporary file beside it (behind
//   symbolic links, beside their final target) that takes its place on commit(), keeping an
//   existing file's permissions and, where allowed, its owner;
// - a pipe, a terminal or a device: written directly, where nothing could be kept anyway;
// - a regular file beside which no temporary can be made (no permission, no free inodes, a
//   quota), or that is reached through a link the path cannot be resolved past (/dev/stdout to
//   a deleted file): the whole image is held in memory and written over the file on commit()
//   only once the space for it has been reserved, so that a full disk cannot leave a fragment.
// Anything not committed is removed again: a temporary, or a file this run created.
class OutputFile {
 public:
  // Prepares, without touching any file, everything open() and commit() need in memory.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Decides how to write, as above, and creates what that needs. False when the output cannot be
  // written at all; nothing has changed then.
  bool open();

  // Where the PNG goes; valid after a successful open().
  png::ByteSink& sink() { return sink_; }

  // Makes the written bytes the output. False if anything failed; the output is then as it was,
  // except for a pipe or device, or an I/O error part-way through writing over a file in place.
  bool commit();

 private:
  enum class Mode { kNone, kTemporary, kStream, kInPlace };

  class Sink final : public png::ByteSink {
   public:
    explicit Sink(OutputFile& owner) : owner_(owner) {}
    bool write(std::span<const unsigned char> bytes) override;

   private:
    OutputFile& owner_;
  };

  bool openTemporary(const std::optional<struct stat>& existing);
  bool openStream();
  void openInPlace(bool exists);
  bool commitInPlace();

  std::string path_;
  std::string target_;     // path_ with symbolic links resolved
  std::string temporary_;  // the temporary's name, sized before the file is made
  FilePtr file_;
  std::vector<unsigned char> memory_;  // the image, when it is written in place
  Mode mode_ = Mode::kNone;
  bool ownsTemporary_ = false;  // the temporary exists and is still ours to remove
  bool replacesFile_ = false;
  bool createsFile_ = false;      // writing in place to a file that did not exist
  bool ownsCreatedFile_ = false;  // and it now exists, still ours to remove
  bool failed_ = false;
  std::optional<SignalCleanup> cleanup_;
  Sink sink_{*this};
};

}  // namespace edgewick
