// SPDX-License-Identifier: MIT
// --filename patterns (see filename_pattern.h).
#include "cli/import/filename_pattern.h"

#include <cstdio>

namespace kamvio::cli {
namespace {

// Turns a --filename pattern into the local folder and file names for one camera file.
// FilenamePatternProblem judges the raw pattern without any camera file: CheckFilenamePattern
// walks its %-sequences first, then each part between slashes is tested. ExpandFilenamePattern
// puts one file's values in and splits the result at '/'. No state is kept between calls.
std::string Two(int v) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", v);
  return text;
}

}  // namespace

bool CheckFilenamePattern(const std::string& pattern, bool* needsTime, std::string* error) {
  *needsTime = false;
  if (pattern.empty()) {
    *error = "--filename needs a pattern";
    return false;
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    // A '%' at the very end reads as '\0' and so falls to the default case as an unknown sequence.
    char c = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    switch (c) {
      case 'Y': case 'm': case 'd': case 'H': case 'M': case 'S':
        *needsTime = true;
        break;
      case 'f': case 'C': case 'F': case 'n': case '%':
        break;
      default:
        *error = "--filename: unknown sequence '%" + std::string(c == '\0' ? "" : std::string(1, c)) +
                 "' (known: %Y %m %d %H %M %S %f %C %F %n %%)";
        return false;
    }
    // Steps over the sequence letter, so "%%Y" is a literal '%' and a plain 'Y' and does not ask
    // for a capture time.
    ++i;
  }
  return true;
}

// Expects a pattern that passed CheckFilenamePattern: an unknown "%x" is not refused here but
// comes out as "x". The components are not tested for names like ".."; PlanOne hands them to
// JoinUnder for that.
bool ExpandFilenamePattern(const std::string& pattern, const CameraFile& file, const CaptureTime& time,
                           unsigned counter, std::vector<std::string>* components, std::string* error) {
  const size_t dot = file.name.rfind('.');
  // Only the last dot splits: "A.B.JPG" gives "A.B" and "JPG". A name whose only dot comes first
  // is all stem, with no extension.
  const std::string stem = dot == std::string::npos || dot == 0 ? file.name : file.name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : file.name.substr(dot + 1);
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    char c = pattern[++i];
    if ((c == 'Y' || c == 'm' || c == 'd' || c == 'H' || c == 'M' || c == 'S') && !time.known) {
      *error = DisplayPath(file) + ": the camera keeps no date for it, which the --filename pattern needs";
      return false;
    }
    switch (c) {
      case 'Y': out += std::to_string(time.year); break;
      case 'm': out += Two(time.month); break;
      case 'd': out += Two(time.day); break;
      case 'H': out += Two(time.hour); break;
      case 'M': out += Two(time.minute); break;
      case 'S': out += Two(time.second); break;
      case 'f': out += stem; break;
      case 'C':
        // "%f.%C" of a name without extension gives "NAME", not "NAME.".
        if (ext.empty() && !out.empty() && out.back() == '.') out.pop_back();
        out += ext;
        break;
      case 'F': {
        std::string folder = file.folder;
        // Backslashes become '/' so that the split below makes a folder of each level.
        for (char& ch : folder) {
          if (ch == '\\') ch = '/';
        }
        out += folder;
        break;
      }
      case 'n': {
        char text[16];
        // Four digits is a minimum: 7 gives "0007", 12345 stays "12345".
        std::snprintf(text, sizeof text, "%04u", counter);
        out += text;
        break;
      }
      default: out += c; break;  // "%%"
    }
  }
  components->clear();
  size_t start = 0;
  // For "DCIM/IMG.JPG" (12 characters) the pieces are 0 to 4 and 5 to 12; start then becomes 13
  // and ends the loop.
  while (start <= out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    // Empty components ("%F/x" for a file at the card root) are dropped.
    if (end > start) components->push_back(out.substr(start, end - start));
    start = end + 1;
  }
  // Reached by "%C" alone, for instance, when the name has no extension.
  if (components->empty()) {
    *error = DisplayPath(file) + ": the --filename pattern gives an empty name";
    return false;
  }
  return true;
}

std::string FilenamePatternProblem(const std::string& pattern) {
  if (pattern.empty()) return "--filename is empty: leave it out for the default names";
  bool needsTime = false;
  std::string error;
  if (!CheckFilenamePattern(pattern, &needsTime, &error)) return error;
  if (pattern[0] == '/') {
    return "--filename '" + pattern + "' starts with '/': the pattern names files under the output folder; "
           "give the folder with -o";
  }
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string::npos) end = pattern.size();
    const std::string part = pattern.substr(start, end - start);
    // Must come before the leading-dot test, which would also catch these two but give the wrong
    // reason.
    if (part == ".." || part == ".") return "--filename '" + pattern + "': '" + part + "' would leave the output folder";
    if (!part.empty() && part[0] == '.') {
      return "--filename '" + pattern + "': a name starting with '.' would be hidden (and '.kamvio' is the import's own)";
    }
    start = end + 1;
  }
  // The last part names the file: it must be there, and keep an extension.
  const std::string last = pattern.substr(pattern.rfind('/') + 1);
  // Without a '/', rfind's npos plus one wraps to 0, so the whole pattern is the last part.
  if (last.empty()) {
    return "--filename '" + pattern + "' ends in '/': the part after the last '/' names the file (e.g. '" +
           pattern + "%f.%C')";
  }
  if (last.find('.') == std::string::npos && last.find("%C") == std::string::npos) {
    return "--filename '" + pattern + "' gives the files no extension: end it in .%C (e.g. '" + pattern +
           ".%C') to keep the camera's";
  }
  return "";
}

}  // namespace kamvio::cli
