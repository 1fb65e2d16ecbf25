// SPDX-License-Identifier: MIT
// get --filename PATTERN: where a camera file lands under the output folder.
//   %Y %m %d %H %M %S  the camera's capture time (from the file's tags)
//   %f  the name without its extension     %C  the extension
//   %F  the camera folder (its folders become local folders)
//   %n  a counter (0001, 0002, ... in the order of the batch)   %%  a '%'
// Every '/' in the result makes a folder; each component must be a safe
// local name (camera_path.h), so no pattern or camera name leaves the
// output folder.
#ifndef KAMVIO_CLI_FILENAME_PATTERN_H
#define KAMVIO_CLI_FILENAME_PATTERN_H

#include <string>
#include <vector>

#include "cli/camera/camera_path.h"
#include "cli/camera/camera.h"

namespace kamvio::cli {

// False with *error when the pattern has an unknown %-sequence, is empty,
// or uses the capture time (`*needsTime` tells) without a way to know it.
bool CheckFilenamePattern(const std::string& pattern, bool* needsTime, std::string* error);

// What is wrong with the user's own --filename pattern, before any camera
// name is put into it: CheckFilenamePattern's verdict, and a pattern that
// would leave the output folder or hide its files, an empty one, one whose
// last part names no file or no extension; "" when nothing.
std::string FilenamePatternProblem(const std::string& pattern);

// The local path components for one file. A pattern that uses the capture
// time fails for a file whose time the camera does not know.
bool ExpandFilenamePattern(const std::string& pattern, const CameraFile& file, const CaptureTime& time,
                           unsigned counter, std::vector<std::string>* components, std::string* error);

}  // namespace kamvio::cli

#endif
