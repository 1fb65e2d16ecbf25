// Usage checks (see usage.h).
#include "cli/usage.h"

#include <algorithm>
#include <vector>

#include "cli/camera_path.h"
#include "cli/filename_pattern.h"

namespace kamvio::cli {
namespace {

// Edits (insert, delete, change, swap of neighbours) from a to b.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the edits that turn the first i characters of a into the first j of b. The extra
  // row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Reaching an empty prefix takes i deletes, and starting from one takes j inserts. This also
  // covers empty words: the distance is then the other word's length.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The three candidates are a delete, an insert, and a change that is free when the
      // characters agree. "lsit" to "ls" comes to 2, two deletes.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one, as people type it.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        // "gte" to "get" costs 1 this way, d[1][1] plus one, where two changes would cost 2.
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string ClosestName(const std::string& typed, const std::vector<std::string>& names) {
  std::string best;
  size_t bestDistance = 3;  // more than two edits away is no suggestion
  for (const std::string& name : names) {
    // "capt" is three inserts away from "capture", which alone would miss the bound of 3; the
    // prefix rule below brings it to 1.
    size_t d = EditDistance(typed, name);
    // A prefix ("capt") is as good as one edit.
    if (name.compare(0, typed.size(), typed) == 0 && !typed.empty()) d = std::min<size_t>(d, 1);
    // The strict comparison keeps the earlier name on a tie, so the order of names decides.
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

// The first word that is no option settles the answer, known or not; later words are the command's
// own arguments and are not looked at.
std::string UnknownCommand(const CLI::App& app, int argc, char** argv) {
  std::vector<std::string> names;
  // The filter that accepts everything makes CLI11 return the defined subcommands; without a
  // filter it would return only those already parsed.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") return "";
    if (!arg.empty() && arg[0] == '-') {
      // Global options that take a value in the next word.
      if (arg == "--device" || arg == "--virtual" || arg == "--timeout" || arg == "--debug-log") ++i;
      // A value written as "--device=X" is one word, matches none of the names above and so skips
      // nothing extra. If the value is missing, i passes argc and the loop ends.
      continue;
    }
    if (std::find(names.begin(), names.end(), arg) != names.end()) return "";
    std::string close = ClosestName(arg, names);
    return "unknown command '" + arg + "'" + (close.empty() ? "" : " (did you mean '" + close + "'?)");
  }
  return "";
}

// Returns the first problem found. The parsed file and folder are thrown away, as only the verdict
// and its text matter here; a command with no branch gives "".
std::string UsageProblem(const Options& opt, const std::string& command) {
  std::string error;
  CameraFile file;
  std::string folder;
  if (command == "info" || command == "thumb" || (command == "rm" && opt.importedDir.empty())) {
    if (command == "rm" && opt.file.empty()) return "rm needs a camera file or --imported DIR";
    if (!ParseCameraFile(opt.file, &file, &error)) return error;
  } else if (command == "ls") {
    if (opt.folderGiven && !ParseCameraFolder(opt.lsFolder, &folder, &error)) return error;
  } else if (command == "get") {
    // The two sides are equal in just the wrong cases: --all together with files (true, true), and
    // neither of them (false, false).
    if (opt.all == !opt.files.empty()) return "get needs camera files or --all (not both)";
    if (opt.newOnly && !opt.all) return "--new goes with --all";
    for (const std::string& text : opt.files) {
      if (!ParseCameraFile(text, &file, &error)) return error;
    }
    bool needsTime = false;
    if (!opt.filename.empty() && !CheckFilenamePattern(opt.filename, &needsTime, &error)) return error;
  } else if (command == "put") {
    if (!ParseCameraFolder(opt.folder, &folder, &error)) return error;
  } else if (command == "prop get" || command == "prop set") {
    if (opt.propName.size() != 4) return "property names have four printable characters";
    // The range is printable ASCII without the space. Where char is signed, bytes from 0x80 up are
    // negative and fail the lower bound; where it is unsigned, they fail the upper one.
    for (char c : opt.propName) {
      if (c < 0x21 || c > 0x7E) return "property names have four printable characters";
    }
    if (command == "prop set" && opt.text && opt.propValue.size() > 32) return "a text value has at most 32 bytes";
  }
  return "";
}

}  // namespace kamvio::cli
