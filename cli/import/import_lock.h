// SPDX-License-Identifier: MIT
// One import per output folder at a time. The ledger and the choice of free
// names (NAME~1.EXT) are only right for one writer: a second import into the
// same folder waits for the first, saying so once, and then finds everything
// the first saved already there. The lock is a file, DIR/.kamvio/lock, held
// through the host seam (an flock on POSIX): it is released however its
// holder ends, and it names the holder's process for the waiting message.
#ifndef KAMVIO_CLI_IMPORT_LOCK_H
#define KAMVIO_CLI_IMPORT_LOCK_H

#include <string>

#include "cli/os/platform.h"

namespace kamvio::cli {

class ImportLock {
 public:
  // Takes the lock of `dir`, waiting for another import while there is one
  // (Ctrl+C gives up: false with *error empty). False with *error when the
  // lock file cannot be made.
  bool Take(const std::string& dir, std::string* error);

 private:
  platform::FolderLock lock_;
};

}  // namespace kamvio::cli

#endif
