// SPDX-License-Identifier: MIT
// The output folder's import lock (see import_lock.h).
#include "cli/import/import_lock.h"

#include <cstdio>

#include "cli/os/interrupt.h"
#include "cli/import/local_files.h"
#include "cli/output/output.h"

namespace kamvio::cli {

// Makes the lock's folder, then tries the lock without blocking, sleeping 100 ms between tries,
// until it is taken, the attempt fails or the run is interrupted. The interrupt is tested before
// each try, so Ctrl+C ends the wait within about one sleep.
bool ImportLock::Take(const std::string& dir, std::string* error) {
  if (!MakeFolders(dir + "/.kamvio", error)) return false;
  const std::string path = dir + "/.kamvio/lock";
  bool said = false;
  while (!Interrupted()) {
    long holder = 0;
    switch (lock_.TryTake(path, &holder, error)) {
      case platform::FolderLock::Try::kTaken: return true;
      case platform::FolderLock::Try::kFailed: return false;
      case platform::FolderLock::Try::kBusy: break;
    }
    if (!said) {
      // A holder of 0 means that no process was named: the text then says "another process", while
      // the JSON event still carries the 0.
      const std::string name = holder > 0 ? platform::ProcessName(holder) : "";
      const std::string who = holder > 0 ? "process " + std::to_string(holder) + (name.empty() ? "" : " (" + name + ")")
                                         : "another process";
      if (JsonOutput()) {
        EmitJson(Json{{"type", "waiting"}, {"for", "output-folder"}, {"folder", dir}, {"holder", holder}});
      } else {
        std::fflush(stdout);
        std::fprintf(stderr, "kamvio: waiting for the import into %s that %s is running (Ctrl+C to give up)\n",
                     dir.c_str(), who.c_str());
      }
      said = true;
    }
    platform::SleepMs(100);
  }
  // Clears what an earlier try may have written, so that giving up does not look like a failure.
  error->clear();
  return false;
}

}  // namespace kamvio::cli
