// SPDX-License-Identifier: MIT
// capture: take a picture. The new file's path alone goes to standard
// output, so `kamvio get "$(kamvio capture)"` works; its size is a detail.
//
// Tethered and time-lapse shooting: --download saves each picture as it is
// taken (shooting.h says how), --interval SECONDS [--frames N] shoots a
// series on the drift-free schedule of schedule.h. A series ends after its
// frames, at Ctrl+C or SIGTERM (after the shot in flight), or when shooting
// or saving can go no further; it always ends with a summary line.
#include <cmath>
#include <memory>
#include <set>
#include <string>

#include "cli/command_table.h"
#include "cli/os/interrupt.h"
#include "cli/shooting/schedule.h"
#include "cli/shooting/shooting.h"

namespace kamvio::cli {
namespace {

// One instance is shared by the row's functions: parsing writes into it, then Usage and the run
// read it.
struct CaptureOptions {
  bool download = false;
  SaveOptions save;
  double interval = 0;  // seconds; 0: one shot
  unsigned frames = 0;  // with an interval; 0: until Ctrl+C
};

std::string Usage(const CaptureOptions& o, const CLI::App& sub) {
  // count() tells whether the option was typed, which its value cannot: a typed value may equal
  // the default.
  if (sub.count("--frames") > 0 && o.interval <= 0) return "--frames goes with --interval";
  if (!o.download) {
    for (const char* name : {"--output", "--filename", "--exec", "--exec-timeout"}) {
      if (sub.count(name) > 0) return std::string(name) + " goes with --download";
    }
    return "";
  }
  return SaveUsage(o.save, sub);
}

// The plain capture: the path alone.
int CaptureOne(const Camera& camera) {
  std::string made;
  try {
    // A camera error ends the command here, before anything has gone to standard output as a path.
    made = TakePicture(camera);
  } catch (const qxkamvio::CameraError& e) {
    return Report(FromCameraError(e, "", "capture-failed", e.what()));
  }
  Json o{{"type", "captured"}, {"camera", made}};
  uint64_t size = 0;
  Failure ignored;
  // The picture exists by now, so a failed size query is dropped on purpose: the path is still
  // printed and the exit code stays kOk, with "size" left out of the JSON.
  if (FileSize(camera, FromListed(made), &size, &ignored)) {
    o["size"] = size;
    Detail(made + ": " + std::to_string(size) + " bytes");
  }
  Emit(made, o);
  return kOk;
}

// Whole milliseconds, with the rest cut off: 1999 microseconds give 1.
long long Ms(int64_t us) { return static_cast<long long>(us / 1000); }

// Two decimals, for messages: 1500000 microseconds give "1.50".
std::string SecondsText(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1e6);
  return text;
}

// What a series did, for its summary and exit code.
struct SeriesCounts {
  int shots = 0;
  int late = 0;
  int missed = 0;
  int leftOnCard = 0;  // taken, not saved because Ctrl+C came first
  // The name of the failure that ended the series, or the saver's own reason; empty when the
  // frames ran out or Ctrl+C ended it.
  std::string stopped;
};

void EmitSeriesSummary(const CaptureOptions& o, const SeriesCounts& c, const Saver& saver, const ExecHooks& hooks,
                       bool interrupted) {
  const Tally& t = saver.Counts();
  const bool series = o.interval > 0;
  std::string text = "shots " + std::to_string(c.shots);
  if (series && o.frames > 0) text += " of " + std::to_string(o.frames);
  if (series) text += ", late " + std::to_string(c.late) + ", missed " + std::to_string(c.missed);
  if (o.download) {
    text += ", saved " + std::to_string(t.imported) + ", failed " + std::to_string(t.failed);
    if (t.skipped > 0) text += ", skipped " + std::to_string(t.skipped);
    if (c.leftOnCard > 0) text += ", left on the card " + std::to_string(c.leftOnCard);
  }
  if (hooks.Enabled()) text += ", exec failed " + std::to_string(hooks.Failed());
  if (interrupted) text += ", interrupted";
  if (!c.stopped.empty()) text += ", stopped (" + c.stopped + ")";
  Json j{{"type", "summary"}, {"shots", c.shots}};
  // Three cases: the number asked for, null for a series without an end, and 1 for a single shot
  // with --download, which has no interval.
  j["frames"] = series && o.frames > 0 ? Json(o.frames) : series ? Json(nullptr) : Json(1);
  j["late"] = c.late;
  j["missed"] = c.missed;
  j["saved"] = t.imported;
  j["skipped"] = t.skipped;
  j["failed"] = t.failed;
  j["left_on_card"] = c.leftOnCard;
  j["exec_failed"] = hooks.Failed();
  j["interrupted"] = interrupted;
  j["stopped"] = c.stopped.empty() ? Json(nullptr) : Json(c.stopped);
  Emit(text, j);
}

// Also runs the single shot with --download, as a series of one frame without a schedule. Failures
// after the start leave the loop with break instead of return, so the hooks are finished and the
// summary is printed on those ways out too.
int Series(const CaptureOptions& o, const Camera& camera) {
  const bool series = o.interval > 0;
  const uint64_t frames = series ? o.frames : 1;  // 0: until Ctrl+C
  Saver saver;
  int code = kOk;
  // Opened before the first shot, so an output folder that cannot be used costs no picture.
  if (o.download && !saver.Open(o.save, &code)) return code;
  ExecHooks hooks(o.download ? o.save.exec : "", o.save.execTimeout);
  // The interval in whole microseconds: 0.01 s becomes 10000. Keeping the schedule in integers
  // means that multiplying by the frame number adds no rounding error.
  const int64_t intervalUs = std::max<int64_t>(1, std::llround(o.interval * 1e6));
  const auto sinceStart = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  };
  const Clock::time_point start = Clock::now();
  SeriesCounts c;
  int stopExit = 0;
  // Zero-based number of the first frame not yet dealt with; messages and JSON show it plus one.
  uint64_t next = 0;
  while (frames == 0 || next < frames) {
    if (Interrupted()) break;
    Slot slot;
    if (series) {
      slot = NextSlot(sinceStart(start), intervalUs, next, frames);
      // The wake-up time is counted from the start of the series, not from now, so delays do not
      // add up: with 10 s intervals, frame 3 is due at 30 s however long the earlier shots took. A
      // false return ends the series.
      if (slot.waitUs > 0 &&
          !SleepUntil(start + std::chrono::microseconds(static_cast<int64_t>(slot.frame) * intervalUs), &hooks)) {
        break;
      }
    }
    const std::string of = frames > 0 ? "/" + std::to_string(frames) : "";
    if (slot.missed > 0) {
      // One report per gap, however many slots it covers.
      const uint64_t first = next + 1;
      // The missed frames run from next up to the one before slot.frame, zero-based. With next 3
      // and slot.frame 5, frames 3 and 4 were missed, reported as shots 4 to 5.
      const uint64_t last = slot.frame;
      const std::string which = first == last ? "shot " + std::to_string(first) + of + " was"
                                              : "shots " + std::to_string(first) + " to " + std::to_string(last) + of +
                                                    " were";
      Failure f{kFailed, "shot-missed",
                which + " missed: " + (first == last ? "its time (" : "their times (from ") +
                    SecondsText(static_cast<int64_t>(next) * intervalUs) +
                    " s into the series) passed while the work before ran",
                "a longer --interval leaves time for each download", 0};
      f.details = Json{{"first_frame", first}, {"last_frame", last},
                       {"due_ms", Ms(static_cast<int64_t>(next) * intervalUs)}};
      Report(f);
      c.missed += static_cast<int>(slot.missed);
    }
    next = slot.frame;
    const std::string label = "shot " + std::to_string(next + 1) + of;
    InFlight inFlight(label);
    // Taken before the shutter call, so the lateness reported below leaves out the time the camera
    // needs for the picture.
    const int64_t startedUs = sinceStart(start);
    std::string made;
    try {
      made = TakePicture(camera);
    } catch (const qxkamvio::CameraError& e) {
      Failure f = FromCameraError(e, "", "capture-failed", e.what());
      // An error without a camera code on a closed session means the connection is gone, so it is
      // reported as no answer and not as a refused capture.
      if (e.Code() == 0 && !camera.session.Connected()) f = NoAnswer(label + " failed: the camera did not answer", camera.where);
      stopExit = Report(f);
      c.stopped = f.name;
      break;
    }
    ++c.shots;
    ++next;
    Json shot{{"type", "captured"}, {"camera", made}};
    std::string text = made;
    if (series) {
      const int64_t dueUs = static_cast<int64_t>(slot.frame) * intervalUs;
      // A shot that had to wait for its time is not late, and a delay up to kLateAfterUs is
      // tolerated. If a shot due at 20 s starts at 23.5 s and counts as late, late_ms is 3500.
      const bool late = slot.waitUs == 0 && slot.lateUs > kLateAfterUs;
      shot["frame"] = slot.frame + 1;
      shot["frames"] = frames > 0 ? Json(frames) : Json(nullptr);
      shot["due_ms"] = Ms(dueUs);
      shot["started_ms"] = Ms(startedUs);
      shot["late_ms"] = late ? Ms(startedUs - dueUs) : 0;
      text = label + " " + made;
      if (late) {
        ++c.late;
        text += " (started " + SecondsText(startedUs - dueUs) + " s late: the work before it ran past its time)";
      }
    }
    Emit(text, shot);
    if (!o.download) continue;
    std::string local;
    // After Ctrl+C no new download is begun. The picture is already on the card, so it is counted
    // as left there and not as failed.
    Saver::Result saved = Interrupted() ? Saver::Result::kNotSaved : saver.Save(camera, made, &local);
    if (saved == Saver::Result::kSaved) hooks.Start(local);
    if (saved == Saver::Result::kNotSaved) {
      ++c.leftOnCard;
      Detail(made + " stays on the card: Ctrl+C came before its download");
    }
    // The saver cannot go on, so further shots would not be saved either; its reason goes into the
    // summary.
    if (saved == Saver::Result::kStop) {
      c.stopped = saver.Counts().stopped;
      break;
    }
    hooks.Check();
  }
  // Must come before the summary and the exit code, which both read hooks.Failed().
  hooks.Finish();
  // Read once, so the summary and the exit code agree even if Ctrl+C arrives between them.
  const bool interrupted = Interrupted();
  EmitSeriesSummary(o, c, saver, hooks, interrupted);
  // An interrupt outranks a camera failure, which outranks the general kFailed. Missed shots make
  // the series fail; late ones do not.
  if (interrupted) return kInterrupted;
  if (stopExit != 0) return stopExit;
  const Tally& t = saver.Counts();
  return !c.stopped.empty() || c.missed > 0 || t.failed > 0 || !t.incomplete.empty() || hooks.Failed() > 0
             ? kFailed
             : kOk;
}

}  // namespace

