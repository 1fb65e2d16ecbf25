// The CLI's readings of the C++ interface (see camera.h).
#include "cli/camera.h"

#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "cli/interrupt.h"

namespace kamvio::cli {
namespace {

// Changes ASCII letters only, whatever the locale. The result serves as a comparison key, so paths
// that differ only in case count as the same entry.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A path without a slash has the parent "", which also stands for the root of the card.
std::string ParentOf(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

// What a walk of the folders knows: the files found (upper-cased paths) and
// the folders that hold them, so only entries it does not know cost a query.
struct Known {
  std::set<std::string> files;
  std::set<std::string> folders;
  void AddFile(const std::string& path) {
    files.insert(Upper(path));
    // Climbs until the parent is empty: DCIM/100KAMVI/X.JPG adds DCIM/100KAMVI and then DCIM, but
    // not the root.
    for (std::string up = ParentOf(path); !up.empty(); up = ParentOf(up)) folders.insert(Upper(up));
  }
};

enum class Kind { kFile, kFolder };

// A listed entry that the file listing did not name: a file when the camera
// gives its size, else a folder.
Kind KindOf(const Camera& camera, const std::string& path, const Known& known) {
  if (known.files.count(Upper(path)) != 0) return Kind::kFile;
  if (known.folders.count(Upper(path)) != 0) return Kind::kFolder;
  try {
    // The size itself is dropped; that the call succeeds is what marks the entry as a file.
    camera.session.Size(path);
    return Kind::kFile;
  } catch (const qxkamvio::CameraError& e) {
    // Code 0 means the camera gave no code at all. Taking that for a folder would turn a silent
    // camera into a wrong listing, so the command ends here.
    if (e.Code() == 0) throw CommandFailure(NoAnswer("the camera did not answer a query about " + path, camera.where));
    return Kind::kFolder;
  } catch (const std::invalid_argument&) {
    return Kind::kFolder;  // a name the wire cannot carry back: not listed
  }
}

// Goes depth first and adds each new file to card. An interrupt or a refused folder ends that
// branch quietly, so the card may still be short afterwards.
void Walk(const Camera& camera, const std::string& folder, int depth, Known* known, CardListing* card) {
  // Paths of at most 31 characters cannot nest deeper than this.
  if (depth > 16 || Interrupted()) return;
  qxkamvio::Listing listing;
  try {
    listing = camera.session.FolderListing(folder);
  } catch (const qxkamvio::CameraError& e) {
    if (e.Code() == 0) throw CommandFailure(NoAnswer("the camera did not answer the listing of a folder", camera.where));
    return;
  } catch (const std::invalid_argument&) {
    return;
  }
  for (const std::string& entry : listing.paths) {
    // Stops asking once the camera's count is reached. With a total of 0, Missing() is 0 from the
    // start, so without the first test the walk that checks an empty listing would end before its
    // first entry.
    if (card->total > 0 && card->Missing() == 0) return;
    // These files are already in the card and would otherwise be added twice.
    if (known->files.count(Upper(entry)) != 0) continue;
    if (KindOf(camera, entry, *known) == Kind::kFile) {
      known->AddFile(entry);
      card->files.push_back(FromListed(entry));
    } else {
      Walk(camera, entry, depth + 1, known, card);
    }
  }
}

}  // namespace

// Works on a copy, because SplitListed is handed the backslash form: DCIM/100KAMVI/X.JPG goes in
// as DCIM\100KAMVI\X.JPG.
CameraFile FromListed(const std::string& path) {
  std::string listed = path;
  for (char& c : listed) {
    if (c == '/') c = '\\';
  }
  return SplitListed(listed);
}

Failure FromCameraError(const qxkamvio::CameraError& error, const std::string& subject, const std::string& name,
                        const std::string& what) {
  // A code from the camera takes precedence, and name and what are then unused.
  if (error.Code() != 0) return CameraFailure(subject, error.Code());
  Failure f;
  f.name = name;
  f.message = subject.empty() ? what : subject + ": " + what;
  return f;
}

Failure NoSuchFile(const CameraFile& file) {
  // The camera's own code for a missing file, so this reads as the camera
  // would have said it, whichever command asked.
  return CameraFailure(DisplayPath(file), 0x2009);
}

Failure NoAnswer(const std::string& what, const std::string& where) {
  Failure f;
  f.exit = kUnreachable;
  f.name = "no-answer";
  f.message = what + " (" + where + "); nothing was listed, which does not mean the card is empty";
  f.fix = "check that the camera is on and connected; --timeout SECONDS waits longer";
  return f;
}

bool StoppedAnswering(const Camera& camera, const qxkamvio::CameraError& error) {
  return error.Code() == 0 && !camera.session.Connected();
}

Failure CameraGone(const std::string& where) {
  Failure f;
  f.exit = kUnreachable;
  f.name = "camera-gone";
  f.message = "the camera stopped answering (" + where + "); the batch stopped, and what finished is kept";
  f.fix = "check that the camera is on and connected, then run the same command again: it continues where "
          "this one stopped";
  return f;
}

std::string CaptureTime::Iso() const {
  if (!known) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

// Does not look at known, so callers must test it first. struct tm counts years from 1900 and
// months from 0, so December 2026 is stored as 126 and 11.
long long CaptureTime::Epoch() const {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applied on that date; 0 would
  // shift summer times by an hour where it is observed.
  t.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&t));
}

// known takes part, so an unknown time never equals a known one, while two default values are
// equal.
bool CaptureTime::operator==(const CaptureTime& o) const {
  return known == o.known && year == o.year && month == o.month && day == o.day && hour == o.hour &&
         minute == o.minute && second == o.second;
}

// A failed query and an impossible date both come back with known false, so callers test that flag
// instead of catching exceptions.
CaptureTime FileCaptureTime(const Camera& camera, const CameraFile& file) {
  CaptureTime t;
  qxkamvio::Timestamp s;
  try {
    s = camera.session.Captured(DisplayPath(file));
  } catch (const std::exception&) {
    return t;
  }
  // A date the calendar does not have is no capture time.
  if (s.year < 1970 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour < 0 || s.hour > 23 ||
      s.minute < 0 || s.minute > 59 || s.second < 0 || s.second > 60) {
    return t;
  }
  return CaptureTime{s.year, s.month, s.day, s.hour, s.minute, s.second, true};
}

// Sets *size on success or *failure otherwise, and leaves the other untouched.
bool FileSize(const Camera& camera, const CameraFile& file, uint64_t* size, Failure* failure) {
  const std::string shown = DisplayPath(file);
  try {
    *size = static_cast<uint64_t>(camera.session.Size(shown));
    return true;
  } catch (const qxkamvio::CameraError& e) {
    *failure = FromCameraError(e, shown, "size-unknown", "the camera did not tell its size");
  } catch (const std::invalid_argument& e) {
    *failure = Failure{kFailed, "bad-name", e.what(), "", 0};
  }
  return false;
}

CardListing ListCard(const Camera& camera) {
  qxkamvio::Listing all;
  try {
    all = camera.session.FileListing();
  } catch (const qxkamvio::CameraError&) {
    throw CommandFailure(NoAnswer("the camera did not answer the listing of its files", camera.where));
  }
  CardListing card;
  card.total = all.total;
  Known known;
  for (const std::string& path : all.paths) {
    // Seeding the known files and their folders lets the walk spend size queries on the remaining
    // entries only.
    known.AddFile(path);
    card.files.push_back(FromListed(path));
  }
  // A total of 0 can mean an empty card or an unanswered listing. Missing() is 0 in both cases, so
  // this flag is what starts the walk that tells them apart.
  const bool saidEmpty = all.total == 0;
  if (saidEmpty || card.Missing() > 0) Walk(camera, "", 0, &known, &card);
  // No files, yet the folders hold some: the listing went unanswered.
  if (saidEmpty && !card.files.empty()) {
    throw CommandFailure(NoAnswer("the camera did not answer the listing of its files", camera.where));
  }
  // The card can still be short here, for instance after an interrupt; Missing() tells by how many
  // files.
  return card;
}

// With a total of 300 and 255 entries listed this gives 45; it stays at 0 when more was gathered
// than the camera counted.
int FolderContents::Missing() const {
  const int listed = static_cast<int>(files.size() + folders.size());
  return total > listed ? total - listed : 0;
}

FolderContents ListFolderContents(const Camera& camera, const std::string& folder, const CardListing& card) {
  const std::string shown = folder.empty() ? "/" : folder;
  qxkamvio::Listing listing;
  try {
    listing = camera.session.FolderListing(folder);
  } catch (const qxkamvio::CameraError& e) {
    if (e.Code() == 0) {
      throw CommandFailure(NoAnswer("the camera did not answer the listing of " + shown, camera.where));
    }
    // A refusal is an error here, whereas Walk skips the folder, because this folder was asked for
    // by name.
    throw CommandFailure(CameraFailure(shown, e.Code()));
  }
  Known known;
  for (const CameraFile& f : card.files) known.AddFile(DisplayPath(f));
  FolderContents contents;
  contents.total = listing.total;
  std::set<std::string> seen;
  for (const std::string& entry : listing.paths) {
    // Recorded for files and folders alike, so the pass over the card below cannot repeat an
    // entry.
    seen.insert(Upper(entry));
    if (KindOf(camera, entry, known) == Kind::kFile) {
      contents.files.push_back(FromListed(entry));
    } else {
      contents.folders.push_back(entry);
    }
  }
  // What the folder's listing could not hold, the card's listing may.
  for (const CameraFile& f : card.files) {
    const std::string path = DisplayPath(f);
    // The parent test comes first, so just the folder's direct files reach the insert, whose
    // second is false for a path already listed. Subfolders cut from the listing are not recovered
    // this way and stay in Missing().
    if (Upper(ParentOf(path)) == Upper(folder) && seen.insert(Upper(path)).second) contents.files.push_back(f);
  }
  return contents;
}

Failure ListingGap(int missing, int total, const std::string& what) {
  Failure f;
  f.exit = kFailed;
  f.name = "listing-incomplete";
  f.message = std::to_string(missing) + " of " + std::to_string(total) + " " + what +
              " could not be listed (the library lists at most 4,437 files of a card and 255 entries of a "
              "folder)";
  f.fix = "to reach them: import what is listed (kamvio get --all -o DIR), erase what was imported "
          "(kamvio rm --imported DIR), then import again";
  // The listed figure is derived, not passed in: 563 missing of 5000 gives 4437.
  f.details = Json{{"total", total}, {"listed", total - missing}, {"missing", missing}};
  return f;
}

}  // namespace kamvio::cli
