// The CLI's view of the camera: small C++ helpers over the public C exports
// (the only interface the tool uses). They own the writable copies that the
// exports rewrite in place, size the buffers, and turn results into text.
#ifndef KAMVIO_CLI_LIBRARY_H
#define KAMVIO_CLI_LIBRARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "cli/camera_path.h"

namespace kamvio::cli {

// A writable, NUL-terminated copy of a string, at least `room` bytes long,
// for the exports that rewrite their path arguments.
std::vector<char> Writable(const std::string& text, size_t room = 64);

// Text for a camera result code that arrived since `before` (the value of
// KamvioGetLastError() taken earlier), e.g. " (camera code 0x8001)", or "".
std::string CameraCodeSince(int before);

// Every file on the camera, as the library lists them ("DCIM\100KAMVI\X.JPG").
std::vector<std::string> ListAllFiles(int* cameraCount);
// The entries of one folder ("DCIM\100KAMVI\X.JPG"); false when the camera
// did not answer the query.
bool ListFolder(const std::string& folder, std::vector<std::string>* entries, std::string* error);
// Whether the all-files listing holds this file (names compared as the
// camera does, ignoring ASCII case).
bool CameraHasFile(const std::vector<std::string>& listing, const CameraFile& file);

// The file's length as the camera reports it.
bool FileSize(const CameraFile& file, int* size);

// Downloads a whole file. The size is asked first so that one transfer
// normally does; should the camera report a larger total, the transfer is
// repeated with a buffer of that size (the library keeps nothing of a file
// that does not fit, but reports its total).
bool DownloadFile(const CameraFile& file, std::vector<uint8_t>* data, std::string* error);

// Downloads a thumbnail as blue-green-red pixels.
bool DownloadThumbnail(const CameraFile& file, std::vector<uint8_t>* pixels, int* width, int* height,
                       std::string* error);

}  // namespace kamvio::cli

#endif