CommandRow CaptureCommand() {
  // The functions below each hold a share of this struct. CLI11 keeps references to its fields
  // until parsing, long after this function has returned.
  auto opt = std::make_shared<CaptureOptions>();
  CommandRow row;
  row.name = "capture";
  row.help = "Take a picture and print the new file's path (its size with -v or --json); --download saves it, "
             "--interval shoots a time-lapse";
  row.options = [opt](CLI::App& c) {
    c.add_flag("-d,--download", opt->download,
               "Save each picture as it is taken, as an import does: its own name in the output folder (or "
               "--filename), never over another file, recorded in DIR/.kamvio/imported.jsonl");
    // The lower bound keeps a typed interval above zero, so 0 can stand for "no interval"
    // throughout.
    c.add_option("--interval", opt->interval,
                 "A time-lapse: a shot every SECONDS, shot k at k intervals after the first whatever the "
                 "downloads take; a shot that cannot start on time is reported late or missed")
        ->check(CLI::Range(0.01, 604800.0))
        ->type_name("SECONDS");
    // At least 1, so that 0 can come from the default alone and mean a series without an end.
    c.add_option("--frames", opt->frames, "With --interval: the number of shots (default: until Ctrl+C)")
        ->check(CLI::Range(1u, 10000000u))
        ->type_name("N");
    AddSaveOptions(c, &opt->save);
  };
  row.usage = [opt](const CLI::App& sub) { return Usage(*opt, sub); };
  row.run = [opt](Camera* camera) {
    // Either option leads to Series; --frames alone cannot get this far, since Usage refuses it.
    if (!opt->download && opt->interval <= 0) return CaptureOne(*camera);
    return Series(*opt, *camera);
  };
  row.otherWords = {{"shoot", "capture"}, {"snap", "capture"}, {"tether", "capture --download"},
                    {"timelapse", "capture --interval SECONDS --frames N"}};
  return row;
}

}  // namespace kamvio::cli
