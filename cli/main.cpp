// SPDX-License-Identifier: MIT
// kamvio: a command-line tool for a USB still camera, built on QxKamvio's
// C++ interface (QxKamvio.hpp). Habits follow gphoto2: pick the camera once
// (--device PATH, --virtual DIR, $KAMVIO_DEVICE, or the device path another
// process using the library holds), then one command.
//
// This file holds the global options, opens the camera and runs the row of
// the command table (command_table.h) that the command line chose; how
// commands report is in output.h, why an open fails in diagnosis.h.
//
// Exit codes: 0 success, 1 the operation failed, 2 usage error, 3 camera not
// reachable (or not answering), 130 interrupted.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "QxKamvio.hpp"
#include "cli/command_table.h"
#include "cli/output/debug_log.h"
#include "cli/open/diagnosis.h"
#include "cli/os/interrupt.h"
#include "cli/output/output.h"
#include "cli/os/platform.h"
#include "cli/output/progress.h"
#include "cli/open/usb_devices.h"
#ifdef KAMVIO_CLI_VIRTUAL
#include "cli/camera/virtual_camera.h"
#endif

namespace kamvio::cli {
namespace {

struct GlobalOptions {
  std::string device;
  std::string virtualDir;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool progressEvents = false;
  double timeoutSeconds = 0;  // 0: the library's default read bound
  std::string debugLog;
  bool completion = false;
};

const char kDeviceHelp[] =
    "Camera device path. The camera is chosen in this order: --device, --virtual, $KAMVIO_DEVICE, else "
    "the path that another process using the library gave and still holds open (the library shares it "
    "only while some process has the camera open; nothing is remembered after the last one ends)";

// The help of every command (--help-all, which the man page is made from):
// help2man runs an indented line into the paragraph above it, so a blank
// line keeps each "Positionals:", "Options:" and "Subcommands:" label off
// the command's description.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_expanded(const CLI::App* sub) const override {
    std::istringstream in(CLI::Formatter::make_expanded(sub));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      const size_t text = line.find_first_not_of(' ');
      const std::string label = text == std::string::npos ? "" : line.substr(text);
      if (label == "Positionals:" || label == "Options:" || label == "Subcommands:") out += "\n";
      out += line + "\n";
    }
    return out;
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string text = CLI::Formatter::make_help(app, std::move(name), mode);
    const size_t at = text.find("\nSubcommands:\n");
    if (at != std::string::npos) text.insert(at + std::strlen("\nSubcommands:\n"), "\n");
    return text;
  }
};

void AddGlobalOptions(CLI::App& app, GlobalOptions& opt) {
  app.set_version_flag("--version", std::string("kamvio ") + KAMVIO_VERSION);
  app.set_help_all_flag("--help-all", "Print the help of every command and exit");
  auto* device = app.add_option("--device", opt.device, kDeviceHelp)->type_name("PATH");
#ifdef KAMVIO_CLI_VIRTUAL
  app.add_option("--virtual", opt.virtualDir, "Serve the card folder DIR from a built-in virtual camera for this one command")
      ->check(CLI::Validator(
          [](std::string& dir) {
            // Through the host seam: a UTF-8 name on Windows too.
            if (platform::IsFolder(dir)) return std::string();
            return std::string(platform::PathExists(dir) ? "Directory is actually a file: " : "Directory does not exist: ") +
                   dir;
          },
          "DIR"))
      ->type_name("DIR")
      ->excludes(device);
#else
  (void)device;
#endif
  app.add_flag("-q,--quiet", opt.quiet, "No progress and no per-file lines of a batch: errors and summaries only");
  app.add_flag("-v,--verbose", opt.verbose, "Also list what a batch skipped, and details on standard error");
  app.add_flag("--json", opt.json, "Print one JSON object per line (results, errors, summaries)");
  app.add_flag("--progress", opt.progressEvents, "With --json: also print progress events");
  app.add_option("--timeout", opt.timeoutSeconds, "Seconds a read waits for a silent camera (default 10)")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_option("--debug-log", opt.debugLog, "Append a timestamped log of this run, with the library's trace")
      ->type_name("PATH");
  app.add_flag("--bash-completion", opt.completion, "Print the bash completion script and exit")->group("");
}

