#pragma once

#include <optional>
#include <span>
#include <string>

#include "cli/output/output_target.h"
#include "cli/output/temporary_file.h"
#include "io/file_handle.h"
#include "io/spill.h"
#include "png/byte_sink.h"

namespace edgewick {

// An output that is replaced only by a complete new file. How, depends on what the path names:
// - a regular file, or nothing yet: the bytes go to a temporary file beside it (behind symbolic
//   links, beside their final target) that takes its place on commit(), with the old file's
//   owner, group, permissions, ACL and extended attributes;
// - a FIFO, a terminal or a device: written directly, where nothing could be kept anyway, but
//   only on commit(), so that a run that fails part-way gives the reader nothing at all;
// - a descriptor the process was given (/dev/stdout, /dev/fd/3): written through it, at its
//   offset, as cat would, also only on commit(); never reopened, truncated or replaced;
// - a regular file of one name beside which no temporary can be made (no permission, no space,
//   a quota), whose attributes a new file could not keep, or that a rename cannot replace (a
//   mount on it, a sticky directory): the whole image is held in memory and written over the
//   file on commit() (see writeInPlace).
// The image held back for a stream, a descriptor or a write in place is spilled to an unnamed
// temporary file past a few MiB (see io::Spill). Anything not committed is removed again: a
// temporary, or a file this run created.
class OutputFile {
 public:
  // Allocates, without touching any file, everything open() and commit() need in memory.
  explicit OutputFile(std::string path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Looks at where the path leads, creating nothing. False when it cannot be written at all (a
  // missing directory, say), so that a run can fail before doing any work.
  bool locate();

  // Decides how to write, as above, and creates what that needs. False when the output cannot be
  // written; nothing has changed then.
  bool open();

  // Where the PNG goes; valid after a successful open().
  png::ByteSink& sink() { return sink_; }

  // Makes the written bytes the output. False if anything failed; the output is then as it was,
  // except for a FIFO or device. A regular file behind a descriptor is cut back to its length.
  bool commit();

 private:
  enum class Mode { kNone, kTemporary, kStream, kDescriptor, kInPlace };

  class Sink final : public png::ByteSink {
   public:
    explicit Sink(OutputFile& owner) : owner_(owner) {}
    bool write(std::span<const unsigned char> bytes) override;

   private:
    OutputFile& owner_;
  };

  bool openTemporary();
  void openInPlace(bool create, const struct stat& lookedAt);
  bool writeOverInPlace(const io::Spill& image);
  bool writeThrough(int descriptor);
  bool commitTemporary();

  std::string path_;
  std::optional<OutputTarget> target_;
  TemporaryFile temporary_;
  io::Descriptor stream_;
  io::Spill held_;  // the image, when it is written in place, to a stream or to a descriptor
  Mode mode_ = Mode::kNone;
  bool replacesFile_ = false;
  bool createsFile_ = false;  // writing in place to a file that did not exist
  struct stat lookedAt_ {};   // the file written in place, as it was looked at
  bool failed_ = false;
  Sink sink_{*this};
};

}  // namespace edgewick
