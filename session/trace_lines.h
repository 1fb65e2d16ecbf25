// SPDX-License-Identifier: MIT
// The trace lines the library writes, word for word, for the library and the
// tests that check them. They are kept as the system has always written
// them, misspellings included ("Initalized", "Sucessfully", "Hanedle"):
// whoever reads a debug log matches these texts, so none of them is ever
// corrected or reworded.
#ifndef QXKAMVIO_SESSION_TRACE_LINES_H
#define QXKAMVIO_SESSION_TRACE_LINES_H

namespace kamvio::trace_line {

// The shared section (formats for TraceFormat).
inline constexpr char kOpeningSection[] = "Attempting to open a file mapping";
inline constexpr char kSectionFound[] = "Found Shared File QxKamvioHandleToCamera";
inline constexpr char kSectionMissingFormat[] = "could not find the file to map error: %d \n making new file";
inline constexpr char kSectionNotCreatedFormat[] = "ERROR creating file: %d";
inline constexpr char kSectionCreatedFormat[] = "Created file handle: %x";

// KamvioInitialize, KamvioExit, KamvioIsKamvioConnected.
inline constexpr char kAlreadyInitialized[] = "KamvioInitialize::Handle is already Initalized";
inline constexpr char kInitializing[] = "KamvioInitialize::Initalizing The handle";
inline constexpr char kCouldNotOpen[] = "KamvioInitialize::Initalizing ERROR Could not open camera";
inline constexpr char kNoDriver[] = "Unable to get handle to usbscan driver";
inline constexpr char kOpened[] = "KamvioInitialize::Initalizing Camera Opened Sucessfully";
inline constexpr char kExitWithoutHandle[] = "KamvioExit::Attempt to close Handle but the handle is NULL";
inline constexpr char kClosing[] = "KamvioExit::Closing Handle";
inline constexpr char kConnectedWithoutHandle[] = "KamvioIsKamvioConnected--driverHanedle is NULL";
inline constexpr char kConnected[] = "KamvioIsKamvioConnected";

// A read that returned nothing while a reply was awaited.
inline constexpr char kZeroRead[] = "ERROR!  Read zero bytes inside KamvioReadCDPData";

// The first line of each of these calls: its name.
inline constexpr char kGetImageList[] = "KamvioGetImageList";
inline constexpr char kGetFileList[] = "KamvioGetFileList";
inline constexpr char kGetFileInfo[] = "KamvioGetFileInfo";
inline constexpr char kGetImageInfo[] = "KamvioGetImageInfo";
inline constexpr char kGetImage[] = "KamvioGetImage";
inline constexpr char kGetThumbnailInfo[] = "KamvioGetThumbnailInfo";
inline constexpr char kGetFileSize[] = "KamvioGetFileSize";
inline constexpr char kStoreFile[] = "KamvioStoreFile";
inline constexpr char kGetProperty[] = "KamvioGetProperty";
inline constexpr char kSetProperty[] = "KamvioSetProperty";
inline constexpr char kPicturesTaken[] = "KamvioPicturesTaken";

}  // namespace kamvio::trace_line

#endif
