// SPDX-License-Identifier: MIT
// mount: the card as a folder (FUSE). Built only where libfuse3 is; the
// file system itself is in mount_fs.h.
#include <memory>
#include <string>

#include "cli/command_table.h"
#include "cli/mount/mount_fs.h"

namespace kamvio::cli {

// Builds the mount row around one shared MountOptions: the options lambda fills it, usage has
// MountPointProblem judge the folder, and run hands the camera and the options to RunMount.
CommandRow MountCommand() {
  auto opt = std::make_shared<MountOptions>();
  CommandRow row;
  row.name = "mount";
  row.help = "Show the card as the folder DIR until Ctrl+C or fusermount3 -u DIR: files read and written there "
             "are downloaded and uploaded, rm erases, DIR/.thumbnails/FOLDER/NAME.png are the thumbnails";
  row.options = [opt](CLI::App& c) {
    c.add_option("DIR", opt->dir, "Local folder to show the card in (what it holds is hidden while mounted)")->required()->type_name("DIR");
    c.add_flag("--background", opt->background,
               "Mount, then run in the background (fusermount3 -u DIR ends it)");
    // The limit is 0 to 1048576 MiB (1 << 20), which is 1 TiB. Both bounds are cast because
    // CLI::Range deduces a single type from the two, and a plain 0 would be an int beside a
    // size_t.
    c.add_option("--cache", opt->cacheMiB,
                 "MiB of downloaded files kept for reading again (default " +
                     std::to_string(kDefaultMountCacheMiB) + "; 0 keeps a file only while it is open)")
        ->check(CLI::Range(static_cast<size_t>(0), static_cast<size_t>(1) << 20))
        ->type_name("MIB");
  };
  row.readBoundMs = kMountReadBoundMs;
  row.usage = [opt](const CLI::App&) { return MountPointProblem(opt->dir); };
  row.run = [opt](Camera* camera) { return RunMount(*camera, *opt); };
  return row;
}

}  // namespace kamvio::cli
