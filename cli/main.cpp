// kamvio: a command-line tool for a USB still camera, built on QxKamvio's
// public C interface alone. Habits follow gphoto2: pick the camera once
// (--device PATH, $KAMVIO_DEVICE, or --virtual DIR), then one command.
//
// Exit codes: 0 success, 1 the operation failed, 2 usage error, 3 camera not
// reachable. Errors go to standard error prefixed "kamvio: "; results go to
// standard output, one item per line, so scripts can read them.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/camera_path.h"
#include "cli/diagnosis.h"
#include "cli/library.h"
#include "cli/local_files.h"
#include "cli/png_writer.h"
#include "cli/progress.h"
#include "cli/usb_devices.h"
#ifdef KAMVIO_CLI_VIRTUAL
#include "cli/virtual_camera.h"
#endif

namespace kamvio::cli {
namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kUnreachable = 3;

// The library's upload length is a signed 32-bit int.
constexpr size_t kMaxUpload = INT_MAX;

int Fail(const std::string& message, int code = kFailed) {
  std::fprintf(stderr, "kamvio: %s\n", message.c_str());
  return code;
}

// A camera result code as the camera's documents write it: 16-bit hex.
std::string CodeText(int code) {
  char text[40];
  std::snprintf(text, sizeof text, " (camera code 0x%04X)", static_cast<unsigned>(code) & 0xFFFFu);
  return text;
}

struct Options {
  std::string device;
  std::string virtualDir;
  bool quiet = false;
  // ls
  std::string lsFolder;
  bool lsLong = false;
  // info, thumb, rm
  std::string file;
  // get
  std::vector<std::string> files;
  bool all = false;
  std::string outDir = ".";
  std::string outFile;
  bool force = false;
  // put
  std::string local;
  std::string folder;
  std::string putName;
  // prop
  std::string propName;
  std::string propValue;
  bool text = false;
};

// ---- commands; each runs with the camera open and returns an exit code ----

int Status(const std::string& where) {
  int count = 0;
  ListAllFiles(&count);
  std::printf("camera: connected (%s)\n", where.c_str());
  std::vector<char> model(4096, '\0');
  if (KamvioGetProperty("scpn", 1, model.data()) != 0 && model[0] != '\0') {
    std::printf("model: %s\n", model.data());
  }
  std::printf("files: %d\n", count);
  unsigned taken = UINT_MAX;
  unsigned left = UINT_MAX;
  KamvioPicturesTaken(&taken, &left);
  if (!(taken == UINT_MAX && left == UINT_MAX)) {
    std::printf("pictures taken: %u\npictures remaining: %u\n", taken, left);
  }
  unsigned mhbs = 0;
  if (KamvioGetProperty("mhbs", 0, &mhbs) != 0) std::printf("mhbs: %u\n", mhbs);
  return kOk;
}

void PrintEntry(const std::string& shown, bool isFolder, bool withSize, const CameraFile& file) {
  if (!withSize) {
    std::printf("%s%s\n", shown.c_str(), isFolder ? "/" : "");
    return;
  }
  int size = 0;
  if (isFolder) {
    std::printf("%12s  %s/\n", "-", shown.c_str());
  } else if (FileSize(file, &size)) {
    std::printf("%12d  %s\n", size, shown.c_str());
  } else {
    std::printf("%12s  %s\n", "?", shown.c_str());
  }
}

int Ls(const Options& opt, bool folderGiven) {
  std::vector<std::string> all = ListAllFiles(nullptr);
  if (!folderGiven) {
    for (const std::string& listed : all) {
      CameraFile f = SplitListed(listed);
      PrintEntry(DisplayPath(listed), false, opt.lsLong, f);
    }
    return kOk;
  }
  std::string folder;
  std::string error;
  if (!ParseCameraFolder(opt.lsFolder, &folder, &error)) return Fail(error, kUsage);
  std::vector<std::string> entries;
  if (!ListFolder(folder, &entries, &error)) return Fail(error);
  // A folder listing does not tell files from subfolders; the all-files
  // listing does (it holds files only).
  for (const std::string& listed : entries) {
    CameraFile f = SplitListed(listed);
    PrintEntry(DisplayPath(listed), !CameraHasFile(all, f), opt.lsLong, f);
  }
  return kOk;
}

int Info(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail(error, kUsage);
  if (!CameraHasFile(ListAllFiles(nullptr), file)) return Fail("no such file on the camera: " + opt.file);
  std::printf("file: %s\n", DisplayPath(file).c_str());
  int size = 0;
  if (FileSize(file, &size)) std::printf("size: %d\n", size);
  std::vector<char> path = Writable(file.folder);
  int height = 0, width = 0, rowBytes = 0, bytesPerPixel = 0, number = 0;
  if (KamvioGetImageInfo(path.data(), file.name.c_str(), &height, &width, &rowBytes, &bytesPerPixel, &number)) {
    std::printf("width: %d\nheight: %d\npicture number: %d\n", width, height, number);
  }
  path = Writable(file.folder);
  short y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, wd = 0;
  if (KamvioGetFileTimestamp(path.data(), file.name.c_str(), &y, &mo, &d, &h, &mi, &s, &wd)) {
    static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    std::printf("date: %04d-%02d-%02d %02d:%02d:%02d %s\n", y, mo, d, h, mi, s,
                wd >= 0 && wd < 7 ? kDays[wd] : "?");
  }
  return kOk;
}

// Downloads one camera file to `target`; prints the outcome. Returns true
// unless it failed (a file already present is no failure for --all).
enum class GetResult { kSaved, kPresent, kFailed };

GetResult GetOne(const CameraFile& file, const std::string& target, bool force) {
  if (!force && PathExists(target)) return GetResult::kPresent;
  std::vector<uint8_t> data;
  std::string error;
  if (!DownloadFile(file, &data, &error)) {
    Fail(error);
    return GetResult::kFailed;
  }
  switch (WriteBytesSafely(target, data.data(), data.size(), force, &error)) {
    case WriteOutcome::kWritten:
      std::printf("saved %s\n", target.c_str());
      return GetResult::kSaved;
    case WriteOutcome::kExists:
      return GetResult::kPresent;
    case WriteOutcome::kFailed:
      break;
  }
  Fail(error);
  return GetResult::kFailed;
}

int Get(const Options& opt) {
  if (opt.all == !opt.files.empty()) {
    return Fail("get needs camera files or --all (not both)", kUsage);
  }
  std::string error;
  // Check every argument before the first transfer.
  std::vector<CameraFile> wanted;
  for (const std::string& text : opt.files) {
    CameraFile f;
    if (!ParseCameraFile(text, &f, &error)) return Fail(error, kUsage);
    wanted.push_back(f);
  }
  if (!MakeFolders(opt.outDir, &error)) return Fail(error);
  int failures = 0;
  if (!opt.all) {
    for (const CameraFile& f : wanted) {
      std::string target;
      if (!JoinUnder(opt.outDir, {f.name}, &target, &error)) {
        ++failures;
        Fail(error);
        continue;
      }
      GetResult r = GetOne(f, target, opt.force);
      if (r == GetResult::kPresent) {
        Fail(target + " exists; not overwritten (use --force to replace it)");
      }
      if (r != GetResult::kSaved) ++failures;
    }
    return failures == 0 ? kOk : kFailed;
  }
  // --all imports the card, keeping its folders, and skips what is there.
  for (const std::string& listed : ListAllFiles(nullptr)) {
    CameraFile f = SplitListed(listed);
    std::vector<std::string> parts = FolderComponents(f.folder);
    parts.push_back(f.name);
    std::string target;
    if (!JoinUnder(opt.outDir, parts, &target, &error)) {
      ++failures;
      Fail("skipping " + DisplayPath(listed) + ": " + error);
      continue;
    }
    std::string parent = target.substr(0, target.rfind('/'));
    if (!MakeFolders(parent, &error)) {
      ++failures;
      Fail(error);
      continue;
    }
    switch (GetOne(f, target, opt.force)) {
      case GetResult::kSaved:
        break;
      case GetResult::kPresent:
        std::printf("present %s\n", target.c_str());
        break;
      case GetResult::kFailed:
        ++failures;
        break;
    }
  }
  return failures == 0 ? kOk : kFailed;
}

int Thumb(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail(error, kUsage);
  if (!opt.force && PathExists(opt.outFile)) {
    return Fail(opt.outFile + " exists; not overwritten (use --force to replace it)");
  }
  std::vector<uint8_t> pixels;
  int width = 0;
  int height = 0;
  if (!DownloadThumbnail(file, &pixels, &width, &height, &error)) return Fail(error);
  WriteOutcome outcome = WriteFileSafely(
      opt.outFile,
      [&](std::FILE* out, std::string* err) { return WriteBgrPng(out, width, height, pixels.data(), err); },
      opt.force, &error);
  if (outcome == WriteOutcome::kExists) {
    return Fail(opt.outFile + " exists; not overwritten (use --force to replace it)");
  }
  if (outcome == WriteOutcome::kFailed) return Fail(error);
  std::printf("saved %s (%dx%d)\n", opt.outFile.c_str(), width, height);
  return kOk;
}

int Put(const Options& opt) {
  std::string error;
  std::string folder;
  if (!ParseCameraFolder(opt.folder, &folder, &error)) return Fail(error, kUsage);
  std::string name = opt.putName;
  if (name.empty()) {
    size_t cut = opt.local.rfind('/');
    name = cut == std::string::npos ? opt.local : opt.local.substr(cut + 1);
  }
  if (!IsValidCameraName(name, &error)) return Fail(error + " (choose one with --name)", kUsage);
  std::vector<uint8_t> data;
  if (!ReadWholeFile(opt.local, kMaxUpload, &data, &error)) return Fail(error);
  CameraFile target{folder, name};
  if (!opt.force && CameraHasFile(ListAllFiles(nullptr), target)) {
    return Fail(DisplayPath(target) + " exists on the camera; not overwritten (use --force to replace it)");
  }
  std::vector<char> path = Writable(folder);
  std::vector<char> camName = Writable(name);
  int before = KamvioGetLastError();
  ProgressCallback progress = BeginProgress(DisplayPath(target));
  int result = KamvioStoreFile(path.data(), camName.data(), data.data(), static_cast<int>(data.size()), progress);
  EndProgress();
  // The export upper-cased the copies: they now name the file as stored.
  CameraFile stored{folder, camName.data()};
  for (char& c : stored.folder) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (result == 0) return Fail("cannot upload " + opt.local + CameraCodeSince(before));
  if (result != 1) {
    return Fail("the camera refused " + DisplayPath(stored) + CodeText(result));
  }
  // The upload's result cannot tell that the camera kept the file; ask.
  int size = -1;
  if (!FileSize(stored, &size) || size != static_cast<int>(data.size())) {
    return Fail("the camera did not keep " + DisplayPath(stored) + CameraCodeSince(before));
  }
  std::printf("stored %s\n", DisplayPath(stored).c_str());
  return kOk;
}

int Rm(const Options& opt) {
  CameraFile file;
  std::string error;
  if (!ParseCameraFile(opt.file, &file, &error)) return Fail(error, kUsage);
  std::vector<char> path = Writable(file.folder);
  int result = KamvioEraseFile(path.data(), file.name.c_str());
  if (result == 0) {
    std::printf("erased %s\n", DisplayPath(file).c_str());
    return kOk;
  }
  if (result == KAMVIO_ERASE_NOT_CONFIRMED) {
    return Fail("the camera gave no verdict on erasing " + DisplayPath(file) + "; it may still be there");
  }
  return Fail("the camera refused to erase " + DisplayPath(file) + CodeText(result));
}

int Capture() {
  std::vector<std::string> beforeList = ListAllFiles(nullptr);
  std::set<std::string> known(beforeList.begin(), beforeList.end());
  int before = KamvioGetLastError();
  if (KamvioTakePictureSeq() == 0) return Fail("the camera did not take a picture" + CameraCodeSince(before));
  // The new file is the one the listing did not have before.
  int shown = 0;
  for (const std::string& listed : ListAllFiles(nullptr)) {
    if (known.count(listed) != 0) continue;
    CameraFile f = SplitListed(listed);
    int size = 0;
    if (FileSize(f, &size)) {
      std::printf("%s (%d bytes)\n", DisplayPath(listed).c_str(), size);
    } else {
      std::printf("%s\n", DisplayPath(listed).c_str());
    }
    ++shown;
  }
  if (shown == 0) return Fail("the camera reported a picture, but no new file appeared");
  return kOk;
}

bool ValidPropertyName(const std::string& name) {
  if (name.size() != 4) return false;
  for (char c : name) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

int PropGet(const Options& opt) {
  if (!ValidPropertyName(opt.propName)) return Fail("property names have four characters", kUsage);
  int before = KamvioGetLastError();
  if (opt.text) {
    std::vector<char> value(4096, '\0');
    if (KamvioGetProperty(opt.propName.c_str(), 1, value.data()) == 0) {
      return Fail("cannot read property " + opt.propName + CameraCodeSince(before));
    }
    std::printf("%s\n", value.data());
  } else {
    unsigned value = 0;
    if (KamvioGetProperty(opt.propName.c_str(), 0, &value) == 0) {
      return Fail("cannot read property " + opt.propName + CameraCodeSince(before));
    }
    std::printf("%u\n", value);
  }
  return kOk;
}

int PropSet(const Options& opt) {
  if (!ValidPropertyName(opt.propName)) return Fail("property names have four characters", kUsage);
  int before = KamvioGetLastError();
  int ok = 0;
  if (opt.text) {
    if (opt.propValue.size() > 32) return Fail("a text value has at most 32 bytes", kUsage);
    ok = KamvioSetProperty(opt.propName.c_str(), 1, opt.propValue.data(), static_cast<int>(opt.propValue.size()));
  } else {
    const std::string& v = opt.propValue;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull) {
      return Fail("'" + v + "' is not a number from 0 to 4294967295 (use --text for text)", kUsage);
    }
    unsigned value = static_cast<unsigned>(n);
    ok = KamvioSetProperty(opt.propName.c_str(), 0, &value, 0);
  }
  if (ok == 0) return Fail("the camera did not accept property " + opt.propName + CameraCodeSince(before));
  return kOk;
}

int Counts() {
  unsigned taken = UINT_MAX;
  unsigned left = UINT_MAX;
  KamvioPicturesTaken(&taken, &left);
  // On failure the export leaves both counts as they were.
  if (taken == UINT_MAX && left == UINT_MAX) return Fail("cannot read the picture counts");
  std::printf("pictures taken: %u\npictures remaining: %u\n", taken, left);
  return kOk;
}

// What the command line asks for that no camera could do; "" when nothing.
// Checked before the camera is opened, so a typo costs no camera work and
// gets exit code 2 even with no camera attached.
enum class Command { kStatus, kLs, kInfo, kGet, kThumb, kPut, kRm, kCapture, kPropGet, kPropSet, kCounts };

std::string UsageProblem(const Options& opt, Command command, bool folderGiven) {
  std::string error;
  CameraFile file;
  std::string folder;
  switch (command) {
    case Command::kInfo:
    case Command::kThumb:
    case Command::kRm:
      if (!ParseCameraFile(opt.file, &file, &error)) return error;
      break;
    case Command::kLs:
      if (folderGiven && !ParseCameraFolder(opt.lsFolder, &folder, &error)) return error;
      break;
    case Command::kGet:
      if (opt.all == !opt.files.empty()) return "get needs camera files or --all (not both)";
      for (const std::string& text : opt.files) {
        if (!ParseCameraFile(text, &file, &error)) return error;
      }
      break;
    case Command::kPut:
      if (!ParseCameraFolder(opt.folder, &folder, &error)) return error;
      break;
    case Command::kPropGet:
    case Command::kPropSet:
      if (!ValidPropertyName(opt.propName)) return "property names have four printable characters";
      if (command == Command::kPropSet && opt.text && opt.propValue.size() > 32) {
        return "a text value has at most 32 bytes";
      }
      break;
    default:
      break;
  }
  return "";
}

// Closes the camera on every way out of main.
struct SessionGuard {
  bool open = false;
  ~SessionGuard() {
    if (open) KamvioExit();
  }
};

int Run(int argc, char** argv) {
  Options opt;
  CLI::App app{"kamvio - use a USB still camera through QxKamvio.\n"
               "Exit codes: 0 success, 1 operation failed, 2 usage error, 3 camera not reachable."};
  app.require_subcommand(1, 1);
  app.fallthrough();
  auto* device = app.add_option("--device", opt.device,
                                "Camera device path (default: $KAMVIO_DEVICE, else the path another "
                                "process using the library last gave)");
#ifdef KAMVIO_CLI_VIRTUAL
  app.add_option("--virtual", opt.virtualDir, "Serve the card folder DIR from a built-in virtual camera")
      ->check(CLI::ExistingDirectory)
      ->excludes(device);
#endif
  app.add_flag("-q,--quiet", opt.quiet, "No progress bars");

  auto* status = app.add_subcommand("status", "Is the camera there? File and picture counts, block limit");
  auto* ls = app.add_subcommand("ls", "List every file, or the entries of one FOLDER (subfolders end in /)");
  ls->add_option("FOLDER", opt.lsFolder, "Camera folder, e.g. DCIM/100KAMVI");
  ls->add_flag("-l,--long", opt.lsLong, "Show sizes (one query per file)");
  auto* info = app.add_subcommand("info", "Size, dimensions, picture number, date and time of FILE");
  info->add_option("FILE", opt.file, "Camera file, e.g. DCIM/100KAMVI/IMG_0001.JPG")->required();
  auto* get = app.add_subcommand("get", "Download files (never overwrites without --force)");
  get->add_option("FILE", opt.files, "Camera files");
  get->add_flag("-a,--all", opt.all, "Download every file, keeping folders; skip files already present");
  get->add_option("-o,--output", opt.outDir, "Folder to save into (default: current folder)");
  get->add_flag("-f,--force", opt.force, "Replace existing local files");
  auto* thumb = app.add_subcommand("thumb", "Save the thumbnail of FILE as a PNG image");
  thumb->add_option("FILE", opt.file, "Camera file")->required();
  thumb->add_option("-o,--output", opt.outFile, "PNG file to write")->required();
  thumb->add_flag("-f,--force", opt.force, "Replace an existing PNG file");
  auto* put = app.add_subcommand("put", "Upload LOCAL into camera FOLDER (names are upper-cased)");
  put->add_option("LOCAL", opt.local, "Local file")->required();
  put->add_option("FOLDER", opt.folder, "Camera folder")->required();
  put->add_option("-n,--name", opt.putName, "Name on the camera (default: the local name)");
  put->add_flag("-f,--force", opt.force, "Replace a file of that name on the camera");
  auto* rm = app.add_subcommand("rm", "Erase FILE from the camera");
  rm->add_option("FILE", opt.file, "Camera file")->required();
  auto* capture = app.add_subcommand("capture", "Take a picture and show the new file");
  auto* prop = app.add_subcommand("prop", "Read or write a camera property");
  prop->require_subcommand(1, 1);
  auto* propGet = prop->add_subcommand("get", "Print a property's value");
  propGet->add_option("NAME", opt.propName, "Four-letter property name, e.g. mhbs")->required();
  propGet->add_flag("-t,--text", opt.text, "The value is text");
  auto* propSet = prop->add_subcommand("set", "Write a property");
  propSet->add_option("NAME", opt.propName, "Four-letter property name")->required();
  propSet->add_option("VALUE", opt.propValue, "Number (decimal or 0x hex), or text with --text")->required();
  propSet->add_flag("-t,--text", opt.text, "Send VALUE as text (at most 32 bytes)");
  app.add_subcommand("counts", "Pictures taken and pictures that still fit");
  auto* devices = app.add_subcommand("devices", "List the USB cameras plugged in, with the path to use");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }

