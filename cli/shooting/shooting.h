// SPDX-License-Identifier: MIT
// What tethered shooting (`capture --download`, `capture --interval`) and
// `watch` share: saving each new camera file by the import's rules, the
// --exec command run for each saved file, and the waits between shots or
// polls, which Ctrl+C ends at once.
//
// Saving: a file is saved as `get --all` saves it (import.h): under its plain
// name in the output folder unless --filename names it otherwise, never over
// another file (a taken name gives NAME~1.EXT), through a temporary file
// renamed into place, recorded in the folder's ledger (and in each --backup
// folder too). The run holds the folders' import locks from start to end:
// an import into the same folder meanwhile waits for it.
//
// --exec CMD: CMD is the user's own command line, run by the shell with the
// saved file's path added as its last argument; the path itself is never
// read by the shell as code. Commands run in the background: the next shot
// never waits for one. Each may run for --exec-timeout seconds, then it (and
// what it started) is ended and reported; at the end of the run, the tool
// waits for those still running, each within that bound. A command that
// exits nonzero, is ended by a signal or cannot start is reported, and the
// run's exit code is 1.
#ifndef KAMVIO_CLI_SHOOTING_H
#define KAMVIO_CLI_SHOOTING_H

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/camera/camera.h"
#include "cli/import/import.h"
#include "cli/import/import_lock.h"
#include "cli/import/ledger.h"
#include "cli/os/platform.h"

namespace kamvio::cli {

using Clock = std::chrono::steady_clock;

// The options of saving, as capture --download and watch take them.
struct SaveOptions {
  std::string output = ".";
  std::string filename;
  std::string exec;
  double execTimeout = 60;
  std::vector<std::string> backups;
  bool verify = false;
};
// Adds -o, --filename, --exec and --exec-timeout to a command.
void AddSaveOptions(CLI::App& app, SaveOptions* opt);
// What is wrong with them; "" when nothing.
std::string SaveUsage(const SaveOptions& opt, const CLI::App& sub);

class Saver {
 public:
  // Takes the output folder's lock and loads its ledger; on failure reports
  // it and returns false with the exit code in *code.
  bool Open(const SaveOptions& opt, int* code);
  enum class Result { kSaved, kSkipped, kFailed, kStop, kNotSaved };
  // Saves one camera file (reported as an import reports it); *local is
  // where it was saved. kStop: no later file can be saved either (disk full,
  // folder not writable, ledger failed). kNotSaved: Ctrl+C came first;
  // nothing was tried.
  Result Save(const Camera& camera, const std::string& cameraPath, std::string* local);
  const Tally& Counts() const { return tally_; }

 private:
  ImportOptions opt_;
  Destinations dests_;
  Tally tally_;
  unsigned counter_ = 0;
};

// The --exec commands of a run.
class ExecHooks {
 public:
  ExecHooks(std::string commandLine, double timeoutSeconds);
  ~ExecHooks();
  bool Enabled() const { return !commandLine_.empty(); }
  // Starts the command for a saved file; a failure to start is reported.
  void Start(const std::string& local);
  // Reports the commands that ended, and ends those past their time; never
  // waits.
  void Check();
  // Waits for every command still running, each within its time.
  void Finish();
  int Failed() const { return failed_; }

 private:
  struct Running {
    std::unique_ptr<platform::ChildProcess> child;
    std::string local;
    Clock::time_point started;
  };
  void Ended(const Running& r, const platform::ChildProcess::End& end);

  std::string commandLine_;
  Clock::duration timeout_;
  std::vector<Running> running_;
  int failed_ = 0;
};

// Sleeps until `when`, checking the --exec commands meanwhile; false as
// soon as Ctrl+C or SIGTERM came.
bool SleepUntil(Clock::time_point when, ExecHooks* hooks);

}  // namespace kamvio::cli

#endif
