// SPDX-License-Identifier: MIT
// End-to-end tests of tethered and time-lapse shooting and of watch: each
// picture saved as an import saves it, a series that keeps its schedule when
// a download is slow, a picture another process takes imported as it
// appears, the --exec command given the saved path as one argument, and
// Ctrl+C mid-series.
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kDir[] = "DCIM/100KAMVI/";

// The JSON lines of a run's standard output.
std::vector<Json> Events(const std::string& out) {
  std::vector<Json> events;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) events.push_back(Json::parse(line));
  }
  return events;
}

std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : events) {
    if (e.value("type", "") == type) out.push_back(e);
  }
  return out;
}

bool HasTemporary(const fs::path& root) {
  for (const std::string& f : Tree(root)) {
    if (f.find(".kamvio-") != std::string::npos) return true;
  }
  return false;
}

// Waits (at most ten seconds) until `file` holds `text`.
bool WaitForText(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(KamvioCli, CaptureDownloadSavesTheNewPictureByTheImportRules) {
  struct Row {
    std::vector<std::string> args;
    std::string existing;  // a local file of the user's there before, or ""
    std::string saved;     // the name it is saved under; "" = the camera's
  };
  const Row rows[] = {
      {{}, "", ""},
      {{"--filename", "shot-%n.%C"}, "", "shot-0001.JPG"},
      // Never over the user's file: the next free name.
      {{"--filename", "fixed.%C"}, "fixed.JPG", "fixed~1.JPG"},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path out = root_ / ("out" + std::to_string(++n));
    fs::create_directories(out);
    if (!row.existing.empty()) WriteFile(out / row.existing, "mine");
    std::vector<std::string> args = {"--json", "capture", "--download", "-o", out.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r = OnCard(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const std::vector<Json> events = Events(r.out);
    const std::vector<Json> shots = OfType(events, "captured");
    const std::vector<Json> saved = OfType(events, "saved");
    ASSERT_EQ(shots.size(), 1u) << r.out;
    ASSERT_EQ(saved.size(), 1u) << r.out;
    const std::string made = shots[0]["camera"];
    const std::string name = row.saved.empty() ? fs::path(made).filename().string() : row.saved;
    EXPECT_EQ(saved[0]["local"], (out / name).string()) << r.out;
    EXPECT_EQ(ReadFile(out / name), ReadFile(card_ / made)) << name;
    if (!row.existing.empty()) {
      EXPECT_EQ(ReadFile(out / row.existing), "mine");
    }
    EXPECT_NE(ReadFile(out / ".kamvio/imported.jsonl").find("\"local\":\"" + name + "\""), std::string::npos);
    EXPECT_FALSE(HasTemporary(out));
    const Json summary = OfType(events, "summary").at(0);
    EXPECT_EQ(summary["shots"], 1);
    EXPECT_EQ(summary["saved"], 1);
  }
}

TEST_F(KamvioCli, ATimeLapseKeepsItsScheduleWhenADownloadIsSlow) {
  struct Row {
    int frames;
    int delayMs;    // the first download's reply is held this long
    int lateFrame;  // the frame that cannot start on time, 0 for none
  };
  // Shorter than the interval: the next shot is still on time. Longer: it
  // starts late, reported, and the shot after it is on time again.
  for (const Row& row : {Row{5, 500, 0}, Row{3, 1300, 2}}) {
    if (camera_ > 0) StopCamera();
    fs::remove_all(out_);
    StartCamera(card_, {"delay:cmd=0x42,nth=1,ms=" + std::to_string(row.delayMs)});
    Result r = Run({"--json", "--device", Socket(), "capture", "--download", "-o", out_.string(), "--interval", "1",
                    "--frames", std::to_string(row.frames)});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const std::vector<Json> events = Events(r.out);
    const std::vector<Json> shots = OfType(events, "captured");
    ASSERT_EQ(shots.size(), static_cast<size_t>(row.frames)) << r.out;
    for (int k = 0; k < row.frames; ++k) {
      const Json& shot = shots[static_cast<size_t>(k)];
      EXPECT_EQ(shot["frame"], k + 1);
      EXPECT_EQ(shot["due_ms"], 1000 * k);
      const long long started = shot["started_ms"];
      if (k + 1 == row.lateFrame) {
        // Once the slow download is done: late by what it overran, reported.
        EXPECT_GT(started, 1000 * k + row.delayMs - 1000 - 100) << shot;
        EXPECT_GT(shot["late_ms"].get<long long>(), 0) << shot;
      } else {
        EXPECT_NEAR(started, 1000 * k, 250) << shot;
        EXPECT_EQ(shot["late_ms"], 0) << shot;
      }
      const std::string made = shot["camera"];
      EXPECT_EQ(ReadFile(out_ / fs::path(made).filename()), ReadFile(card_ / made)) << made;
    }
    const Json summary = OfType(events, "summary").at(0);
    EXPECT_EQ(summary["shots"], row.frames);
    EXPECT_EQ(summary["saved"], row.frames);
    EXPECT_EQ(summary["late"], row.lateFrame > 0 ? 1 : 0);
    EXPECT_EQ(summary["missed"], 0);
  }
}

TEST_F(KamvioCli, WatchImportsAPictureAnotherProcessTakes) {
  StartCamera(card_, {});
  const fs::path backup = root_ / "backup";
  const pid_t watch = Spawn({KAMVIO_BINARY, "--json", "--device", Socket(), "watch", "-o", out_.string(), "--backup",
                             backup.string(), "--poll", "0.1", "--count", "1"},
                            "watch");
  ASSERT_TRUE(WaitForText(root_ / "watch.out", "\"watching\"")) << ReadFile(root_ / "watch.err");
  Result shot = Run({"--device", Socket(), "capture"});
  ASSERT_EQ(shot.code, 0) << shot.err;
  const std::string made = shot.out.substr(0, shot.out.find('\n'));
  // It ends by itself after the one new file; a watch that missed it would
  // run on, so give up on it after a while.
  if (!WaitForText(root_ / "watch.out", "\"summary\"")) kill(watch, SIGKILL);
  Result r = Wait(watch, "watch");
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const std::vector<Json> events = Events(r.out);
  // Saved into the output folder and its backup, from one download.
  ASSERT_EQ(OfType(events, "saved").size(), 2u) << r.out;
  EXPECT_EQ(OfType(events, "saved")[0]["camera"], made);
  // The new picture only: what was on the card before is left alone.
  for (const fs::path& dir : {out_, backup}) {
    EXPECT_EQ(Tree(dir), (std::vector<std::string>{".kamvio/imported.jsonl", ".kamvio/lock",
                                                   fs::path(made).filename().string()}));
    EXPECT_EQ(ReadFile(dir / fs::path(made).filename()), ReadFile(card_ / made));
  }
  EXPECT_EQ(OfType(events, "summary").at(0)["new"], 1);
}

TEST_F(KamvioCli, ExecGetsTheSavedPathAsOneArgumentAndItsFailuresAreReported) {
  const fs::path log = root_ / "exec.log";
  // A name full of what a shell would act on, were it ever read as code.
  const std::string tricky = "it's $(exit 7);exit 9 %n.%C";
  struct Row {
    std::string exec;
    std::string timeout;
    int code;
    std::string error;  // the error's name, or ""
  };
  const Row rows[] = {
      {"printf '%s\\n' >>'" + log.string() + "'", "60", 0, ""},
      {"false", "60", 1, "exec-failed"},
      {"sleep 30; true", "0.3", 1, "exec-timeout"},
  };
  for (const Row& row : rows) {
    fs::remove_all(out_);
    fs::remove(log);
    const auto start = Clock::now();
    Result r = OnCard({"--json", "capture", "--download", "-o", out_.string(), "--filename", tricky, "--exec", row.exec,
                       "--exec-timeout", row.timeout});
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << row.exec;
    EXPECT_EQ(r.code, row.code) << row.exec << r.err << r.out;
    const std::vector<Json> events = Events(r.out);
    ASSERT_EQ(OfType(events, "saved").size(), 1u) << r.out;
    const std::string local = OfType(events, "saved")[0]["local"];
    EXPECT_EQ(fs::path(local).filename(), "it's $(exit 7);exit 9 0001.JPG");
    const std::vector<Json> errors = OfType(events, "error");
    if (row.error.empty()) {
      EXPECT_TRUE(errors.empty()) << r.out;
      EXPECT_EQ(ReadFile(log), local + "\n");
      EXPECT_EQ(OfType(events, "exec").at(0)["local"], local);
    } else {
      ASSERT_EQ(errors.size(), 1u) << r.out;
      EXPECT_EQ(errors[0]["name"], row.error);
      EXPECT_EQ(errors[0]["local"], local);
      EXPECT_EQ(OfType(events, "summary").at(0)["exec_failed"], 1);
    }
  }
}

TEST_F(KamvioCli, CtrlCMidSeriesEndsWithTheSummaryAndNoTemporary) {
  // A slow camera: the signal comes while a shot is being saved.
  StartCamera(card_, {"delay:ms=30,every"});
  const pid_t pid = Spawn({KAMVIO_BINARY, "--device", Socket(), "capture", "--download", "-o", out_.string(),
                           "--interval", "0.2", "--frames", "100"},
                          "series");
  ASSERT_TRUE(WaitForText(root_ / "series.out", "saved ")) << ReadFile(root_ / "series.err");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(pid, SIGINT);
  Result r = Wait(pid, "series");
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_NE(r.err.find("stopping after shot "), std::string::npos) << r.err;
  EXPECT_FALSE(HasTemporary(out_));
  size_t saved = 0;
  for (const std::string& f : Tree(out_)) {
    if (f.rfind(".kamvio", 0) == 0) continue;
    ++saved;
    EXPECT_EQ(ReadFile(out_ / f), ReadFile(card_ / kDir / f)) << f;
  }
  EXPECT_LT(saved, 100u);
  const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
  EXPECT_EQ(last.rfind("shots ", 0), 0u) << r.out;
  EXPECT_NE(last.find("saved " + std::to_string(saved) + ", failed 0"), std::string::npos) << r.out;
  EXPECT_NE(last.find(", interrupted"), std::string::npos) << r.out;
}

TEST_F(KamvioCli, ShootingOptionsThatDoNotGoTogetherAreUsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  const Row rows[] = {
      {{"capture", "--frames", "3"}, "--frames goes with --interval"},
      {{"capture", "--exec", "true"}, "--exec goes with --download"},
      {{"capture", "-o", "x"}, "--output goes with --download"},
      {{"capture", "--interval", "0"}, "--interval"},
      {{"capture", "--download", "--filename", "../%f.%C"}, "would leave the output folder"},
      {{"watch", "-o", "-"}, "-o - is for get"},
      {{"watch", "--poll", "0"}, "--poll"},
  };
  for (const Row& row : rows) {
    Result r = Run(row.args);
    EXPECT_EQ(r.code, 2) << row.args[1] << r.err;
    EXPECT_NE(r.err.find(row.said), std::string::npos) << r.err;
  }
}

}  // namespace
