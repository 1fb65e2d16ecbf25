// SPDX-License-Identifier: MIT
// The CLI's readings of the C++ interface (see camera.h).
#include "cli/camera/camera.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>

#include "cli/os/interrupt.h"

namespace kamvio::cli {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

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
    camera.session.Size(path);
    return Kind::kFile;
  } catch (const qxkamvio::CameraError& e) {
    if (e.Code() == 0) throw CommandFailure(NoAnswer("the camera did not answer a query about " + path, camera.where));
    return Kind::kFolder;
  } catch (const std::invalid_argument&) {
    return Kind::kFolder;  // a name the wire cannot carry back: not listed
  }
}

// A folder whose listing could not hold all its entries: the camera's
// count, and the subfolders it showed (they are entries, not files).
struct CutFolder {
  std::string path;
  int total = 0;
  int subfolders = 0;
};

void Walk(const Camera& camera, const std::string& folder, int depth, Known* known, CardListing* card,
          std::vector<CutFolder>* cut) {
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
  CutFolder here{folder, listing.total, 0};
  for (const std::string& entry : listing.paths) {
    if (card->total > 0 && card->Missing() == 0) return;
    if (known->files.count(Upper(entry)) != 0) continue;
    if (KindOf(camera, entry, *known) == Kind::kFile) {
      known->AddFile(entry);
      card->files.push_back(FromListed(entry));
    } else {
      ++here.subfolders;
      Walk(camera, entry, depth + 1, known, card, cut);
    }
  }
  if (listing.Missing() > 0) cut->push_back(here);
}

// A camera's file name, xxxxNNNN.EXT: its prefix, number and extension.
bool SplitCameraName(const std::string& name, std::string* prefix, int* number, std::string* ext) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 4; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  *prefix = Upper(name.substr(0, 4));
  *number = std::stoi(name.substr(4, 4));
  *ext = Upper(name.substr(9));
  return *number >= 1 && !ext->empty() && ext->size() <= 3;
}

// Looks for the files of cut folders by the camera naming rule (see
// camera.h); what it finds joins the card.
void SearchByName(const Camera& camera, const std::vector<CutFolder>& cut, Known* known, CardListing* card) {
  int lastOfPrevious = 0;  // numbering runs on across folders
  std::set<std::pair<std::string, std::string>> cardKinds;
  for (const CameraFile& f : card->files) {
    std::string prefix, ext;
    int number = 0;
    if (SplitCameraName(f.name, &prefix, &number, &ext)) cardKinds.insert({prefix, ext});
  }
  for (const CutFolder& folder : cut) {
    if (card->Missing() == 0) return;
    // What the folder shows: its names' prefixes and extensions, numbers.
    std::set<std::pair<std::string, std::string>> kinds;
    std::set<int> seen;
    int files = 0;
    for (const CameraFile& f : card->files) {
      if (Upper(DisplayPath(f.folder)) != Upper(folder.path)) continue;
      ++files;
      std::string prefix, ext;
      int number = 0;
      if (SplitCameraName(f.name, &prefix, &number, &ext)) {
        kinds.insert({prefix, ext});
        seen.insert(number);
      }
    }
    int missing = folder.total - folder.subfolders - files;
    if (kinds.empty()) kinds = cardKinds;  // nothing listed here: the card's names
    if (kinds.empty() || missing <= 0) continue;
    auto found = [&](int number) {
      bool any = false;
      for (const auto& [prefix, ext] : kinds) {
        if (card->searchQueries >= kNameSearchQueries || Interrupted()) {
          card->searchCut = true;
          return false;
        }
        char name[16];
        std::snprintf(name, sizeof name, "%s%04d.%s", prefix.c_str(), number, ext.c_str());
        const std::string path = folder.path + "/" + name;
        if (known->files.count(Upper(path)) != 0) continue;
        ++card->searchQueries;
        try {
          camera.session.Captured(path);
        } catch (const qxkamvio::CameraError& e) {
          if (e.Code() == 0) throw CommandFailure(NoAnswer("the camera did not answer a query about " + path, camera.where));
          continue;  // no such file
        } catch (const std::invalid_argument&) {
          continue;
        }
        known->AddFile(path);
        card->files.push_back(FromListed(path));
        card->byName.push_back(FromListed(path));
        ++card->foundByName;
        --missing;
        any = true;
      }
      return any;
    };
    const int low = seen.empty() ? lastOfPrevious + 1 : *seen.begin();
    const int high = seen.empty() ? lastOfPrevious : *seen.rbegin();
    int last = high;
    // The gaps first, then on past the highest number, then below the lowest.
    for (int n = low; n <= high && missing > 0 && !card->searchCut; ++n) {
      if (seen.count(n) == 0) found(n);
    }
    for (int n = high + 1, misses = 0; n <= 9999 && missing > 0 && misses < kNameSearchMissRun && !card->searchCut;
         ++n) {
      if (found(n)) {
        misses = 0;
        last = n;
      } else {
        ++misses;
      }
    }
    for (int n = low - 1, misses = 0; n >= 1 && missing > 0 && misses < kNameSearchMissRun && !card->searchCut;
         --n) {
      misses = found(n) ? 0 : misses + 1;
    }
    lastOfPrevious = last;
    if (card->searchCut) return;
  }
}

}  // namespace