// Opens a session on device ("" for the shared device path) in *slot;
// false, with *slot empty, when it cannot.
bool OpenSession(std::optional<qxkamvio::Session>* slot, const std::string& device) {
  slot->reset();
  try {
    if (device.empty()) {
      slot->emplace();
    } else {
      slot->emplace(device);
    }
    return true;
  } catch (const std::exception&) {
    slot->reset();
    return false;
  }
}

// Opens the camera the options choose in *slot; false with a failure to
// report when it cannot.
bool OpenCamera(GlobalOptions& opt, std::string* where, Failure* failure, std::optional<qxkamvio::Session>* slot) {
  const char* env = std::getenv("KAMVIO_DEVICE");
  if (opt.device.empty() && env != nullptr && *env != '\0') opt.device = env;
  if (where->empty()) *where = opt.device.empty() ? "shared device path" : opt.device;
  DebugLine("camera: " + *where);
  bool open = OpenSession(slot, opt.device);
  if (!open && opt.device.empty()) {
    // Nothing chose a camera and no other process shares a path that opens:
    // the only USB camera plugged in, if there is exactly one.
    std::string note;
    opt.device = ChooseOnlyUsbCamera(&note);
    if (opt.device.empty()) {
      *failure = Failure{kUnreachable, "no-camera",
                         "no camera: none was given, and no process using the library holds a device path open "
                         "(it is shared only while some process has the camera open); " + note,
                         "give --device PATH, set KAMVIO_DEVICE, or use --virtual DIR", 0};
      return false;
    }
    if (JsonOutput()) {
      EmitJson({{"event", "device-chosen"}, {"device", opt.device}, {"message", note}});
    } else {
      std::fprintf(stderr, "kamvio: %s\n", note.c_str());
    }
    *where = opt.device;
    open = OpenSession(slot, opt.device);
  }
  if (!open) {
    Diagnosis why = DiagnoseOpenFailure(opt.device);
    *failure = Failure{kUnreachable, why.name, why.message, why.fix, 0};
  }
  return open;
}

int Run(int argc, char** argv) {
  InstallInterruptHandlers();
  GlobalOptions opt;
  CLI::App app{"kamvio - use a USB still camera through QxKamvio.\n"
               "Exit codes: 0 success, 1 operation failed, 2 usage error, 3 camera not reachable or not "
               "answering, 130 interrupted."};
  app.formatter(std::make_shared<HelpFormatter>());
  app.require_subcommand(0, 1);
  app.fallthrough();
  AddGlobalOptions(app, opt);
  AddCommands(app);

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
    if (e.get_exit_code() == 0) {  // --help, --help-all, --version
      app.exit(e);
      return kOk;
    }
    // Said as every other error is, "kamvio: ..."
    return Fail("usage", e.what(), kUsage, "kamvio --help lists the commands; kamvio COMMAND --help its options");
  }
  if (opt.completion) {
    std::fputs(BashCompletion(app).c_str(), stdout);
    return kOk;
  }
  const CLI::App* sub = nullptr;
  const CommandRow* row = ChosenRow(app, &sub);
  if (row == nullptr) return Fail("usage", "a command is required", kUsage, "kamvio --help lists the commands");
  SetJsonOutput(opt.json);
  SetVerbosity(opt.quiet ? Verbosity::kQuiet : opt.verbose ? Verbosity::kVerbose : Verbosity::kNormal);
  if (!opt.debugLog.empty()) {
    std::string error;
    if (!OpenDebugLog(opt.debugLog, &error)) return Fail("usage", error, kUsage);
    std::string line = "run:";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    DebugLine(line);
  }
  if (opt.quiet && opt.verbose) return Fail("usage", "-q and -v ask for opposite things", kUsage);
  if (opt.progressEvents && !opt.json) return Fail("usage", "--progress goes with --json", kUsage);
  if (row->usage) {
    std::string problem = row->usage(*sub);
    if (!problem.empty()) return Fail("usage", problem, kUsage);
  }
  if (!row->needsCamera) return row->run(nullptr);

  if (opt.json) {
    SetProgressMode(opt.progressEvents ? ProgressMode::kJsonEvents : ProgressMode::kOff);
  } else {
    SetProgressMode(!opt.quiet && platform::StderrIsTerminal() ? ProgressMode::kBar : ProgressMode::kOff);
  }
  if (opt.timeoutSeconds > 0) {
    platform::SetEnvironment("KAMVIO_READ_TIMEOUT_MS", std::to_string(std::lround(opt.timeoutSeconds * 1000)));
  } else if (row->readBoundMs > 0 && std::getenv("KAMVIO_READ_TIMEOUT_MS") == nullptr) {
    platform::SetEnvironment("KAMVIO_READ_TIMEOUT_MS", std::to_string(row->readBoundMs));
  }

  std::string where;
