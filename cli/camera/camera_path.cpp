// SPDX-License-Identifier: MIT
// Camera path parsing and the safe local join (see camera_path.h).
#include "cli/camera/camera_path.h"

namespace kamvio::cli {
namespace {

// Accepts space (0x20) to '~' (0x7E). DEL and every byte from 0x80 up fail, so a typed name with
// accented letters in UTF-8 is refused.
bool Printable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Folds a to z only and ignores the locale; any other byte passes unchanged.
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits on both separators; false when a component is empty, "." or "..",
// or a byte is not printable ASCII (the camera stores nothing else).
bool SplitTyped(const std::string& text, std::vector<std::string>* parts, std::string* error) {
  std::string s = text;
  for (char& c : s) {
    if (!Printable(static_cast<unsigned char>(c))) {
      *error = "camera paths hold printable ASCII only";
      return false;
    }
    if (c == '/') c = '\\';
  }
  // One separator goes at each end: "/DCIM/" becomes "DCIM", while "//DCIM" keeps a backslash and
  // fails below on its empty first component.
  if (!s.empty() && s.front() == '\\') s.erase(0, 1);
  if (!s.empty() && s.back() == '\\') s.pop_back();
  parts->clear();
  // No components still counts as success, because "" and "/" mean the card root; a caller that
  // needs a name must test for it.
  if (s.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = s.find('\\', start);
    std::string part = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") {
      *error = "'" + text + "' has an empty, '.' or '..' component";
      return false;
    }
    parts->push_back(part);
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// Joins the first `count` parts only, so a caller can leave off the file name; a count of 0 gives
// "", the card root.
std::string Join(const std::vector<std::string>& parts, size_t count, char sep) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool ParseCameraFile(const std::string& text, CameraFile* file, std::string* error) {
  std::vector<std::string> parts;
  if (!SplitTyped(text, &parts, error)) return false;
  // The test looks at the typed text because SplitTyped has already dropped a trailing separator:
  // "DCIM/100KAMVI/" would otherwise pass as a file 100KAMVI in DCIM. Testing parts first keeps
  // back() off an empty string.
  if (parts.empty() || text.back() == '/' || text.back() == '\\') {
    *error = "'" + text + "' names no file";
    return false;
  }
  CameraFile f;
  f.name = parts.back();
  f.folder = Join(parts, parts.size() - 1, '\\');
  if (f.name.size() > kMaxNameLength) {
    *error = "file name '" + f.name + "' is longer than " + std::to_string(kMaxNameLength) + " characters";
    return false;
  }
  // Separators count towards the limit: "DCIM\100KAMVI" takes 13 of the 31 characters.
  if (f.folder.size() > kMaxFolderLength) {
    *error = "folder '" + DisplayPath(f.folder) + "' is longer than " + std::to_string(kMaxFolderLength) +
             " characters";
    return false;
  }
  *file = f;
  return true;
}

bool ParseCameraFolder(const std::string& text, std::string* folder, std::string* error) {
  std::vector<std::string> parts;
  if (!SplitTyped(text, &parts, error)) return false;
  std::string f = Join(parts, parts.size(), '\\');
  if (f.size() > kMaxFolderLength) {
    *error = "folder '" + text + "' is longer than " + std::to_string(kMaxFolderLength) + " characters";
    return false;
  }
  *folder = f;
  return true;
}

bool IsValidCameraName(const std::string& name, std::string* error) {
  if (name.empty() || name.size() > kMaxNameLength) {
    *error = "camera file names have 1 to " + std::to_string(kMaxNameLength) + " characters: '" + name + "'";
    return false;
  }
  if (name == "." || name == "..") {
    *error = "'" + name + "' is not a file name";
    return false;
  }
  for (char c : name) {
    if (!Printable(static_cast<unsigned char>(c)) || c == '/' || c == '\\') {
      *error = "camera file names hold printable ASCII without separators: '" + name + "'";
      return false;
    }
  }
  return true;
}

// Checks nothing, since a listing may hold any bytes. A '/' is not a separator here and stays in
// the name, where IsSafeLocalName later refuses it.
CameraFile SplitListed(const std::string& listed) {
  CameraFile f;
  size_t cut = listed.rfind('\\');
  if (cut == std::string::npos) {
    f.name = listed;
  } else {
    f.folder = listed.substr(0, cut);
    f.name = listed.substr(cut + 1);
  }
  return f;
}

std::string DisplayPath(const std::string& libraryPath) {
  std::string out = libraryPath;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // '\' and '/' look alike afterwards and control bytes are lost, so the result is for showing,
    // not for turning back into a camera path.
    if (c == '\\') c = '/';
    // A name from the camera must not drive the user's terminal.
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

std::string DisplayPath(const CameraFile& file) {
  return DisplayPath(file.folder.empty() ? file.name : file.folder + "\\" + file.name);
}

std::vector<std::string> FolderComponents(const std::string& folder) {
  std::vector<std::string> parts;
  // Without this return the loop would yield one empty component for the card root, and JoinUnder
  // would refuse it.
  if (folder.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t end = folder.find('\\', start);
    parts.push_back(folder.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool SameCameraPath(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

bool IsSafeLocalName(const std::string& component, std::string* why) {
  if (component.empty()) {
    *why = "empty name";
    return false;
  }
  if (component.size() > 255) {
    *why = "name too long";
    return false;
  }
  // This also catches "." and "..", which is why they have no test of their own.
  if (component.front() == '.') {
    *why = "name starts with '.'";
    return false;
  }
  for (char c : component) {
    // Where plain char is signed, a byte such as 0xE9 is negative and would pass for a control
    // character below; as unsigned it is allowed.
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') {
      *why = "name holds a path separator";
      return false;
    }
    if (u < 0x20 || u == 0x7F) {
      *why = "name holds a control character";
      return false;
    }
  }
  return true;
}

bool JoinUnder(const std::string& dir, const std::vector<std::string>& components, std::string* out,
               std::string* error) {
  // The "." also keeps path non-empty, which the back() call below relies on.
  std::string path = dir.empty() ? "." : dir;
  for (const std::string& c : components) {
    std::string why;
    if (!IsSafeLocalName(c, &why)) {
      std::string shown;
      for (char ch : c) {
        unsigned char u = static_cast<unsigned char>(ch);
        shown += (u < 0x20 || u == 0x7F) ? '?' : ch;
      }
      *error = "unsafe name '" + shown + "' from the camera (" + why + ")";
      return false;
    }
    // A dir that ends in '/' gets no second one: "out/" and "DCIM" give "out/DCIM". The path grows
    // in a local, so *out is untouched when a later component is refused.
    if (path.back() != '/') path += '/';
    path += c;
  }
  *out = path;
  return true;
}

}  // namespace kamvio::cli