  if (*devices) return ListDevicesCommand();

  Command command = *status     ? Command::kStatus
                    : *ls       ? Command::kLs
                    : *info     ? Command::kInfo
                    : *get      ? Command::kGet
                    : *thumb    ? Command::kThumb
                    : *put      ? Command::kPut
                    : *rm       ? Command::kRm
                    : *capture  ? Command::kCapture
                    : *propGet  ? Command::kPropGet
                    : *propSet  ? Command::kPropSet
                                : Command::kCounts;
  const bool folderGiven = ls->count("FOLDER") > 0;
  std::string problem = UsageProblem(opt, command, folderGiven);
  if (!problem.empty()) return Fail(problem, kUsage);

  EnableProgress(!opt.quiet && ::isatty(STDERR_FILENO) == 1);

  // Pick the camera.
  std::string where;
  const char* devicePath = nullptr;
#ifdef KAMVIO_CLI_VIRTUAL
  VirtualCamera virtualCamera;  // outlives the session below
  if (!opt.virtualDir.empty()) {
    std::string error;
    if (!virtualCamera.Start(opt.virtualDir, &error)) {
      return Fail("cannot start the virtual camera: " + error, kUnreachable);
    }
    opt.device = virtualCamera.SocketPath();
    where = "virtual camera on " + opt.virtualDir;
  }
#endif
  if (opt.device.empty()) {
    const char* env = std::getenv("KAMVIO_DEVICE");
    if (env != nullptr && *env != '\0') opt.device = env;
  }
  if (!opt.device.empty()) devicePath = opt.device.c_str();
  if (where.empty()) where = devicePath != nullptr ? devicePath : "shared device path";