CameraFile FromListed(const std::string& path) {
  std::string listed = path;
  for (char& c : listed) {
    if (c == '/') c = '\\';
  }
  return SplitListed(listed);
}

Failure FromCameraError(const qxkamvio::CameraError& error, const std::string& subject, const std::string& name,
                        const std::string& what) {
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

long long CaptureTime::Epoch() const {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&t));
}

bool CaptureTime::operator==(const CaptureTime& o) const {
  return known == o.known && year == o.year && month == o.month && day == o.day && hour == o.hour &&
         minute == o.minute && second == o.second;
}

CaptureTime FileCaptureTime(const Camera& camera, const CameraFile& file) {
  CaptureTime t;
  qxkamvio::Timestamp s;
  try {
    s = camera.session.Captured(DisplayPath(file));
  } catch (const std::exception&) {
    return t;
  }
  return FromTimestamp(s);
}

CaptureTime FromTimestamp(const qxkamvio::Timestamp& s) {
  CaptureTime t;
  // A date the calendar does not have is no capture time.
  if (s.year < 1970 || s.month < 1 || s.month > 12 || s.day < 1 || s.day > 31 || s.hour < 0 || s.hour > 23 ||
      s.minute < 0 || s.minute > 59 || s.second < 0 || s.second > 60) {
    return t;
  }
  return CaptureTime{s.year, s.month, s.day, s.hour, s.minute, s.second, true};
}

bool FileSize(const Camera& camera, const CameraFile& file, uint64_t* size, Failure* failure) {
  const std::string shown = DisplayPath(file);
  try {
    *size = static_cast<uint64_t>(camera.session.Size(shown));
    return true;
  } catch (const qxkamvio::CameraError& e) {
    *failure = FromCameraError(e, shown, "size-unknown", "the camera did not tell its size");
    // The camera's sizes are 32-bit, the transfers' signed: a file of 2 GiB
    // or more comes back negative, and no transfer can carry it.
    const qxkamvio::detail::CameraFile split = qxkamvio::detail::SplitFile(shown);
    std::vector<char> folder = qxkamvio::detail::Writable(split.folder);
    std::vector<char> name = qxkamvio::detail::Writable(split.name);
    int raw = 0;
    if (KamvioGetFileSize(folder.data(), name.data(), &raw) != 0 && raw < 0) {
      *failure = Failure{kFailed, "too-big",
                         shown + " not imported: the camera reports a size of 2 GiB or more, which its transfers "
                                 "cannot carry",
                         "copy it from the card with a card reader", 0};
    }
  } catch (const std::invalid_argument& e) {
    *failure = Failure{kFailed, "bad-name", e.what(), "", 0};
  }
  return false;
}

CardListing ListCard(const Camera& camera, bool search) {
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
    known.AddFile(path);
    card.files.push_back(FromListed(path));
  }
  const bool saidEmpty = all.total == 0;
  std::vector<CutFolder> cut;
  if (saidEmpty || card.Missing() > 0) Walk(camera, "", 0, &known, &card, &cut);
  if (search && card.Missing() > 0) SearchByName(camera, cut, &known, &card);
  // No files, yet the folders hold some: the listing went unanswered.
  if (saidEmpty && !card.files.empty()) {
    throw CommandFailure(NoAnswer("the camera did not answer the listing of its files", camera.where));
  }
  return card;
}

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
    throw CommandFailure(CameraFailure(shown, e.Code()));
  }
  Known known;
  for (const CameraFile& f : card.files) known.AddFile(DisplayPath(f));
  FolderContents contents;
  contents.total = listing.total;
  std::set<std::string> seen;
  for (const std::string& entry : listing.paths) {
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
    if (Upper(ParentOf(path)) == Upper(folder) && seen.insert(Upper(path)).second) contents.files.push_back(f);
  }
  return contents;
}

