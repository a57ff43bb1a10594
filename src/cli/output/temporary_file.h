#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/output/file_attributes.h"
#include "cli/output/signal_cleanup.h"
#include "io/file_handle.h"
#include "io/spill.h"

namespace edgewick {

// A fresh file beside the output, in the output's directory, that takes the output's place by a
// rename once it is complete. Until then it belongs to this object, which removes it again, and
// to the signal handlers, which remove it when a signal ends the run.
class TemporaryFile {
 public:
  // Allocates, before any file exists, everything that is needed while one does; the signal
  // handlers are installed by the first create().
  TemporaryFile();
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  enum class Created {
    kYes,
    kNoRoom,  // no file can be made here (no permission, no space, no inodes, a quota)
    kFailed,
  };
  // Creates the file in `directory`, private when it is to replace an existing file, otherwise
  // with the permissions fopen would give a new one.
  Created create(int directory, bool replacing);

  // Gives the file what the existing output carries besides its bytes (see keepAttributes).
  Kept keepAttributesOf(const std::string& name, const struct stat& existing);

  // Opens the stream the image is written to. The file is synced before the rename, so the
  // kernel is asked to start writing it back as it goes: the sync then has little left to wait
  // for.
  bool startWriting();
  bool write(std::span<const unsigned char> bytes);

  // Flushes, syncs and closes the file; false if any of it failed.
  bool finish();

  enum class Renamed {
    kDone,     // and the directory synced: the run has committed (see SignalCleanup::committed)
    kRefused,  // the name cannot be replaced by a rename (a mount on it, a sticky directory)
    kFailed,
  };
  // Signals are held back across the rename and the directory's sync: one that arrives
  // meanwhile ends the run after it, with the old file if the rename failed, or with status 0.
  // An existing output (`replaces`) is swapped with the new file in one step where the system
  // can, and what came out is checked to be a file; a new one takes a name nothing holds. A new
  // output whose directory cannot be synced is removed again.
  Renamed renameOnto(const std::string& name, bool replaces);

  // The finished file's bytes, for writing them over the output some other way; read through a
  // descriptor of their own, so that they stay there once the file has been removed.
  std::optional<io::Spill> readBack() const;

  // Removes the file now, and syncs the directory so that the removal holds. False if it is
  // still there (it then stays armed for the signal handlers, and is tried again when this
  // object goes) or the removal may not survive a power cut.
  bool remove();

 private:
  enum class Placed { kDone, kRefused, kFailed, kUnsupported, kLost };
  Placed exchangeWith(const std::string& name);
  Placed renameKeepingOld(const std::string& name);
  Renamed settleExchange(const io::Descriptor& directory, const std::string& name);
  bool swapBack(const io::Descriptor& directory, const std::string& name);
  Placed placeNew(const std::string& name);

  std::optional<SignalCleanup> cleanup_;
  int directory_ = -1;
  std::string name_;
  std::string oldName_;  // where a plain rename keeps the old file (see renameKeepingOld)
  io::Descriptor descriptor_;
  io::FilePtr stream_;
  std::uint64_t written_ = 0;
  std::uint64_t writtenBack_ = 0;
  bool owned_ = false;           // the file exists and is still ours to remove
  bool oldAtTemporary_ = false;  // the output's old file, swapped out, holds the temporary's name
  bool renamedPlainly_ = false;  // and it came there by a link, not an exchange
  bool oldLinkLeft_ = false;     // that link, after a failed rename, would not go at once
};

}  // namespace edgewick
