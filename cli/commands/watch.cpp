// SPDX-License-Identifier: MIT
// watch: import each new picture as it appears on the card, whoever took it
// (the camera's own button, another process through the library).
//
// The camera tells nobody that a file appeared: its status reply carries
// nothing the library reads, and it sends nothing unasked. So watch lists
// the card every --poll SECONDS (default 1) on a fixed beat and imports, in
// the listing's order, each file that was not in the listing before. Files
// already on the card when watch starts are left alone (get --all imports
// them); a file erased and then taken again under the same name is new
// again. Between polls the camera is free for other processes: each listing
// holds the camera lock only while it runs. Saving and --exec are as for
// capture --download (shooting.h). Ctrl+C or SIGTERM ends it after the file
// in flight, with a summary line.
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "cli/command_table.h"
#include "cli/os/interrupt.h"
#include "cli/shooting/shooting.h"

namespace kamvio::cli {
namespace {

struct WatchOptions {
  SaveOptions save;
  double poll = 1.0;
  unsigned count = 0;  // 0: until Ctrl+C
};

std::string Key(const CameraFile& f) {
  std::string key = DisplayPath(f);
  for (char& ch : key) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return key;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

int Watch(const WatchOptions& o, const Camera& camera) {
  Saver saver;
  int code = kOk;
  if (!saver.Open(o.save, &code)) return code;
  ExecHooks hooks(o.save.exec, o.save.execTimeout);
  const auto every = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.poll));
  int fresh = 0;
  int stopExit = 0;
  bool gapReported = false;
  std::string stopped;
  std::set<std::string> seen;
  // A listing that could not cover the card may hide new files: said once.
  auto checkGap = [&](const CardListing& card) {
    if (card.Missing() == 0 || gapReported) return;
    Report(ListingGap(card.Missing(), card.total, "files on the card"));
    gapReported = true;
  };
  try {
    CardListing card = ListCard(camera);
    for (const CameraFile& f : card.files) seen.insert(Key(f));
    checkGap(card);
    Json start{{"type", "watching"}, {"files", card.files.size()}, {"poll_seconds", o.poll}, {"output", o.save.output}};
    if (JsonOutput()) {
      EmitJson(start);
    } else if (TextVerbosity() != Verbosity::kQuiet) {
      std::fflush(stdout);
      std::fprintf(stderr, "kamvio: watching %s for new pictures (%zu files there now), every %s s; Ctrl+C ends\n",
                   camera.where.c_str(), card.files.size(), Seconds(o.poll).c_str());
    }
    Clock::time_point nextPoll = Clock::now() + every;
    while (o.count == 0 || fresh < static_cast<int>(o.count)) {
      if (!SleepUntil(nextPoll, &hooks)) break;
      // On a fixed beat; a poll that ran past the next beat is followed at once.
      nextPoll += every;
      card = ListCard(camera);
      checkGap(card);
      std::vector<CameraFile> found;
      std::set<std::string> now;
      for (const CameraFile& f : card.files) {
        now.insert(Key(f));
        if (seen.count(Key(f)) == 0) found.push_back(f);
      }
      seen = std::move(now);
      for (const CameraFile& f : found) {
        if (Interrupted() || (o.count > 0 && fresh >= static_cast<int>(o.count))) break;
        ++fresh;
        const std::string path = DisplayPath(f);
        InFlight inFlight(path);
        std::string local;
        const Saver::Result r = saver.Save(camera, path, &local);
        if (r == Saver::Result::kSaved) hooks.Start(local);
        if (r == Saver::Result::kStop) {
          stopped = saver.Counts().stopped;
          break;
        }
      }
      if (!stopped.empty()) break;
      hooks.Check();
    }
  } catch (const CommandFailure& f) {
    stopExit = Report(f.failure);
    stopped = f.failure.name;
  }
  hooks.Finish();
  const bool interrupted = Interrupted();
  const Tally& t = saver.Counts();
  std::string text = "new " + std::to_string(fresh) + ", saved " + std::to_string(t.imported) + ", skipped " +
                     std::to_string(t.skipped) + ", failed " + std::to_string(t.failed);
  if (hooks.Enabled()) text += ", exec failed " + std::to_string(hooks.Failed());
  if (interrupted) text += ", interrupted";
  if (!stopped.empty()) text += ", stopped (" + stopped + ")";
  Json j{{"type", "summary"},         {"new", fresh},
         {"saved", t.imported},       {"skipped", t.skipped},
         {"failed", t.failed},        {"exec_failed", hooks.Failed()},
         {"interrupted", interrupted}};
  j["stopped"] = stopped.empty() ? Json(nullptr) : Json(stopped);
  Emit(text, j);
  if (interrupted) return kInterrupted;
  if (stopExit != 0) return stopExit;
  return !stopped.empty() || gapReported || t.failed > 0 || !t.incomplete.empty() || hooks.Failed() > 0 ? kFailed
                                                                                                          : kOk;
}

}  // namespace

CommandRow WatchCommand() {
  auto opt = std::make_shared<WatchOptions>();
  CommandRow row;
  row.name = "watch";
  row.help = "Import each new picture as it appears on the card (taken on the camera or by another process), "
             "until Ctrl+C";
  row.options = [opt](CLI::App& c) {
    AddSaveOptions(c, &opt->save);
    c.add_option("--poll", opt->poll, "Seconds between two looks at the card's listing (default 1)")
        ->check(CLI::Range(0.05, 3600.0))
        ->type_name("SECONDS");
    c.add_option("--count", opt->count, "Stop after N new files (default: until Ctrl+C)")
        ->check(CLI::Range(1u, 10000000u))
        ->type_name("N");
  };
  row.usage = [opt](const CLI::App& sub) { return SaveUsage(opt->save, sub); };
  row.run = [opt](Camera* camera) { return Watch(*opt, *camera); };
  row.otherWords = {{"wait-event", "watch"}, {"monitor", "watch"}};
  return row;
}

}  // namespace kamvio::cli