#ifdef KAMVIO_CLI_VIRTUAL
  VirtualCamera virtualCamera;  // outlives the session below
  if (!opt.virtualDir.empty()) {
    std::string error;
    if (!virtualCamera.Start(opt.virtualDir, &error)) {
      return Fail("virtual-camera-failed", "cannot start the virtual camera: " + error, kUnreachable);
    }
    opt.device = virtualCamera.SocketPath();
    where = "virtual camera on " + opt.virtualDir;
    // A second Ctrl+C ends the process at once: these go with it.
    platform::SetAbortPath(platform::kAbortSocket, virtualCamera.SocketPath());
    platform::SetAbortPath(platform::kAbortFolder, virtualCamera.PrivateDir());
  }
  LockWatch lockWatch([&virtualCamera] { virtualCamera.RemoveFilesNow(); });
#else
  LockWatch lockWatch(nullptr);
#endif
  Failure failure;
  // The session lives in place, so a command may open it again (the mount,
  // after the camera hung up) while Camera keeps referring to it.
  std::optional<qxkamvio::Session> session;
  if (!OpenCamera(opt, &where, &failure, &session)) return Report(failure);
  if (Interrupted()) return Fail("interrupted", "interrupted", kInterrupted);
  if (!session->Connected()) {
    return Fail("no-answer", "the camera (" + where + ") does not answer", kUnreachable,
                "check that it is on and connected; --timeout SECONDS waits longer");
  }

  Camera camera{*session, where, [&session, &opt] { return OpenSession(&session, opt.device); }};
  int code = kFailed;
  try {
    code = row->run(&camera);
  } catch (const CommandFailure& f) {
    code = Report(f.failure);
  } catch (const std::bad_alloc&) {
    code = Fail("out-of-memory", "out of memory");
  } catch (const std::exception& e) {
    code = Fail("failed", e.what());
  }
  if (Interrupted() && code != kInterrupted) code = Fail("interrupted", "interrupted", kInterrupted);
  return code;
}

}  // namespace
}  // namespace kamvio::cli

int main(int argc, char** argv) {
  // UTF-8 arguments on every host (on Windows argv is in the code page).
  std::vector<std::string> args = kamvio::cli::platform::StartProcess(argc, argv);
  std::vector<char*> utf8;
  for (std::string& arg : args) utf8.push_back(&arg[0]);
  utf8.push_back(nullptr);
  int code = kamvio::cli::Run(static_cast<int>(args.size()), utf8.data());
  kamvio::cli::DebugLine("exit " + std::to_string(code));
  kamvio::cli::CloseDebugLog();
  return code;
}
