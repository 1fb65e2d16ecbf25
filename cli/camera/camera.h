// SPDX-License-Identifier: MIT
// The open camera as the commands see it: the C++ interface's session
// (QxKamvio.hpp, the one way the tool reaches the library), where it is,
// and the CLI's readings of the interface's answers: capture times, the
// failures of a call, and the listings compared with the camera's counts.
#ifndef KAMVIO_CLI_CAMERA_H
#define KAMVIO_CLI_CAMERA_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QxKamvio.hpp"
#include "cli/camera/camera_path.h"
#include "cli/output/output.h"

namespace kamvio::cli {

struct Camera {
  qxkamvio::Session& session;
  std::string where;  // for messages: the device path, or "virtual camera on DIR"
  // Closes the session and opens it again on the same device (a camera that
  // hung up is reached again only so); false when it cannot, and then the
  // session must not be used until a later call succeeds.
  std::function<bool()> reopen = nullptr;
};

// A camera path handed back by the interface ("DCIM/100KAMVI/X.JPG").
CameraFile FromListed(const std::string& path);

// A failure of a call about `subject`: named by the camera's code when it
// gave one, else `name` and `what`.
Failure FromCameraError(const qxkamvio::CameraError& error, const std::string& subject, const std::string& name,
                        const std::string& what);
// The one wording of a file that is not on the camera, for every command.
Failure NoSuchFile(const CameraFile& file);
// The one wording of a camera that stopped answering a query: exit 3.
Failure NoAnswer(const std::string& what, const std::string& where);

// Whether a call that failed with `error` means the camera is gone: the
// camera gave no result code (the exchange timed out or the link hung up)
// and it does not answer a status query either. A batch stops on it, since
// every later file would wait out the same silence.
bool StoppedAnswering(const Camera& camera, const qxkamvio::CameraError& error);
// The failure that ends a batch on it: exit 3, what finished is kept.
Failure CameraGone(const std::string& where);

// The date and time the camera keeps for a file (its capture time).
struct CaptureTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool known = false;
  std::string Iso() const;  // "2026-12-16T06:45:40", "" when unknown
  // Seconds since the epoch, reading the camera's clock as local time.
  long long Epoch() const;
  bool operator==(const CaptureTime& o) const;
};
CaptureTime FileCaptureTime(const Camera& camera, const CameraFile& file);
// A timestamp the camera gave, as a capture time (unknown when the calendar
// has no such date).
CaptureTime FromTimestamp(const qxkamvio::Timestamp& s);

// A file's size; false with *failure (its camera code when there was one).
bool FileSize(const Camera& camera, const CameraFile& file, uint64_t* size, Failure* failure);

// Every file on the card as far as the library can list it, and the
// camera's own count. When the all-files listing is cut (the library lists
// at most 4,437 files), each folder's listing (at most 255 entries) adds
// what it holds beyond the cut. An empty listing is checked against the
// folders, so a camera that did not answer never reads as an empty card:
// that throws NoAnswer.
//
// With search, a card that is still cut is searched by the names cameras
// give files (folder NNNxxxxx, file xxxxNNNN.EXT, numbers 0001-9999): in
// each folder whose listing was cut, the prefixes and extensions it shows,
// at the numbers not seen, one date query each, until the folder's count is
// reached, kNameSearchMissRun numbers in a row past the last file seen
// answer "no such file", kNameSearchQueries queries were asked, or Ctrl+C.
struct CardListing {
  std::vector<CameraFile> files;
  int total = 0;  // the camera's count
  std::vector<CameraFile> byName;  // of files: reached by the search, not by a listing
  int foundByName = 0;             // byName.size()
  int searchQueries = 0;   // the search's queries
  bool searchCut = false;  // the search stopped at its budget or at Ctrl+C
  int Missing() const { return total > static_cast<int>(files.size()) ? total - static_cast<int>(files.size()) : 0; }
};
constexpr int kNameSearchMissRun = 100;
constexpr int kNameSearchQueries = 2000;
CardListing ListCard(const Camera& camera, bool search = false);
// Takes a picture and returns the new file's path. The interface finds the
// file by the card's listings before and after; on a card past them the new
// file is in neither, so the card is searched by name and the new file is
// the highest name the rule gives (cameras number new files upwards) among
// the files no listing reached. Throws as the interface does.
std::string TakePicture(const Camera& camera);
// What the search found, on standard error (a "found-by-name" object in
// JSON); nothing when it found nothing and nothing is missing.
void ReportNameSearch(const CardListing& card);

// One folder's entries: its listing, completed from the card listing when
// the folder holds more than the library can list. Throws a failure when
// the camera refuses the folder or does not answer.
struct FolderContents {
  std::vector<CameraFile> files;
  std::vector<std::string> folders;  // display paths without the trailing '/'
  int total = 0;                     // the camera's count of entries
  int Missing() const;
};
FolderContents ListFolderContents(const Camera& camera, const std::string& folder, const CardListing& card);

// The failure that ends a listing or a batch that could not cover what the
// camera holds: how many, why, and how to reach them. `what` is "files on
// the card" or "entries of DCIM/100KAMVI".
Failure ListingGap(int missing, int total, const std::string& what, const CardListing* searched = nullptr);

}  // namespace kamvio::cli

#endif
