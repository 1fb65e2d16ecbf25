// SPDX-License-Identifier: MIT
// `kamvio mount DIR`: the camera's card as a folder, through FUSE (libfuse3,
// Linux only; the build leaves this out where libfuse3 is missing).
//
// What the folder shows and how each operation reaches the camera:
// - The card's folders and files, sizes from the camera's size query and
//   capture times as modification times. A folder's listing is kept for
//   kListingRefreshMs and asked again after that; the kernel keeps what it
//   looked up for kKernelCacheSeconds more. A file another process erased
//   or took is therefore gone, or there, within 2 seconds.
// - Reading a file downloads it once, whole, and checks its length against
//   the size the folder showed; reads at any offset are served from memory.
//   Downloaded files stay in a cache of at most --cache MiB (default 256),
//   least recently read dropped first; a file that is open keeps its bytes
//   even when the cache drops them. A failed download fails the read with
//   EIO and hands out no byte of the file.
// - A file written into a folder is kept in memory and uploaded, whole, when
//   it is closed; a failed upload fails close() (EIO, ENOSPC when the card
//   is full, EFBIG when the camera takes no file that large) and leaves
//   nothing on the camera. An empty file cannot be stored (EIO).
// - rm erases. What the camera cannot do fails: rename, mkdir, rmdir,
//   chmod, chown, setting times, hard and symbolic links, special files and
//   truncating a file nobody is writing give EPERM; writing under
//   .thumbnails gives EACCES; a name the camera cannot carry (longer than
//   15 characters, not printable ASCII) gives ENAMETOOLONG or EINVAL.
// - DIR/.thumbnails/FOLDER/NAME.png: the thumbnail of FOLDER/NAME as a PNG
//   image, made when first looked at and kept in a cache of its own (at most
//   32 MiB); a file that is not a picture has none (ENOENT).
// - df: the inode columns count pictures (used: taken, free: the pictures
//   that still fit, as the camera says); the block columns estimate bytes
//   from the average size of the files seen so far.
// - The camera lock is taken per camera request only, never between
//   operations, so other processes use the camera while it is mounted.
//
// - A folder the listings could not show whole (the library lists at most
//   4,437 files of a card and 255 entries of a folder) hands out what it
//   has, then fails the read with EIO, so copying tools report the gap;
//   DIR/NOT-ALL-FILES-SHOWN.txt is there while anything is missing.
// - A camera that stops answering: reads are bound to kMountReadBoundMs,
//   then listings, sizes and cached files are served as they were, the
//   rest fails with EIO at once, and every kReconnectMs one status query
//   (on a session opened anew when the old one hung up) looks for it.
//
// Errors that the caller sees as an errno are also written, with the
// camera's reason, to --debug-log and standard error (in the foreground)
// or syslog (in the background).
#ifndef KAMVIO_CLI_MOUNT_FS_H
#define KAMVIO_CLI_MOUNT_FS_H

#include <cstddef>
#include <string>

#include "cli/camera/camera.h"

namespace kamvio::cli {

constexpr int kListingRefreshMs = 1000;
// Each read of a camera that went silent fails after this (unless --timeout
// says otherwise), so a request that meets it is answered within a few
// seconds; after that, nothing waits for the camera until the next check.
constexpr int kMountReadBoundMs = 2000;
constexpr int kReconnectMs = 3000;
// At the root while not all of the card can be shown (or the camera does
// not answer): what is missing and why. Longer than any camera name.
constexpr const char kIncompleteMarker[] = "NOT-ALL-FILES-SHOWN.txt";
constexpr int kKernelCacheSeconds = 1;
constexpr size_t kDefaultMountCacheMiB = 256;
constexpr size_t kThumbnailCacheBytes = 32u << 20;

struct MountOptions {
  std::string dir;
  bool background = false;
  size_t cacheMiB = kDefaultMountCacheMiB;
};

// What is wrong with DIR as a mount point ("" when nothing).
std::string MountPointProblem(const std::string& dir);

// Mounts the card on opt.dir and serves it until it is unmounted (Ctrl+C,
// SIGTERM, SIGHUP or `fusermount3 -u DIR`); with opt.background, starts a
// copy of this command in the background and returns once it has mounted.
// The exit code.
int RunMount(const Camera& camera, const MountOptions& opt);

}  // namespace kamvio::cli

#endif
