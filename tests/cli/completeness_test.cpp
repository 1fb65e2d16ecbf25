// SPDX-License-Identifier: MIT
// End-to-end tests of kamvio at scale and with a camera that misbehaves:
// never a silent omission, never a failure reported as success, one import
// per output folder, an append-only ledger, Ctrl+C that answers at once.
#include <nlohmann/json.hpp>
#include <set>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(KamvioCli, EveryFileIsListedOrTheGapIsNamedWithANonzeroExit) {
  struct Row {
    const char* what;
    int files, perFolder;
    bool outOfTheRule;  // the 163 past the listings named against the naming rule
    std::vector<std::string> args;
    int code;
    size_t lines;
    const char* says;
  };
  const Row rows[] = {
      // A folder listing holds 255 entries; the card listing has the rest.
      {"folder of 300", 300, 300, false, {"ls", "DCIM/100KAMVI"}, 0, 300, ""},
      // The card listing holds 4,437 files; the folders' listings have the rest.
      {"card of 4600 in folders of 200", 4600, 200, false, {"ls"}, 0, 4600, ""},
      // Past both, the camera's naming rule finds them by name.
      {"card of 4600 in one folder", 4600, 4600, false, {"ls"}, 0, 4600,
       "found 163 files the listings could not reach"},
      {"folder of 4600", 4600, 4600, false, {"ls", "DCIM/100KAMVI"}, 0, 4600,
       "found 163 files the listings could not reach"},
      // Names the rule does not give stay out of reach, and are counted.
      {"card of 4600, 163 not by the rule", 4600, 4600, true, {"ls"}, 1, 4437,
       "163 of 4600 files on the card could not be listed"},
      {"folder of 4600, 163 not by the rule", 4600, 4600, true, {"ls", "DCIM/100KAMVI"}, 1, 4437,
       "163 of 4600 entries of DCIM/100KAMVI"},
  };
  for (const Row& row : rows) {
    const fs::path card = root_ / "big";
    fs::remove_all(card);
    MakeCard(card, row.files, row.perFolder);
    if (row.outOfTheRule) OutOfTheNamingRule(card / "DCIM/100KAMVI", 4438, 4600);
    std::vector<std::string> args = {"--virtual", card.string()};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Result r = Run(args);
    EXPECT_EQ(r.code, row.code) << row.what << "\n" << r.err;
    EXPECT_EQ(Lines(r.out), row.lines) << row.what;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << row.what << "\n" << r.err;
    if (row.code != 0) {
      EXPECT_NE(r.err.find("kamvio rm --imported DIR"), std::string::npos) << r.err;
    }
  }
  // The JSON error carries the counts.
  Result r = Run({"--json", "--virtual", (root_ / "big").string(), "ls"});
  const nlohmann::json last = nlohmann::json::parse(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1));
  EXPECT_EQ(last["name"], "listing-incomplete");
  EXPECT_EQ(last["total"], 4600);
  EXPECT_EQ(last["listed"], 4437);
  EXPECT_EQ(last["missing"], 163);
}

TEST_F(KamvioCli, APictureTakenPastTheListingsIsFoundByItsName) {
  // The card listing holds 4,437 files: the next picture is in no listing.
  const fs::path card = root_ / "full";
  MakeCard(card, 4437, 4437);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"capture"}, {"capture", "--download", "-o", out_.string()}}) {
    std::vector<std::string> all = {"--virtual", card.string()};
    all.insert(all.end(), args.begin(), args.end());
    Result r = Run(all);
    ASSERT_EQ(r.code, 0) << args.size() << "\n" << r.err;
    const std::string made = args.size() == 1 ? "DCIM/100KAMVI/IMG_4438.JPG" : "DCIM/100KAMVI/IMG_4439.JPG";
    EXPECT_NE(r.out.find(made), std::string::npos) << r.out;
  }
  EXPECT_EQ(ReadFile(out_ / "IMG_4439.JPG"), ReadFile(card / "DCIM/100KAMVI/IMG_4439.JPG"));
}