  SessionGuard session;
  int opened = KamvioInitialize(devicePath);
  if (opened == 0 && devicePath == nullptr) {
    // Nothing chose a camera and no other process shares a path that opens.
    std::string note;
    opt.device = ChooseOnlyUsbCamera(&note);
    if (opt.device.empty()) {
      return Fail("no camera (" + note + "): give --device PATH, set KAMVIO_DEVICE, or use --virtual DIR",
                  kUnreachable);
    }
    std::fprintf(stderr, "kamvio: %s\n", note.c_str());
    devicePath = opt.device.c_str();
    where = opt.device;
    opened = KamvioInitialize(devicePath);
  }
  if (opened == 0) {
    Diagnosis why = DiagnoseOpenFailure(devicePath);
    return Fail(why.fix.empty() ? why.message : why.message + "\n  " + why.fix, kUnreachable);
  }
  session.open = true;
  if (KamvioIsKamvioConnected() == 0) return Fail("the camera (" + where + ") does not answer", kUnreachable);

  try {
    switch (command) {
      case Command::kStatus: return Status(where);
      case Command::kLs: return Ls(opt, folderGiven);
      case Command::kInfo: return Info(opt);
      case Command::kGet: return Get(opt);
      case Command::kThumb: return Thumb(opt);
      case Command::kPut: return Put(opt);
      case Command::kRm: return Rm(opt);
      case Command::kCapture: return Capture();
      case Command::kPropGet: return PropGet(opt);
      case Command::kPropSet: return PropSet(opt);
      case Command::kCounts: return Counts();
    }
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return kFailed;
}

}  // namespace
}  // namespace kamvio::cli

int main(int argc, char** argv) { return kamvio::cli::Run(argc, argv); }
