// SPDX-License-Identifier: MIT
// End-to-end tests of what kamvio prints: one wording per camera fault in
// every command, JSON lines that round-trip, the everyday polish.
#include <map>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

// Runs kamvio through the fixture's helpers and checks its exit codes, its exact text and the
// fields of its JSON lines. JsonLines turns a run's standard output into one parsed object per
// line; a line that does not parse throws, which fails the running test. Within a test the runs
// share the card and the output folders, so a later run can depend on what an earlier one
// imported, and the order of runs matters.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));  // throws if not JSON
  return lines;
}

TEST_F(KamvioCli, OneFaultReadsTheSameInEveryCommand) {
  const std::string missing = "DCIM/100KAMVI/NOPE.JPG";
  const std::string message = "kamvio: " + missing + ": no such file on the camera (camera code 0x2009)\n";
  const std::vector<std::vector<std::string>> commands = {
      {"info", missing},
      {"get", missing, "-o", out_.string()},
      {"thumb", missing, "-o", (root_ / "t.png").string()},
      {"rm", missing},
  };
  // Each command runs twice, plain and with --json put before the command name. Comparing the
  // whole of r.err also proves that nothing else is printed there beside the one message.
  for (const auto& args : commands) {
    Result r = OnCard(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, message) << args[0];
    std::vector<std::string> json = {"--json"};
    json.insert(json.end(), args.begin(), args.end());
    r = OnCard(json);
    nlohmann::json error = JsonLines(r.out).front();
    EXPECT_EQ(error["type"], "error");
    // JSON carries the code as a number, 8201 here, while the text message writes it in hex.
    EXPECT_EQ(error["code"], 0x2009);
    EXPECT_EQ(error["name"], "no-such-file");
  }
  // Codes of other faults get their names too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> faults = {
      {{"prop", "get", "zzzz"}, "property zzzz: the camera has no property of that name (camera code 0x200C)"},
      {{"prop", "set", "scpn", "12"}, "property scpn: that property cannot be set (camera code 0x200D)"},
      {{"prop", "set", "mhbs", "x1", "--text"},
       "property mhbs: the value has the wrong form for that property (number or text) (camera code 0x200E)"},
  };
  // The rows leave out the "kamvio: " prefix and the newline; adding them here keeps the match
  // exact.
  for (const auto& [args, text] : faults) {
    Result r = OnCard(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kamvio: " + text + "\n");
  }
}

