#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "io/file_handle.h"

namespace edgewick {

// Where an output path leads, found by looking only: nothing is created or opened for writing.
struct OutputTarget {
  enum class Kind {
    kAbsent,      // no file yet at the name the path finally leads to
    kRegular,     // an existing regular file there
    kStream,      // a FIFO, a terminal or a device there
    kDescriptor,  // a descriptor this process already has (/dev/stdout, /dev/fd/N)
  };
  Kind kind = Kind::kAbsent;
  // For all but kDescriptor: the directory that holds the final name, behind every symbolic
  // link, held open so that everything after works relative to it. The length of its path then
  // no longer matters, and a directory swapped for a link meanwhile cannot redirect the write.
  io::Descriptor directory;
  std::string name;
  struct stat status {};  // for kRegular and kStream: what the look found there
  int descriptor = -1;    // for kDescriptor
};

// Empty when the output cannot be written: a parent directory that is missing or is not a
// directory, a name that is a directory, a loop of links, a descriptor that is not open, a look
// that fails for any reason but a missing last name, or a path whose target keeps changing while
// it is looked at.
std::optional<OutputTarget> locateOutput(const std::string& path);

// What a look at `name` in `directory`, not following a link, finds there now.
struct NameStatus {
  int error = 0;  // 0 when found, ENOENT when nothing is there
  struct stat status {};
};
NameStatus lookAt(int directory, const std::string& name);

}  // namespace edgewick