std::string TakePicture(const Camera& camera) {
  // A card at or past the listings' reach is searched by name before the
  // first shot, so the new file is the one that was not there before.
  static bool checked = false;
  static bool full = false;
  static std::set<std::string> before;
  if (!checked) {
    checked = true;
    try {
      full = camera.session.FileListing().total >= 4437;
    } catch (const qxkamvio::CameraError&) {
      // The shot says what is wrong.
    }
    if (full) {
      for (const CameraFile& f : ListCard(camera, true).files) before.insert(Upper(DisplayPath(f)));
    }
  }
  try {
    const std::string made = camera.session.Capture();
    if (full) before.insert(Upper(made));
    return made;
  } catch (const qxkamvio::CameraError& e) {
    if (!full || e.Code() != 0 || !camera.session.Connected()) throw;
    std::string newest;
    long long highest = -1;
    std::set<std::string> now;
    for (const CameraFile& f : ListCard(camera, true).files) {
      const std::string path = DisplayPath(f);
      now.insert(Upper(path));
      if (before.count(Upper(path)) != 0) continue;
      // Several new files (another process shot too): the highest name the
      // rule gives, folder number first, as cameras number upwards.
      std::string prefix, ext;
      int number = 0;
      const bool ruled = SplitCameraName(f.name, &prefix, &number, &ext);
      const std::vector<std::string> parts = FolderComponents(f.folder);
      const std::string last = parts.empty() ? "" : parts.back();
      const bool numbered = last.size() >= 3 && std::isdigit(static_cast<unsigned char>(last[0])) &&
                            std::isdigit(static_cast<unsigned char>(last[1])) &&
                            std::isdigit(static_cast<unsigned char>(last[2]));
      const long long rank = (numbered ? std::stoll(last.substr(0, 3)) : 0) * 10000 + (ruled ? number : 0);
      if (rank > highest) {
        highest = rank;
        newest = path;
      }
    }
    before = std::move(now);
    if (newest.empty()) throw;
    return newest;
  }
}

void ReportNameSearch(const CardListing& card) {
  if (card.foundByName == 0 && card.searchQueries == 0) return;
  std::string text = "found " + std::to_string(card.foundByName) + " files the listings could not reach, by the "
                     "camera's naming rule (" + std::to_string(card.searchQueries) + " queries)";
  if (card.Missing() > 0) text += "; " + std::to_string(card.Missing()) + " still not found";
  if (card.searchCut) text += Interrupted() ? " (interrupted)" : " (the search stopped at its limit)";
  if (JsonOutput()) {
    EmitJson(Json{{"type", "found-by-name"}, {"found", card.foundByName}, {"queries", card.searchQueries},
                  {"not_found", card.Missing()}, {"cut", card.searchCut}});
  } else {
    std::fprintf(stderr, "kamvio: %s\n", text.c_str());
  }
}

Failure ListingGap(int missing, int total, const std::string& what, const CardListing* searched) {
  Failure f;
  f.exit = kFailed;
  f.name = "listing-incomplete";
  f.message = std::to_string(missing) + " of " + std::to_string(total) + " " + what +
              " could not be listed (the library lists at most 4,437 files of a card and 255 entries of a "
              "folder)";
  if (searched != nullptr && searched->searchQueries > 0) {
    f.message += "; a search by the camera's naming rule found " + std::to_string(searched->foundByName) +
                 " of them, and no name of the rule reaches the rest";
    if (searched->searchCut) f.message += " that it tried before it stopped";
  }
  f.fix = "to reach them: import what is listed (kamvio get --all -o DIR), erase what was imported "
          "(kamvio rm --imported DIR), then import again";
  f.details = Json{{"total", total}, {"listed", total - missing}, {"missing", missing}};
  return f;
}

}  // namespace kamvio::cli