TEST_F(KamvioCli, JsonLinesRoundTripTheListingAndEndBatchesWithASummary) {
  Result r = OnCard({"--json", "ls", "-l"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<nlohmann::json> lines = JsonLines(r.out);
  // Fatal, because lines[0] is read again further down.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  for (const nlohmann::json& entry : lines) {
    const std::string path = entry["path"];
    EXPECT_EQ(entry["type"], "file");
    // The listed path is relative to the card and uses forward slashes, so it joins onto card_ as
    // it stands.
    EXPECT_EQ(entry["size"], fs::file_size(card_ / path));
    // The capture time is the card file's time, read as local time.
    struct stat st {};
    stat((card_ / path).c_str(), &st);
    time_t when = st.st_mtime;
    char text[32];
    struct tm local {};
    // The expected text is built in this process's time zone, so the tool must run in the same one
    // for the two to agree.
    localtime_r(&when, &local);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    EXPECT_EQ(entry["captured"], text);
  }
  // Text mode shows the dates as well.
  r = OnCard({"ls", "-l"});
  // Index 10 is the T between date and time: "2024-05-01T10:20:30" in JSON is looked for as
  // "2024-05-01 10:20:30" in the text listing.
  EXPECT_NE(r.out.find(lines[0]["captured"].get<std::string>().replace(10, 1, " ")), std::string::npos) << r.out;

  r = OnCard({"--json", "--progress", "get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  lines = JsonLines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["imported"], 2);
  int progress = 0, saved = 0;
  for (const nlohmann::json& line : lines) {
    // The comparison counts as 0 or 1, so this adds up the progress lines.
    progress += line["type"] == "progress";
    if (line["type"] == "saved") {
      ++saved;
      // Comparing whole contents, not sizes, shows that each saved file holds the bytes of its own
      // card file.
      EXPECT_EQ(ReadFile(line["local"].get<std::string>()), ReadFile(card_ / line["camera"].get<std::string>()));
    }
  }
  EXPECT_EQ(saved, 2);
  // How many progress events a transfer gives is not fixed, so only their presence is checked; the
  // saved count is exact.
  EXPECT_GT(progress, 0);
}

TEST_F(KamvioCli, ABatchShowsItsStandingAndPrintsAsMuchAsAskedFor) {
  const std::string out = out_.string();
  const std::string one = "DCIM/100KAMVI/IMG_0001.JPG", two = "DCIM/100KAMVI/IMG_0002.JPG";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact
  };
  // The order matters: the first case imports both files, and the two --new cases then find them
  // imported before.
  const std::vector<Case> cases = {
      // -q: the summary alone.
      {{"-q", "get", "--all", "-o", out}, "imported 2, skipped 0, failed 0\n"},
      // --new: one summary line, not a line per skipped file...
      {{"get", "--all", "--new", "-o", out}, "imported 0, skipped 2, failed 0\n"},
      // ...which -v lists.
      {{"-v", "get", "--all", "--new", "-o", out},
       "skipped " + one + ": imported before\nskipped " + two + ": imported before\nimported 0, skipped 2, failed 0\n"},
  };
  for (const Case& c : cases) {
    Result r = OnCard(c.args);
    // The trace reads arguments 0, 2 and 3, so a case needs at least four. The second one shows as
    // "get --new -o".
    SCOPED_TRACE(c.args[0] + " " + c.args[2] + " " + c.args[3]);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // A -v run may write to standard error; the other cases must leave it empty.
    if (c.args[0] != "-v") {
      EXPECT_EQ(r.err, "");
    }
  }
  // JSON keeps a line per skipped file, for scripts.
  Result r = OnCard({"--json", "get", "--all", "--new", "-o", out});
  std::vector<nlohmann::json> lines = JsonLines(r.out);
  // Two skipped files and the closing summary make three lines.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i]["type"], "skipped");
    EXPECT_EQ(lines[i]["reason"], "imported-before");
  }
  EXPECT_EQ(lines[2]["skipped"], 2);

  // Each progress event of a batch carries where the batch stands.
  const uint64_t size1 = fs::file_size(card_ / one), size2 = fs::file_size(card_ / two);
  // A folder not used before in this test, so both files are transferred and both give progress
  // events.
  r = OnCard({"--json", "--progress", "get", "--all", "-o", (root_ / "json").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, int> events;
  for (const nlohmann::json& e : JsonLines(r.out)) {
    if (e["type"] != "progress") continue;
    const std::string path = e["path"];
    ++events[path];
    EXPECT_EQ(e["files"], 2);
    EXPECT_EQ(e["bytes"], size1 + size2);
    // The standing counts finished files only. During the first file it is 0 files and 0 bytes;
    // during the second it is 1 file and size1 bytes, whatever part of the second has arrived.
    // This relies on IMG_0001 being fetched first.
    EXPECT_EQ(e["done_files"], path == one ? 0 : 1) << e;
    EXPECT_EQ(e["done_bytes"], path == one ? 0 : size1) << e;
    EXPECT_TRUE(e["seconds_left"].is_null() || e["seconds_left"].get<long long>() >= 0) << e;
  }
  // Without these two checks, a run that gave no progress events would pass the loop above unseen.
  EXPECT_GT(events[one], 0);
  EXPECT_GT(events[two], 0);

  // On a terminal the same standing leads the progress line.
  const pid_t pid = Spawn({"script", "-qec",
                           std::string(KAMVIO_BINARY) + " --virtual " + card_.string() + " get --all -o " +
                               (root_ / "tty").string(),
                           "/dev/null"},
                          "tty");
  // The script command gives kamvio a pseudo-terminal and, with -e, hands back its exit code. It
  // takes the command as one string for a shell to split, so the paths in it must hold no blanks.
  r = Wait(pid, "tty");
  EXPECT_EQ(r.code, 0) << r.out;
  // Each redraw starts with a carriage return and stays in the captured output, so earlier states
  // of the line can still be found after the run.
  EXPECT_NE(r.out.find("\r0/2, 0.0 MB of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r1/2, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + two + " ["), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("imported 2, skipped 0, failed 0"), std::string::npos) << r.out;
}

TEST_F(KamvioCli, VersionTyposTimeoutAndDebugLog) {
  Result r = Run({"--version"});
  EXPECT_EQ(r.code, 0);
  // rfind with position 0 matches only at the start, so this is a prefix test; a new major version
  // needs a change here.
  EXPECT_EQ(r.out.rfind("kamvio 1.", 0), 0u) << r.out;
  r = Run({"--virtual", card_.string(), "lsit"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("unknown command 'lsit' (did you mean 'ls'?)"), std::string::npos) << r.err;
  // A zero timeout is a usage error, code 2 like the mistyped command, and not a request to wait
  // forever.
  EXPECT_EQ(Run({"--timeout", "0", "status"}).code, 2);

  // A silent camera fails after the --timeout bound.
  StartCamera(card_, {"silence:cmd=any,every"});
  auto start = std::chrono::steady_clock::now();
  r = Run({"--device", Socket(), "--timeout", "0.3", "--debug-log", (root_ / "debug.log").string(), "ls"});
  EXPECT_NE(r.code, 0);
  // The bound is far above the 0.3 seconds asked for, so a slow machine passes while a run that
  // ignores --timeout and hangs does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string log = ReadFile(root_ / "debug.log");
  EXPECT_NE(log.find(" kamvio: run: "), std::string::npos) << log;
  // The run above failed, so this also shows that the exit line is logged for a failing command.
  EXPECT_NE(log.find(" kamvio: exit "), std::string::npos) << log;
  // The library's own trace lines are in it, as the library wrote them.
  EXPECT_NE(log.find("\r\n"), std::string::npos) << log;
}

}  // namespace

namespace {

using namespace kamvio_cli_test;

TEST_F(KamvioCli, CompletionAndHelpAreMadeFromTheCommandTable) {
  // This list is kept by hand: a command dropped from the tool fails the test, but a new one is
  // not checked until it is added here.
  const std::vector<std::string> commands = {"status", "ls",      "info", "get",    "thumb",  "put",
                                             "rm",     "capture", "prop", "counts", "devices"};
  Result help = Run({"--help-all"});
  ASSERT_EQ(help.code, 0) << help.err;
  Result completion = Run({"--bash-completion"});
  ASSERT_EQ(completion.code, 0) << completion.err;
  WriteFile(root_ / "completion.bash", completion.out);
  // bash -n parses the script without running it, so this catches syntax errors and not wrong
  // completions.
  EXPECT_EQ(system(("bash -n " + (root_ / "completion.bash").string()).c_str()), 0) << completion.out;
  for (const std::string& c : commands) {
    // The newlines on both sides ask for the name alone on its line; a bare "get" or "rm" could
    // match inside other words.
    EXPECT_NE(help.out.find("\n" + c + "\n"), std::string::npos) << c << "\n" << help.out;
    // In the script the name must be a case label, indented by four spaces.
    EXPECT_NE(completion.out.find("    " + c + ")"), std::string::npos) << c << "\n" << completion.out;
  }
  // Each command's options are offered after it, local paths completed as such.
  EXPECT_NE(completion.out.find("-a --all --new -o --output --filename -f --force"), std::string::npos);
  // The match includes line break and indentation, so a change in the script's layout must be made
  // here too.
  EXPECT_NE(completion.out.find("--debug-log | --device | -o | --output)\n      _filedir\n"), std::string::npos)
      << completion.out;
}

}  // namespace
