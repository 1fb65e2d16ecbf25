// The CLI's view of the camera: small C++ helpers over the public C exports
// (the only interface the tool uses). They own the writable copies that the
// exports rewrite in place, size the buffers, and turn results into text.
#ifndef KAMVIO_CLI_LIBRARY_H
#define KAMVIO_CLI_LIBRARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/camera_path.h"
#include "cli/output.h"

namespace kamvio::cli {

// A writable, NUL-terminated copy of a string, at least `room` bytes long,
// for the exports that rewrite their path arguments.
std::vector<char> Writable(const std::string& text, size_t room = 64);

// The camera result code that arrived since `before` (the value of
// KamvioGetLastError() taken earlier), or 0. The library keeps only the last
// nonzero code, so a repeat of the same code cannot be seen: callers that
// need to tell "no such file" check the listing first.
int CameraCodeSince(int before);
// A failure about `subject`: named by the camera's code when one arrived
// since `before`, else `name` and `what`.
Failure FailureSince(int before, const std::string& subject, const std::string& name, const std::string& what);
// The one wording of a file that is not on the camera, for every command.
Failure NoSuchFile(const CameraFile& file);

// The date and time the camera keeps for a file (its capture time).
struct CaptureTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool known = false;
  std::string Iso() const;  // "2026-12-16T06:45:40", "" when unknown
  // Seconds since the epoch, reading the camera's clock as local time.
  long long Epoch() const;
  bool operator==(const CaptureTime& o) const;
};
CaptureTime FileCaptureTime(const CameraFile& file);

// Every file on the camera, as the library lists them ("DCIM\100KAMVI\X.JPG").
std::vector<std::string> ListAllFiles(int* cameraCount);
// The entries of one folder ("DCIM\100KAMVI\X.JPG"); false when the camera
// did not answer the query.
bool ListFolder(const std::string& folder, std::vector<std::string>* entries, Failure* failure);
// Whether the all-files listing holds this file (names compared as the
// camera does, ignoring ASCII case).
bool CameraHasFile(const std::vector<std::string>& listing, const CameraFile& file);

// The file's length as the camera reports it.
bool FileSize(const CameraFile& file, int* size);

// Downloads a whole file. The size is asked first so that one transfer
// normally does; should the camera report a larger total, the transfer is
// repeated with a buffer of that size (the library keeps nothing of a file
// that does not fit, but reports its total).
bool DownloadFile(const CameraFile& file, std::vector<uint8_t>* data, Failure* failure);

// Downloads a thumbnail as blue-green-red pixels.
bool DownloadThumbnail(const CameraFile& file, std::vector<uint8_t>* pixels, int* width, int* height,
                       Failure* failure);

}  // namespace kamvio::cli

#endif