TEST_F(KamvioCli, AnImportThatCannotCoverTheCardSaysSoAndFails) {
  const fs::path card = root_ / "big";
  MakeCard(card, 4600, 4600);
  OutOfTheNamingRule(card / "DCIM/100KAMVI", 4438, 4600);
  // Everything listable is already in place (same bytes and time): the
  // import only has to judge, not to download.
  fs::create_directories(out_ / "DCIM/100KAMVI");
  for (const auto& e : fs::directory_iterator(card / "DCIM/100KAMVI")) {
    fs::create_hard_link(e.path(), out_ / "DCIM/100KAMVI" / e.path().filename());
  }
  Result r = Run({"--json", "--virtual", card.string(), "get", "--all", "-o", out_.string()});
  EXPECT_EQ(r.code, 1) << r.err;
  nlohmann::json summary, error;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json o = nlohmann::json::parse(line);
    if (o["type"] == "summary") summary = o;
    if (o["type"] == "error") error = o;
  }
  EXPECT_EQ(summary["skipped"], 4437) << r.out.substr(0, 2000);
  EXPECT_EQ(summary["camera_files"], 4600);
  EXPECT_EQ(summary["not_listed"], 163);
  EXPECT_EQ(error["name"], "listing-incomplete");
}

TEST_F(KamvioCli, ACameraThatDoesNotAnswerTheListingIsNoEmptyCard) {
  StartCamera(card_, {"silence:cmd=0x40,every"});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls"}, {"get", "--all", "-o", out_.string()}, {"status"}}) {
    std::vector<std::string> all = {"--device", Socket(), "--timeout", "0.3"};
    all.insert(all.end(), args.begin(), args.end());
    Result r = Run(all);
    EXPECT_EQ(r.code, 3) << args[0] << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("did not answer"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("imported 0"), std::string::npos) << r.out;
  }
  // An empty card is still an empty card.
  StopCamera();
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty / "DCIM/100KAMVI");
  Result r = Run({"--virtual", empty.string(), "ls"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(KamvioCli, TwoImportsIntoOneFolderTakeTurnsAndRecordEachFileOnce) {
  for (int i = 3; i <= 8; ++i) {
    fs::copy_file(card_ / "DCIM/100KAMVI/IMG_0001.JPG", card_ / ("DCIM/100KAMVI/IMG_000" + std::to_string(i) + ".JPG"));
  }
  StartCamera(card_, {"delay:ms=20,every"});
  const std::vector<std::string> import = {KAMVIO_BINARY, "--device", Socket(), "get", "--all", "-o", out_.string()};
  const pid_t first = Spawn(import, "first");
  const pid_t second = Spawn(import, "second");
  Result a = Wait(first, "first");
  Result b = Wait(second, "second");
  EXPECT_EQ(a.code, 0) << a.err;
  EXPECT_EQ(b.code, 0) << b.err;
  EXPECT_NE((a.err + b.err).find("waiting for the import into " + out_.string()), std::string::npos) << a.err << b.err;
  const size_t files = Tree(card_ / "DCIM/100KAMVI").size();
  // Each file downloaded once, by one of them, and recorded once.
  const std::string saved = a.out + b.out;
  EXPECT_EQ(static_cast<size_t>(std::count(saved.begin(), saved.end(), '\n')) - 2, files) << saved;
  std::set<std::string> cameras;
  size_t entries = 0;
  std::istringstream ledger(ReadFile(out_ / ".kamvio/imported.jsonl"));
  for (std::string line; std::getline(ledger, line); ++entries) {
    cameras.insert(nlohmann::json::parse(line)["camera"].get<std::string>());
  }
  EXPECT_EQ(entries, files);
  EXPECT_EQ(cameras.size(), files);
}

TEST_F(KamvioCli, AnImportWritesLittleMoreThanThePhotosAndItsLedgerOnlyGrows) {
  const fs::path card = root_ / "big";
  MakeCard(card, 2000, 2000);
  // tmpfs where there is one: sync costs nothing there, the bytes are the same.
  const fs::path out = fs::exists("/dev/shm") ? fs::path("/dev/shm") / root_.filename() : out_;
  unsigned long long written = 0;
  pid_t pid = Spawn({KAMVIO_BINARY, "-q", "--virtual", card.string(), "get", "--all", "-o", out.string()}, "import");
  Result r = WaitCountingWrites(pid, "import", &written);
  const std::vector<std::string> saved = Tree(out / "DCIM/100KAMVI");
  const std::string ledger = ReadFile(out / ".kamvio/imported.jsonl");
  fs::remove_all(out);
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(saved.size(), 2000u);
  const unsigned long long photos = 2000ull * fs::file_size(root_ / "photo.jpg");
  EXPECT_GT(written, photos);
  EXPECT_LT(written, 2 * photos) << "wrote " << written << " bytes for " << photos << " bytes of photos";
  EXPECT_EQ(Lines(ledger), 2000u);
}

TEST_F(KamvioCli, ATornLastLedgerLineIsRecognisedAndTheFileRecordedAgain) {
  ASSERT_EQ(OnCard({"get", "--all", "-o", out_.string()}).code, 0);
  const fs::path ledger = out_ / ".kamvio/imported.jsonl";
  std::string text = ReadFile(ledger);
  // A crash in the middle of the second line's append.
  const size_t second = text.find('\n') + 1;
  WriteFile(ledger, text.substr(0, second + 20));
  Result r = OnCard({"-v", "get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("imported 0, skipped 2, failed 0"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("last line was cut short"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(ledger), text);
  // rm --imported trusts the restored entry.
  r = OnCard({"rm", "--imported", out_.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Tree(card_ / "DCIM/100KAMVI").empty());
}

}  // namespace

TEST_F(KamvioCli, ABatchStopsWhenTheCameraStopsAnsweringAndKeepsWhatFinished) {
  for (int i = 3; i <= 9; ++i) {
    fs::copy_file(card_ / "DCIM/100KAMVI/IMG_0001.JPG", card_ / ("DCIM/100KAMVI/IMG_000" + std::to_string(i) + ".JPG"));
  }
  struct Row {
    const char* what;
    int signal;  // sent to the camera once the first file is saved
  };
  for (const Row& row : {Row{"stopped", SIGSTOP}, Row{"killed", SIGKILL}}) {
    fs::remove_all(out_);
    // Slow blocks, so the camera goes away in the middle of the batch.
    StartCamera(card_, {"delay:cmd=0x42,ms=40,every"});
    const pid_t import = Spawn({KAMVIO_BINARY, "--device", Socket(), "--timeout", "0.5", "get", "--all", "-o",
                                out_.string()},
                               "import");
    for (int i = 0; i < 1000 && ReadFile(root_ / "import.out").find("saved") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(camera_, row.signal);
    Result r = Wait(import, "import");
    kill(camera_, SIGCONT);
    StopCamera();
    EXPECT_EQ(r.code, 3) << row.what << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("the camera stopped answering"), std::string::npos) << row.what << "\n" << r.err;
    // One message, not one per file left.
    EXPECT_EQ(r.err.find("the download failed"), std::string::npos) << row.what << "\n" << r.err;
    EXPECT_NE(r.out.find("stopped (camera-gone)"), std::string::npos) << row.what << "\n" << r.out;
    // What finished is whole and recorded.
    const std::vector<std::string> saved = Tree(out_ / "DCIM/100KAMVI");
    EXPECT_GE(saved.size(), 1u) << row.what;
    EXPECT_LT(saved.size(), 9u) << row.what;
    for (const std::string& f : saved) {
      EXPECT_EQ(ReadFile(out_ / "DCIM/100KAMVI" / f), ReadFile(card_ / "DCIM/100KAMVI" / f)) << f;
    }
    EXPECT_EQ(Lines(ReadFile(out_ / ".kamvio/imported.jsonl")), saved.size()) << row.what;
  }
}
