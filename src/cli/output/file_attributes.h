#pragma once

#include <sys/stat.h>

#include <string>

namespace edgewick {

enum class Kept {
  kAll,     // the new file now has everything the old one had
  kNotAll,  // something could not be given to it: its owner, group, ACL or an extended attribute
  kFailed,  // a call failed outright, or what the old file carries could not be read
};

// Gives the file open as `descriptor` what the file `name` in `directory` (described by
// `existing`) carries besides its bytes: owner and group, permission bits, and every extended
// attribute, its POSIX access ACL among them. Attributes the new file has and the old one lacks
// (an ACL inherited from the directory) are taken away again.
Kept keepAttributes(int descriptor, int directory, const std::string& name,
                    const struct stat& existing);

}  // namespace edgewick
