// kamvio: a command-line tool for a USB still camera, built on QxKamvio's
// public C interface alone. Habits follow gphoto2: pick the camera once
// (--device PATH, --virtual DIR, $KAMVIO_DEVICE, or the device path another
// process using the library holds), then one command.
//
// This file only wires the command line to the commands (commands.h); how
// they report is in output.h, why an open fails in diagnosis.h.
//
// Exit codes: 0 success, 1 the operation failed, 2 usage error, 3 camera not
// reachable, 130 interrupted.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QxKamvio.h"
#include "cli/commands.h"
#include "cli/debug_log.h"
#include "cli/diagnosis.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/usage.h"
#include "cli/usb_devices.h"
#ifdef KAMVIO_CLI_VIRTUAL
#include "cli/virtual_camera.h"
#endif

namespace kamvio::cli {
namespace {

enum class Command { kStatus, kLs, kInfo, kGet, kThumb, kPut, kRm, kCapture, kPropGet, kPropSet, kCounts };

// Closes the camera on every way out of Run.
struct SessionGuard {
  bool open = false;
  ~SessionGuard() {
    if (open) KamvioExit();
  }
};

const char kDeviceHelp[] =
    "Camera device path. The camera is chosen in this order: --device, --virtual, $KAMVIO_DEVICE, else "
    "the path that another process using the library gave and still holds open (the library shares it "
    "only while some process has the camera open; nothing is remembered after the last one ends)";

int Run(int argc, char** argv) {
  InstallInterruptHandlers();
  Options opt;
  CLI::App app{"kamvio - use a USB still camera through QxKamvio.\n"
               "Exit codes: 0 success, 1 operation failed, 2 usage error, 3 camera not reachable, "
               "130 interrupted."};
  app.require_subcommand(1, 1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("kamvio ") + KAMVIO_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every command and exit");
  auto* device = app.add_option("--device", opt.device, kDeviceHelp);
#ifdef KAMVIO_CLI_VIRTUAL
  app.add_option("--virtual", opt.virtualDir,
                 "Serve the card folder DIR from a built-in virtual camera for this one command")
      ->check(CLI::ExistingDirectory)
      ->excludes(device);
#endif
  app.add_flag("-q,--quiet", opt.quiet, "No progress bars");
  app.add_flag("--json", opt.json, "Print one JSON object per line (results, errors, summaries)");
  app.add_flag("--progress", opt.progressEvents, "With --json: also print progress events");
  app.add_option("--timeout", opt.timeoutSeconds, "Seconds a read waits for a silent camera (default 10)")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--debug-log", opt.debugLog, "Append a timestamped log of this run, with the library's trace");

  auto* status = app.add_subcommand("status", "Is the camera there? File and picture counts, block limit");
  auto* ls = app.add_subcommand("ls", "List every file, or the entries of one FOLDER (subfolders end in /)");
  ls->add_option("FOLDER", opt.lsFolder, "Camera folder, e.g. DCIM/100KAMVI");
  ls->add_flag("-l,--long", opt.lsLong, "Show sizes and capture dates (two queries per file)");
  auto* info = app.add_subcommand("info", "Size, dimensions, picture number, date and time of FILE");
  info->add_option("FILE", opt.file, "Camera file, e.g. DCIM/100KAMVI/IMG_0001.JPG")->required();
  auto* get = app.add_subcommand("get", "Download files, or import the card with --all");
  get->add_option("FILE", opt.files, "Camera files");
  get->add_flag("-a,--all", opt.all,
                "Import every file, keeping folders: files already there (same size and capture time) are "
                "skipped, a different file under a taken name is saved as NAME~1.EXT; recorded in "
                "DIR/.kamvio/imported.jsonl");
  get->add_flag("--new", opt.newOnly, "With --all: only files the import ledger has not seen");
  get->add_option("-o,--output", opt.outDir, "Folder to save into (default: current folder)");
  get->add_option("--filename", opt.filename,
                  "Local name pattern: %Y %m %d %H %M %S (capture time), %f name, %C extension, %F camera "
                  "folder, %n counter, %%; '/' makes folders");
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
  auto* rm = app.add_subcommand("rm", "Erase FILE, or with --imported DIR every file safely imported there");
  auto* rmFile = rm->add_option("FILE", opt.file, "Camera file");
  rm->add_option("--imported", opt.importedDir,
                 "Erase only files whose copy in DIR still matches its import record; list what is kept")
      ->excludes(rmFile);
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

  // Errors found while parsing are JSON objects too when --json was asked.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") SetJsonOutput(true);
  }
  // A mistyped command gets a suggestion, not CLI11's "a subcommand is required".
  std::string unknown = UnknownCommand(app, argc, argv);
  if (!unknown.empty()) return Fail("usage", unknown, kUsage, "kamvio --help lists the commands");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (JsonOutput() && e.get_exit_code() != 0) return Fail("usage", e.what(), kUsage);
    int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }
  SetJsonOutput(opt.json);
  if (!opt.debugLog.empty()) {
    std::string error;
    if (!OpenDebugLog(opt.debugLog, &error)) return Fail("usage", error, kUsage);
    std::string line = "run:";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    DebugLine(line);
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
  opt.folderGiven = ls->count("FOLDER") > 0;
  std::string commandName = app.get_subcommands().front()->get_name();
  if (*prop) commandName += " " + prop->get_subcommands().front()->get_name();
  std::string problem = UsageProblem(opt, commandName);
  if (!problem.empty()) return Fail("usage", problem, kUsage);
  if (opt.progressEvents && !opt.json) return Fail("usage", "--progress goes with --json", kUsage);

  if (opt.json) {
    SetProgressMode(opt.progressEvents ? ProgressMode::kJsonEvents : ProgressMode::kOff);
  } else {
    SetProgressMode(!opt.quiet && ::isatty(STDERR_FILENO) == 1 ? ProgressMode::kBar : ProgressMode::kOff);
  }
  if (opt.timeoutSeconds > 0) {
    ::setenv("KAMVIO_READ_TIMEOUT_MS", std::to_string(std::lround(opt.timeoutSeconds * 1000)).c_str(), 1);
  }

  // Pick the camera.
  std::string where;
  const char* devicePath = nullptr;
#ifdef KAMVIO_CLI_VIRTUAL
  VirtualCamera virtualCamera;  // outlives the session below
  if (!opt.virtualDir.empty()) {
    std::string error;
    if (!virtualCamera.Start(opt.virtualDir, &error)) {
      return Fail("virtual-camera-failed", "cannot start the virtual camera: " + error, kUnreachable);
    }
    opt.device = virtualCamera.SocketPath();
    where = "virtual camera on " + opt.virtualDir;
  }
  LockWatch lockWatch([&virtualCamera] { virtualCamera.RemoveFilesNow(); });
#else
  LockWatch lockWatch(nullptr);
#endif
  if (opt.device.empty()) {
    const char* env = std::getenv("KAMVIO_DEVICE");
    if (env != nullptr && *env != '\0') opt.device = env;
  }
  if (!opt.device.empty()) devicePath = opt.device.c_str();
  if (where.empty()) where = devicePath != nullptr ? devicePath : "shared device path";
  DebugLine("camera: " + where);

  SessionGuard session;
  int opened = KamvioInitialize(devicePath);
  if (opened == 0 && devicePath == nullptr) {
    // Nothing chose a camera and no other process shares a path that opens:
    // the only USB camera plugged in, if there is exactly one.
    std::string note;
    opt.device = ChooseOnlyUsbCamera(&note);
    if (opt.device.empty()) {
      return Fail("no-camera",
                  "no camera: none was given, and no process using the library holds a device path open "
                  "(it is shared only while some process has the camera open); " + note,
                  kUnreachable, "give --device PATH, set KAMVIO_DEVICE, or use --virtual DIR");
    }
    if (JsonOutput()) {
      EmitJson({{"event", "device-chosen"}, {"device", opt.device}, {"message", note}});
    } else {
      std::fprintf(stderr, "kamvio: %s\n", note.c_str());
    }
    devicePath = opt.device.c_str();
    where = opt.device;
    opened = KamvioInitialize(devicePath);
  }
  if (opened == 0) {
    Diagnosis why = DiagnoseOpenFailure(devicePath);
    return Fail(why.name, why.message, kUnreachable, why.fix);
  }
  session.open = true;
  if (Interrupted()) return Fail("interrupted", "interrupted", kInterrupted);
  if (KamvioIsKamvioConnected() == 0) {
    return Fail("no-answer", "the camera (" + where + ") does not answer", kUnreachable,
                "check that it is on and connected; --timeout SECONDS waits longer");
  }

  int code = kFailed;
  try {
    switch (command) {
      case Command::kStatus: code = Status(opt, where); break;
      case Command::kLs: code = Ls(opt); break;
      case Command::kInfo: code = Info(opt); break;
      case Command::kGet: code = Get(opt); break;
      case Command::kThumb: code = Thumb(opt); break;
      case Command::kPut: code = Put(opt); break;
      case Command::kRm: code = opt.importedDir.empty() ? Rm(opt) : RmImported(opt); break;
      case Command::kCapture: code = Capture(); break;
      case Command::kPropGet: code = PropGet(opt); break;
      case Command::kPropSet: code = PropSet(opt); break;
      case Command::kCounts: code = Counts(); break;
    }
  } catch (const std::bad_alloc&) {
    code = Fail("out-of-memory", "out of memory");
  } catch (const std::exception& e) {
    code = Fail("failed", e.what());
  }
  if (Interrupted() && code != kInterrupted) {
    code = Fail("interrupted", "interrupted", kInterrupted);
  }
  return code;
}

}  // namespace
}  // namespace kamvio::cli

int main(int argc, char** argv) {
  int code = kamvio::cli::Run(argc, argv);
  kamvio::cli::DebugLine("exit " + std::to_string(code));
  kamvio::cli::CloseDebugLog();
  return code;
}
