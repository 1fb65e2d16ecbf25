// SPDX-License-Identifier: MIT
// Camera paths as users type them and as the library lists them, and the one
// place where a name that came from the camera becomes a local path.
//
// The camera is an outside peer: a listing may carry any bytes in a folder or
// file name. Nothing it sends reaches the local file system except through
// JoinUnder(), which accepts plain names only, so a download can never land
// outside the folder the user chose.
#ifndef KAMVIO_CLI_CAMERA_PATH_H
#define KAMVIO_CLI_CAMERA_PATH_H

#include <cstddef>
#include <string>
#include <vector>

namespace kamvio::cli {

// Room in the wire fields, less their NUL.
constexpr size_t kMaxFolderLength = 31;
constexpr size_t kMaxNameLength = 15;

struct CameraFile {
  std::string folder;  // components joined by '\', no separator at either end; "" = card root
  std::string name;
};

// A file as typed: "DCIM\100KAMVI\IMG_0001.JPG" or "DCIM/100KAMVI/IMG_0001.JPG",
// optionally with one leading separator. False with *error on a malformed
// path or one that does not fit the camera's fields.
bool ParseCameraFile(const std::string& text, CameraFile* file, std::string* error);
// A folder as typed ("DCIM/100KAMVI", "/" or "" for the card root), in the
// library's form (backslashes, no separator at either end).
bool ParseCameraFolder(const std::string& text, std::string* folder, std::string* error);
// A name that may be stored on the camera: 1 to 15 printable characters, no
// separator, not "." or "..".
bool IsValidCameraName(const std::string& name, std::string* error);

// A listing string ("DCIM\100KAMVI\IMG_0001.JPG") split at its last backslash.
CameraFile SplitListed(const std::string& listed);
// The camera path for people and scripts: forward slashes, control bytes
// shown as '?'.
std::string DisplayPath(const CameraFile& file);
std::string DisplayPath(const std::string& libraryPath);
// The folder's components ("" gives none).
std::vector<std::string> FolderComponents(const std::string& folder);
// ASCII case-insensitive equality, as the camera compares names.
bool SameCameraPath(const std::string& a, const std::string& b);

// True when a name from the camera can be used as one local path component:
// not empty, not "." or "..", no leading dot (hidden files, and our own
// temporaries), no '/' or '\', no control bytes, at most 255 bytes.
bool IsSafeLocalName(const std::string& component, std::string* why);
// dir joined with each component; false with *error when any component is
// not a safe local name. The result never leaves dir.
bool JoinUnder(const std::string& dir, const std::vector<std::string>& components, std::string* out,
               std::string* error);

}  // namespace kamvio::cli

#endif
