// SPDX-License-Identifier: MIT
// Saving, --exec commands and waits for capture and watch (see shooting.h).
#include "cli/shooting/shooting.h"

#include <algorithm>
#include <cmath>

#include "cli/import/filename_pattern.h"
#include "cli/os/interrupt.h"
#include "cli/import/local_files.h"
#include "cli/output/output.h"

namespace kamvio::cli {
namespace {

// How often a wait looks at Ctrl+C and at the --exec commands.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

}  // namespace

void AddSaveOptions(CLI::App& app, SaveOptions* opt) {
  app.add_option("-o,--output", opt->output, "Folder to save into (default: current folder)")->type_name("DIR");
  app.add_option("--filename", opt->filename,
                 "Local name pattern under the output folder, as get's: %Y %m %d %H %M %S (capture time), %f "
                 "name, %C extension, %F camera folder, %n counter of this run, %%; '/' makes folders");
  app.add_option("--exec", opt->exec,
                 "Run CMD for each saved file, the file's path added as its last argument (CMD is run by the "
                 "shell; the path never is); in the background, so no shot waits for it");
  app.add_option("--exec-timeout", opt->execTimeout,
                 "Seconds an --exec command may run before it is ended and reported (default 60)")
      ->check(CLI::Range(0.1, 86400.0));
  app.add_option("--backup", opt->backups,
                 "Save every file into DIR as well (repeatable), downloaded once; each folder has its own ledger")
      ->type_name("DIR");
  app.add_flag("--verify", opt->verify,
               "Read every saved file back from the disk and compare it with what the camera sent before "
               "recording it");
}

std::string SaveUsage(const SaveOptions& opt, const CLI::App& sub) {
  if (sub.count("--filename") > 0) {
    std::string problem = FilenamePatternProblem(opt.filename);
    if (!problem.empty()) return problem;
  }
  if (opt.output.empty()) return "-o needs a folder";
  if (opt.output == "-") return "-o - is for get: a series saves files into a folder";
  for (const std::string& dir : opt.backups) {
    if (dir.empty() || dir == "-") return "--backup needs a folder";
  }
  return "";
}

bool Saver::Open(const SaveOptions& opt, int* code) {
  opt_.all = true;  // the ledger, free names for clashes, presence by content
  opt_.keepFolders = false;
  opt_.output = opt.output;
  opt_.filename = opt.filename;
  opt_.backups = opt.backups;
  opt_.verify = opt.verify;
  return OpenDestinations(opt_, &dests_, code);
}

Saver::Result Saver::Save(const Camera& camera, const std::string& cameraPath, std::string* local) {
  const std::vector<PlanRow> plan = Plan(camera, opt_, {FromListed(cameraPath)}, dests_, ++counter_);
  if (plan.empty()) return Result::kNotSaved;
  const Tally t = Import(camera, opt_, plan, &dests_);
  if (t.imported + t.skipped + t.failed == 0 && t.stopped.empty()) return Result::kNotSaved;
  tally_.imported += t.imported;
  tally_.skipped += t.skipped;
  tally_.failed += t.failed;
  for (const std::string& dir : t.incomplete) {
    if (std::find(tally_.incomplete.begin(), tally_.incomplete.end(), dir) == tally_.incomplete.end()) {
      tally_.incomplete.push_back(dir);
    }
  }
  if (!t.stopped.empty()) {
    tally_.stopped = t.stopped;
    return Result::kStop;
  }
  if (t.imported > 0) {
    // Where it was saved first (the output folder unless that one stopped).
    for (size_t d = 0; d < dests_.size(); ++d) {
      if (dests_[d]->stopped.empty() || d + 1 == dests_.size()) {
        *local = plan.front()[d].local;
        break;
      }
    }
    return Result::kSaved;
  }
  return t.skipped > 0 ? Result::kSkipped : Result::kFailed;
}

ExecHooks::ExecHooks(std::string commandLine, double timeoutSeconds)
    : commandLine_(std::move(commandLine)),
      timeout_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds))) {}

ExecHooks::~ExecHooks() {
  // A run that ended by an exception still bounds what it started.
  try {
    Finish();
  } catch (...) {
  }
}

void ExecHooks::Start(const std::string& local) {
  if (!Enabled()) return;
  Running r;
  r.child = std::make_unique<platform::ChildProcess>();
  r.local = local;
  r.started = Clock::now();
  std::string error;
  // With --json, standard output carries JSON lines only.
  if (!r.child->Start(commandLine_, {local}, JsonOutput(), &error)) {
    Failure f{kFailed, "exec-failed", "cannot run the --exec command for " + local + ": " + error, "", 0};
    f.details = Json{{"local", local}};
    Report(f);
    ++failed_;
    return;
  }
  running_.push_back(std::move(r));
}

void ExecHooks::Ended(const Running& r, const platform::ChildProcess::End& end) {
  if (end.exited && end.status == 0) {
    Detail("--exec command for " + r.local + " done");
    EmitJson(Json{{"type", "exec"}, {"local", r.local}, {"status", 0}});
    return;
  }
  ++failed_;
  Failure f;
  f.name = "exec-failed";
  if (end.exited) {
    f.message = "the --exec command for " + r.local + " exited with status " + std::to_string(end.status) +
                (end.status == 127 ? " (the shell found no such command)" : "");
    f.details = Json{{"local", r.local}, {"status", end.status}};
  } else {
    f.message = "the --exec command for " + r.local + " was ended by signal " + std::to_string(end.status);
    f.details = Json{{"local", r.local}, {"signal", end.status}};
  }
  Report(f);
}

void ExecHooks::Check() {
  const Clock::time_point now = Clock::now();
  for (auto it = running_.begin(); it != running_.end();) {
    platform::ChildProcess::End end;
    if (it->child->Ended(&end)) {
      Ended(*it, end);
      it = running_.erase(it);
    } else if (now - it->started >= timeout_) {
      it->child->Kill();
      ++failed_;
      const double seconds = std::chrono::duration<double>(timeout_).count();
      Failure f{kFailed, "exec-timeout",
                "the --exec command for " + it->local + " still ran after " + Seconds(seconds) + " s and was ended",
                "--exec-timeout SECONDS gives it longer", 0};
      f.details = Json{{"local", it->local}};
      Report(f);
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

void ExecHooks::Finish() {
  // Most commands end soon after their file: only a wait that lasts is told.
  const Clock::time_point quietUntil = Clock::now() + std::chrono::milliseconds(500);
  Check();
  while (!running_.empty() && Clock::now() < quietUntil) {
    platform::SleepMs(10);
    Check();
  }
  if (running_.empty()) return;
  if (!JsonOutput() && TextVerbosity() != Verbosity::kQuiet) {
    std::fflush(stdout);
    std::fprintf(stderr, "kamvio: waiting for %zu --exec command%s to end (each within %s s)\n", running_.size(),
                 running_.size() == 1 ? "" : "s",
                 Seconds(std::chrono::duration<double>(timeout_).count()).c_str());
  }
  platform::SetStopMessage("waiting for the --exec commands (Ctrl+C again to abort now)");
  while (!running_.empty()) {
    platform::SleepMs(10);
    Check();
  }
  platform::SetStopMessage("");
}

bool SleepUntil(Clock::time_point when, ExecHooks* hooks) {
  while (!Interrupted()) {
    if (hooks != nullptr) hooks->Check();
    const Clock::time_point now = Clock::now();
    if (now >= when) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(when - now, kWaitSlice));
    platform::SleepMs(static_cast<int>(left.count()));
  }
  return false;
}

}  // namespace kamvio::cli
