#pragma once

#include <sys/stat.h>

#include <string>

#include "io/spill.h"

namespace edgewick {

// A file to write over where it stands: `name` in the open `directory`, never through a
// symbolic link, and only the very file that was looked at.
struct InPlaceTarget {
  int directory = -1;
  std::string name;
  struct stat lookedAt {};  // what was found there, unless `create`
  bool create = false;      // no file there yet: make one, and remove it again on failure
};

// Writes `image` over the file, for when no temporary can take its place. A file with other
// names (hard links) is refused: they would all change with it. The file is locked against
// other runs doing the same, waiting with signals deliverable, since nothing has changed yet;
// then its old bytes are kept (see io::Spill), and the space is made sure of before a byte changes:
// reserved with fallocate, and on a file system that copies on write (where overwriting needs
// new blocks all the same) also checked against the free space. From then on every fatal signal
// that can be held back is held back: until the new image is synced, after which the run has
// committed (see SignalCleanup::committed), or until a failure has written the old bytes back;
// only if that fails too does the file differ from both images. False on failure.
bool writeInPlace(const InPlaceTarget& target, const io::Spill& image);

// Whether `available` bytes leave room to rewrite `length` bytes on such a file system: the new
// length and a margin for its metadata, 1 MiB or 1 % of the length, whichever is more.
bool roomToCopyOnWrite(unsigned long long available, unsigned long long length);

}  // namespace edgewick
