// SPDX-License-Identifier: MIT
// End-to-end tests of everyday habits: Ctrl+C that answers at once and keeps
// what arrived, standard output for pipes, commands that chain, and
// messages that blame the right party.
#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

// Runs the kamvio binary as a child process and judges it from outside: by exit code, standard
// output, standard error and the files left on disk. Most tests fill a table of rows, run one
// command per row and compare the result with what the row expects. The fixture supplies the card
// folder, the output folder and the process helpers. The interrupt test instead starts a run
// without waiting for it and follows its captured output files, so that signals land at a known
// point.
const char kDir[] = "DCIM/100KAMVI/";

// Matches the mark anywhere in a listed path, so a leftover in a subfolder counts too.
bool HasTemporary(const fs::path& root) {
  for (const std::string& f : Tree(root)) {
    if (f.find(".kamvio-") != std::string::npos) return true;
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// Waits until `file` holds `text`; how long that took, or 10 s.
Clock::duration WaitFor(const fs::path& file, const std::string& text) {
  const auto start = Clock::now();
  // A timeout is not reported as such: the caller gets a duration of at least 10 s back, which
  // fails any check against a shorter limit. The file is read afresh on each turn because another
  // process is still writing it.
  while (ReadFile(file).find(text) == std::string::npos && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Clock::now() - start;
}

TEST_F(KamvioCli, CtrlCAnswersAtOnceKeepsTheFileThatArrivedAndTwiceAbortsNow) {
  // A third file gives the run something left to do after the second, so its absence at the end
  // proves that the run stopped early.
  fs::copy_file(card_ / kDir / "IMG_0001.JPG", card_ / kDir / "IMG_0003.JPG");
  // Small blocks from a slow camera: each file takes about a second.
  StartCamera(card_, {"delay:ms=30,every"});
  ASSERT_EQ(Run({"--device", Socket(), "prop", "set", "mhbs", "512"}).code, 0);
  // Exit code 130 is the shell convention 128 + 2, where 2 is SIGINT. It is expected after one
  // signal as well as two; what differs is whether the file in progress is completed.
  struct Row {
    int signals;
    int code;
    bool secondKept;
  };
  for (const Row& row : {Row{1, 130, true}, Row{2, 130, false}}) {
    // Each round starts without the previous round's files, which would otherwise satisfy the
    // checks below.
    fs::remove_all(out_);
    const pid_t pid = Spawn({KAMVIO_BINARY, "--device", Socket(), "get", "--all", "-o", out_.string()}, "import");
    // In the middle of the second file.
    WaitFor(root_ / "import.out", "saved");
    // "saved" appears once the first file is done. With about a second per file, 200 ms more falls
    // inside the second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(pid, SIGINT);
    // Waiting for the message before any second signal matters: pending SIGINTs do not queue, so
    // two sent back to back could arrive as one.
    EXPECT_LT(WaitFor(root_ / "import.err", "stopping after DCIM/100KAMVI/IMG_0002.JPG (Ctrl+C again to abort now)"),
              std::chrono::milliseconds(500))
        << ReadFile(root_ / "import.err");
    const auto second = Clock::now();
    if (row.signals == 2) kill(pid, SIGINT);
    Result r = Wait(pid, "import");
    EXPECT_EQ(r.code, row.code) << r.err;
    // Timed only for the abort, since after a single signal the run may still take the rest of the
    // second file to finish.
    if (row.signals == 2) {
      EXPECT_LT(Clock::now() - second, std::chrono::milliseconds(500));
    }
    EXPECT_FALSE(HasTemporary(out_));
    EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0001.JPG"), ReadFile(card_ / kDir / "IMG_0001.JPG"));
    EXPECT_EQ(fs::exists(out_ / kDir / "IMG_0002.JPG"), row.secondKept) << row.signals;
    if (row.secondKept) {
      EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0002.JPG"), ReadFile(card_ / kDir / "IMG_0002.JPG"));
    }
    EXPECT_FALSE(fs::exists(out_ / kDir / "IMG_0003.JPG"));
  }
}

TEST_F(KamvioCli, CommandsChainAndPipe) {
  const std::string card = card_.string();
  // This text is pasted unquoted into a shell command, so the binary and card paths must hold no
  // spaces or shell characters.
  const std::string kamvio = std::string(KAMVIO_BINARY) + " --virtual " + card;
  // capture prints the path alone, so its output is the next command's argument.
  Result r = RunWith({"sh", "-c", kamvio + " get \"$(" + kamvio + " capture)\" -o " + out_.string(), "sh"}, {});
  ASSERT_EQ(r.code, 0) << r.err;
  // The card began with two pictures, so the capture became IMG_0003. A file asked for by name
  // lands directly in the output folder, without its DCIM path.
  EXPECT_EQ(ReadFile(out_ / "IMG_0003.JPG"), ReadFile(card_ / kDir / "IMG_0003.JPG"));
  // -o - writes to standard output, nothing else goes there.
  r = OnCard({"get", "DCIM/100KAMVI/IMG_0002.JPG", "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, ReadFile(card_ / kDir / "IMG_0002.JPG"));
  r = OnCard({"thumb", "DCIM/100KAMVI/IMG_0002.JPG", "-o", "-"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "\x89PNG");
  // The dash must not have been taken as a file name in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "-"));
  // rm takes several files, as get does.
  r = OnCard({"rm", "DCIM/100KAMVI/IMG_0003.JPG", "DCIM/100KAMVI/IMG_0002.JPG"});
  EXPECT_EQ(r.code, 0) << r.err;
  // IMG_0003 exists only because of the capture above, so this step depends on running after it.
  EXPECT_EQ(Tree(card_ / kDir), std::vector<std::string>{"IMG_0001.JPG"});
}

TEST_F(KamvioCli, MessagesNameWhatWasMeantAndBlameTheRightParty) {
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* says;  // on stdout for 0, else on stderr
  };
  const std::string out = out_.string();
  const Row rows[] = {
      {{"get", "DCIM/100KAMVI", "-o", out}, 1, "DCIM/100KAMVI is a folder, not a file"},
      {{"ls", "DCIM/100KAMVI/IMG_0001.JPG"}, 0, "DCIM/100KAMVI/IMG_0001.JPG\n"},
      {{"import"}, 2, "use 'kamvio get --all -o DIR'"},
      {{"get", "--all", "--filename", "../%f.%C", "-o", out}, 2, "'..' would leave the output folder"},
      {{"get", "--all", "--filename", "/photos/%f.%C", "-o", out}, 2, "give the folder with -o"},
      {{"get", "--all", "-o", "-"}, 2, "-o - writes one file to standard output"},
  };
  for (const Row& row : rows) {
    Result r = OnCard(row.args);
    EXPECT_EQ(r.code, row.code) << row.args[0] << " " << row.args[1] << "\n" << r.err;
    // A successful row is searched on standard output and a refused one on standard error, so a
    // message on the wrong stream fails.
    EXPECT_NE((row.code == 0 ? r.out : r.err).find(row.says), std::string::npos) << r.out << r.err;
  }
  // Another --filename into the same folder: the ledger knows the files.
  ASSERT_EQ(OnCard({"get", "--all", "-o", out}).code, 0);
  // The new pattern leads to paths that do not exist yet, so skipping both files shows that they
  // are not recognised by destination path alone.
  Result r = OnCard({"get", "--all", "--filename", "%Y/%f.%C", "-o", out});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("imported 0, skipped 2, failed 0"), std::string::npos) << r.out;
}

TEST_F(KamvioCli, MistakesInNamesAndOptionsAreRefusedWithWhatToDo) {
  const std::string file = std::string(kDir) + "IMG_0001.JPG";
  const std::string out = out_.string();
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Row rows[] = {
      {{"get", "--filename", "", file, "-o", out}, 2, "kamvio: --filename is empty"},
      {{"get", "--filename", "%Y/%m/", file, "-o", out}, 2, "ends in '/'"},
      {{"get", "--filename", "x", file, "-o", out}, 2, "gives the files no extension: end it in .%C"},
      {{"capture", "--download", "--filename", "", "-o", out}, 2, "kamvio: --filename is empty"},
      {{"ls", "--al"}, 2, "kamvio: The following argument was not expected: --al"},
      {{"thumb", file}, 2, "kamvio: --output is required"},
      {{"prop", "set", "iqlt", "150"}, 1, "JPEG quality of captures, 1 to 100"},
  };
  for (const Row& row : rows) {
    Result r = OnCard(row.args);
    EXPECT_EQ(r.code, row.code) << row.args[0] << " " << row.args[1] << "\n" << r.err;
    // Every row here is refused, so the text is always sought on standard error.
    EXPECT_NE(r.err.find(row.says), std::string::npos) << row.args[0] << " " << row.args[1] << "\n" << r.err;
  }
  EXPECT_FALSE(fs::exists(out_ / "06"));
}

TEST_F(KamvioCli, TwoFilesOfOneNameAskedForByNameBothArrive) {
  fs::create_directories(card_ / "DCIM/101KAMVI");
  // The namesake gets the bytes of IMG_0002, so a swap or an overwrite between the two shows up in
  // the comparisons below.
  WriteFile(card_ / "DCIM/101KAMVI/IMG_0001.JPG", ReadFile(card_ / kDir / "IMG_0002.JPG"));
  // The second pass checks that --force does not let the second file replace the first one from
  // the same command.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--force"}}) {
    fs::remove_all(out_);
    std::vector<std::string> args = {"get", std::string(kDir) + "IMG_0001.JPG", "DCIM/101KAMVI/IMG_0001.JPG", "-o",
                                     out_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = OnCard(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(out_ / "IMG_0001.JPG"), ReadFile(card_ / kDir / "IMG_0001.JPG"));
    // The file named first keeps its plain name, and the later one gets "~1" before the extension.
    EXPECT_EQ(ReadFile(out_ / "IMG_0001~1.JPG"), ReadFile(card_ / "DCIM/101KAMVI/IMG_0001.JPG"));
  }
}

TEST_F(KamvioCli, TheHelpOfEveryCommandKeepsItsLabelsOffTheDescriptions) {
  // help2man makes the man page from this: a label right under a
  // description is run into it ("a FILE shows that file Positionals:").
  Result r = Run({"--help-all"});
  ASSERT_EQ(r.code, 0);
  std::istringstream in(r.out);
  std::string previous;
  for (std::string line; std::getline(in, line); previous = line) {
    // For "  Options:" the first non-space is at 2, which leaves "Options:". On a blank line the
    // search gives npos; min turns that into the line's length, so substr returns an empty string
    // instead of throwing.
    const std::string label = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    if (label == "Positionals:" || label == "Options:" || label == "Subcommands:") {
      EXPECT_EQ(previous, "") << line;
    }
  }
  EXPECT_EQ(Run({"--device", "/nonexistent", "mount", "-d", out_.string()}).code, 2);
}

}  // namespace

namespace kamvio_cli_test {
namespace {

TEST_F(KamvioCli, OnATerminalABatchShowsWhereItStandsBeforeItsFirstResult) {
  // util-linux's script gives the run a terminal.
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "script (util-linux) is not installed";
  struct Row {
    std::string args;
    std::vector<std::string> shown;  // in this order
  };
  const Row rows[] = {
      {"get --all -o " + out_.string(), {"listing the card", "checking", "saved "}},
      {"sheet -o " + (root_ / "sheet.png").string(), {"thumbnails", "encoding ", "saved "}},
  };
  for (const Row& row : rows) {
    const std::string command = std::string(KAMVIO_BINARY) + " --virtual " + card_.string() + " " + row.args;
    // With -e, script exits with the command's own code, which the check below relies on. The
    // typescript goes to /dev/null because the same output is also captured from script itself.
    Result r = Wait(Spawn({"script", "-qec", command, "/dev/null"}, "script"), "script");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    size_t at = 0;
    for (const std::string& word : row.shown) {
      // Each search starts where the previous word was found, so a word that appears only earlier
      // in the output counts as missing.
      at = r.out.find(word, at);
      EXPECT_NE(at, std::string::npos) << row.args << ": no '" << word << "' in its place\n" << r.out;
      // Searching on from npos would report every later word as missing too.
      if (at == std::string::npos) break;
    }
  }
}

}  // namespace
}  // namespace kamvio_cli_test
