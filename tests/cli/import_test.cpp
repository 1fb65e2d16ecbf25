// SPDX-License-Identifier: MIT
// End-to-end tests of what an import promises: no photo skipped because its
// name is taken, nothing half-written after a signal or a full disk, the
// ledger behind --new and rm --imported, and capture times on saved files.
#include <algorithm>
#include <ctime>
#include <random>

#include "fixture.h"
#include "host/posix/shared_facts.h"

namespace {

using namespace kamvio_cli_test;

// The trailing slash matters: the constant serves as a path component in `out_ / kDir / name` and
// also as a plain text prefix in `std::string(kDir) + c.name`, where a missing slash would break
// the expected message.
const char kDir[] = "DCIM/100KAMVI/";

// Whole seconds only; the fraction of a second is dropped. SetTime writes zero nanoseconds, so
// times set through it compare exactly.
long long MTime(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtime;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The texts counted here, such as "saved ", cannot overlap themselves.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Looks at the whole relative path, so a temporary in a subfolder is found too. The hyphen in the
// pattern keeps the ledger's own folder, .kamvio/, from matching. A root that does not exist gives
// an empty tree and therefore false.
bool HasTemporary(const fs::path& root) {
  for (const std::string& f : Tree(root)) {
    if (f.find(".kamvio-") != std::string::npos) return true;
  }
  return false;
}

// Drives the renaming rule with three different contents competing for IMG_0002.JPG: the user's
// file keeps the plain name, the first card's picture becomes ~1 and the second card's ~2. The
// closing reruns check that each card's pictures are recognised under whatever name they were
// given.
TEST_F(KamvioCli, TwoCardsWithClashingNamesAreBothImportedWhole) {
  // A file of the user's own under a camera name is never the camera's copy.
  fs::create_directories(out_ / kDir);
  WriteFile(out_ / kDir / "IMG_0002.JPG", "mine");
  Result r = OnCard({"get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0002.JPG"), "mine");
  EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0002~1.JPG"), ReadFile(card_ / kDir / "IMG_0002.JPG"));
  EXPECT_NE(r.out.find("IMG_0002~1.JPG"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("imported 2, skipped 0, failed 0"), std::string::npos) << r.out;

  // A second card: the same names, other pictures.
  const fs::path card2 = root_ / "card2";
  fs::create_directories(card2 / kDir);
  // The two pictures are swapped, so each name on the second card holds bytes that differ from
  // those under the same name on the first. The times set below differ as well: 100 and 200
  // seconds against 1 and 2.
  fs::copy_file(card_ / kDir / "IMG_0002.JPG", card2 / kDir / "IMG_0001.JPG");
  fs::copy_file(card_ / kDir / "IMG_0001.JPG", card2 / kDir / "IMG_0002.JPG");
  SetTime(card2 / kDir / "IMG_0001.JPG", 100);
  SetTime(card2 / kDir / "IMG_0002.JPG", 200);
  r = Run({"--virtual", card2.string(), "get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0001.JPG"), ReadFile(card_ / kDir / "IMG_0001.JPG"));
  EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0001~1.JPG"), ReadFile(card2 / kDir / "IMG_0001.JPG"));
  // The suffix is 2 because both earlier names are taken, the plain one by "mine" and ~1 by the
  // first card's picture.
  EXPECT_EQ(ReadFile(out_ / kDir / "IMG_0002~2.JPG"), ReadFile(card2 / kDir / "IMG_0002.JPG"));
  // Every saved file carries its capture time.
  EXPECT_EQ(MTime(out_ / kDir / "IMG_0001.JPG"), MTime(card_ / kDir / "IMG_0001.JPG"));
  EXPECT_EQ(MTime(out_ / kDir / "IMG_0001~1.JPG"), MTime(card2 / kDir / "IMG_0001.JPG"));

  // Both cards again: everything is there, nothing new is written.
  for (const fs::path& card : {card_, card2}) {
    // The listing covers the whole output folder, so a needless further copy such as
    // IMG_0001~2.JPG, or a leftover temporary, would make the two lists differ.
    const std::vector<std::string> before = Tree(out_);
    r = Run({"--virtual", card.string(), "get", "--all", "-o", out_.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("imported 0, skipped 2, failed 0"), std::string::npos) << r.out;
    EXPECT_EQ(Tree(out_), before);
  }
}

// Eight pictures are on the card, two from SetUp and six added here. The import is interrupted
// after its first saved file, then run again against the same camera, which keeps running between
// the two.
TEST_F(KamvioCli, InterruptedImportLeavesNoTemporaryAndItsRerunCompletesTheSet) {
  for (int i = 3; i <= 8; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    fs::copy_file(card_ / kDir / "IMG_0001.JPG", card_ / kDir / name);
    // Gives each copy its own capture time, 30 to 80 seconds after the base time, clear of the 1
    // and 2 seconds SetUp used. The copies share their bytes with IMG_0001, so name and time are
    // what tell them apart.
    SetTime(card_ / kDir / name, 10 * i);
  }
  // A slow camera, so the signal comes in the middle of the batch.
  StartCamera(card_, {"delay:ms=40,every"});
  pid_t pid = Spawn({KAMVIO_BINARY, "--device", Socket(), "get", "--all", "-o", out_.string()}, "import");
  // Polls for up to about ten seconds (1000 times 10 ms) until one file is reported, so the signal
  // finds an import that has finished something and still has work left.
  for (int i = 0; i < 1000 && ReadFile(root_ / "import.out").find("saved") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGINT);
  Result r = Wait(pid, "import");
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_FALSE(HasTemporary(out_));
  // Every file saved is reported, and the summary says it stopped.
  std::vector<std::string> saved = Tree(out_ / kDir);
  // The tree is taken below kDir, which leaves the ledger out, so the count of reported files can
  // be compared with it directly.
  EXPECT_EQ(Count(r.out, "saved "), saved.size()) << r.out;
  EXPECT_LT(saved.size(), 8u) << "the import ended before the signal";
  EXPECT_NE(r.out.find("imported " + std::to_string(saved.size()) + ", skipped 0, failed 0, interrupted"),
            std::string::npos)
      << r.out;

  r = Run({"--device", Socket(), "get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Equal name lists also rule out a second copy under a ~1 name: the rerun must recognise what
  // the interrupted run had already saved.
  ASSERT_EQ(Tree(out_ / kDir), Tree(card_ / kDir));
  for (const std::string& f : Tree(card_ / kDir)) {
    EXPECT_EQ(ReadFile(out_ / kDir / f), ReadFile(card_ / kDir / f)) << f;
  }
}

TEST_F(KamvioCli, SignalWhileWaitingForTheCameraRemovesWhatVirtualCreated) {
  const pid_t holder = HoldTheCameraLock();
  ASSERT_GT(holder, 0);
  pid_t pid = Spawn({KAMVIO_BINARY, "--virtual", card_.string(), "ls"}, "wait");
  // Until it sleeps waiting for the lock.
  const std::string runtime = (root_ / "runtime").string();
  // Both conditions are needed: the lock must be traced to the holder, and the process must
  // already be asleep on it. Signalling earlier could hit it during startup, and the wait itself
  // would go untested.
  auto waiting = [&] {
    return kamvio::host::posix::LockHolderInFolder(runtime, pid, holder) == holder &&
           kamvio::host::posix::SleepsWaitingForLock(pid, pid);
  };
  for (int i = 0; i < 1000 && !waiting(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(waiting());
  kill(pid, SIGTERM);
  Result r = Wait(pid, "wait");
  // Releases the holder only after the signalled process has been reaped. Were the lock freed
  // first, `ls` could obtain it and finish normally instead of ending because of the signal.
  std::ofstream(root_ / "go").close();
  EXPECT_EQ(Wait(holder, "holder").code, 0);
  // Wait reports death by an unhandled SIGTERM as 128 + 15 = 143, so 130 shows that the program
  // handled the signal and exited by itself.
  EXPECT_EQ(r.code, 130) << r.err;
  EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "--virtual left its socket folder behind";
}

TEST_F(KamvioCli, AHeldCameraLockNamesItsHolder) {
  const pid_t holder = HoldTheCameraLock();
  ASSERT_GT(holder, 0);
  pid_t pid = Spawn({KAMVIO_BINARY, "--virtual", card_.string(), "ls"}, "wait");
  const std::string said = "process " + std::to_string(holder) + " (session_probe)";
  // Waits for the message before letting the holder go; otherwise the lock might be free before
  // the waiting process had named anyone.
  for (int i = 0; i < 1000 && ReadFile(root_ / "wait.err").find(said) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ofstream(root_ / "go").close();
  EXPECT_EQ(Wait(holder, "holder").code, 0);
  Result r = Wait(pid, "wait");
  EXPECT_NE(r.err.find("waiting for the camera: " + said), std::string::npos) << r.err;
  // Then it goes on once the lock is free.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("IMG_0001.JPG"), std::string::npos);
}

TEST_F(KamvioCli, AFullDiskOrUnwritableFolderStopsTheBatchWithOneMessage) {
  // Enough pictures that a small disk cannot hold them all.
  for (int i = 3; i <= 9; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    fs::copy_file(card_ / kDir / "IMG_0002.JPG", card_ / kDir / name);
    SetTime(card_ / kDir / name, 10 * i);
  }
  // The folder has to exist beforehand because the tmpfs cases use it as their mount point.
  fs::create_directories(out_);
  const std::string kamvio = KAMVIO_BINARY;
  const std::string get = " --virtual " + card_.string() + " get --all -o " + out_.string();
  struct Case {
    const char* what;
    std::vector<std::string> command;
    const char* message;
  };
  std::vector<Case> cases = {
      {"size limit", {"prlimit", "--fsize=5000", kamvio, "--virtual", card_.string(), "get", "--all", "-o",
                      out_.string()}, "file size limit"},
  };
  // A small tmpfs, mounted in a private mount namespace, where that works.
  if (getuid() == 0 && system("unshare -m true 2>/dev/null") == 0) {
    // These cases need root and a working `unshare -m`; elsewhere only the size limit is tested.
    // `exec` replaces the shell with kamvio, so the exit code and output judged below are its own.
    // Each mount lives in the command's private namespace, so the test itself keeps seeing the
    // ordinary folder underneath.
    cases.push_back({"full tmpfs",
                     {"unshare", "-m", "sh", "-c",
                      "mount -t tmpfs -o size=96k tmpfs " + out_.string() + " && exec " + kamvio + get},
                     "no room"});
    // The expected text starts at "ead-only" so that it matches with either a capital or a small
    // R.
    cases.push_back({"read-only folder",
                     {"unshare", "-m", "sh", "-c",
                      "mount -t tmpfs -o size=1m,ro tmpfs " + out_.string() + " && exec " + kamvio + get},
                     "ead-only file system"});
  }
  for (const Case& c : cases) {
    Result r = Wait(Spawn(c.command, "full"), "full");
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.err;
    // Each message starts with the program's name, so counting that prefix counts the messages.
    EXPECT_EQ(Count(r.err, "kamvio:"), 1u) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    // It stopped at once: not one download per remaining file.
    EXPECT_LE(Count(r.out, "saved "), 5u) << c.what << "\n" << r.out;
    // The picture that met the full disk is not counted as failed: the batch is reported as
    // stopped, which is a different outcome from a fault in one file.
    EXPECT_NE(r.out.find("failed 0, stopped ("), std::string::npos) << c.what << "\n" << r.out;
  }
  EXPECT_FALSE(HasTemporary(out_));
}

TEST_F(KamvioCli, BackupsGetEveryPhotoFromOneDownloadAndAFailingOneIsNamed) {
  for (int i = 3; i <= 9; ++i) {
    const std::string name = "IMG_000" + std::to_string(i) + ".JPG";
    fs::copy_file(card_ / kDir / "IMG_0002.JPG", card_ / kDir / name);
    SetTime(card_ / kDir / name, 10 * i);
  }
  const fs::path full = root_ / "full", readOnly = root_ / "ro", gone = root_ / "gone";
  for (const fs::path& p : {full, readOnly, gone}) fs::create_directories(p);
  struct Case {
    const char* what;
    std::vector<std::string> backups;
    std::vector<std::string> messages;  // one per failing folder, naming it
  };
  std::vector<Case> cases;
  if (getuid() == 0 && system("unshare -m true 2>/dev/null") == 0) {
    cases.push_back({"a full and a read-only backup", {full.string(), readOnly.string()},
                     {"no room in " + full.string(), "the import goes on without " + full.string(),
                      readOnly.string() + "/DCIM: Read-only file system",
                      "the import goes on without " + readOnly.string()}});
  }
  // Kept last on purpose of order: the output folder is wiped before each case, so the `rm
  // --imported` checks after the loop read the ledger this case leaves, with `gone` as its backup
  // folder.
  cases.push_back({"a backup unplugged mid-import", {gone.string()},
                   {"the import goes on without " + gone.string()}});
  for (const Case& c : cases) {
    fs::remove_all(out_);
    std::string command = std::string(KAMVIO_BINARY) + " --device " + Socket() + " get --all -o " + out_.string();
    for (const std::string& b : c.backups) command += " --backup " + b;
    pid_t pid;
    // The number of backups selects the setup: two means the mounted full and read-only folders,
    // one means the folder that is deleted during the run.
    if (c.backups.size() == 2) {
      StartCamera(card_, {});
      pid = Spawn({"unshare", "-m", "sh", "-c",
                   "mount -t tmpfs -o size=64k tmpfs " + full.string() + " && mount -t tmpfs -o size=1m,ro tmpfs " +
                       readOnly.string() + " && exec " + command},
                  "backup");
    } else {
      // A slow camera, and the folder goes while files arrive.
      StartCamera(card_, {"delay:ms=30,every"});
      pid = Spawn({"sh", "-c", "exec " + command}, "backup");
      // Waits until the backup has received a file, so that the folder disappears in mid-import
      // and not before the import has begun to use it.
      for (int i = 0; i < 500 && ReadFile(root_ / "backup.out").find("saved " + gone.string()) == std::string::npos;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      fs::remove_all(gone);
    }
    Result r = Wait(pid, "backup");
    StopCamera();
    // The run is incomplete, each failing folder is named once, the output
    // folder has everything, from one download per file.
    EXPECT_EQ(r.code, 1) << c.what << "\n" << r.out << r.err;
    for (const std::string& m : c.messages) {
      EXPECT_NE(r.err.find(m), std::string::npos) << c.what << ": " << m << "\n" << r.err;
    }
    // A backup that drops out does not make a photo count as failed: all nine reach the output
    // folder, and the lost folder shows in "incomplete" and in exit code 1.
    EXPECT_NE(r.out.find("imported 9, skipped 0, failed 0, incomplete ("), std::string::npos) << c.what << "\n" << r.out;
    for (const std::string& f : Tree(card_ / kDir)) {
      EXPECT_EQ(ReadFile(out_ / kDir / f), ReadFile(card_ / kDir / f)) << c.what << ": " << f;
    }
    EXPECT_FALSE(HasTemporary(out_));
  }
  // rm --imported wants each photo in every folder its import named: the
  // unplugged backup holds only what came before it went.
  Result r = OnCard({"rm", "--imported", out_.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("kept DCIM/100KAMVI/IMG_0009.JPG: " + gone.string() + " is not there"), std::string::npos)
      << r.out;
  // All nine stay on the card although the output folder has whole copies, because the missing
  // backup disqualifies every one of them. Keeping files is not an error, hence exit code 0. With
  // `--any` below, the copies in the output folder are enough and the card is emptied.
  EXPECT_EQ(Tree(card_ / kDir).size(), 9u) << r.out;
  r = OnCard({"rm", "--imported", out_.string(), "--any"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Tree(card_ / kDir).empty()) << r.out;
}

TEST_F(KamvioCli, FilesATransferCannotCarryAreReportedByNameNotSkipped) {
  struct Case {
    const char* name;
    long long size;  // sparse: no room taken
    const char* reason;
  };
  // One size at zero and one beyond the limit: 3ll << 30 is 3,221,225,472 bytes, against
  // 2,147,483,648 for 2 GiB. The `ll` is needed because the value does not fit in a 32-bit int.
  const Case cases[] = {{"EMPTY.JPG", 0, "the camera reports its size as 0"},
                        {"HUGE.JPG", 3ll << 30, "the camera reports a size of 2 GiB or more, which its transfers cannot carry"}};
  for (const Case& c : cases) {
    std::ofstream(card_ / kDir / c.name);
    fs::resize_file(card_ / kDir / c.name, static_cast<uintmax_t>(c.size));
  }
  Result r = OnCard({"get", "--all", "-o", out_.string()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.out.find("imported 2, skipped 0, failed 2"), std::string::npos) << r.out;
  for (const Case& c : cases) {
    EXPECT_NE(r.err.find(std::string(kDir) + c.name + " not imported: " + c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out_ / kDir / c.name));
  }
  // Never recorded, so never erased.
  r = OnCard({"rm", "--imported", out_.string()});
  // Only the survival of these two is checked; the two ordinary pictures were imported and may be
  // erased by this command.
  EXPECT_TRUE(fs::exists(card_ / kDir / "EMPTY.JPG") && fs::exists(card_ / kDir / "HUGE.JPG")) << r.out;
}

// Prepares one picture for each outcome of `rm --imported`: IMG_0001 has its copy moved away,
// IMG_0002 has its copy altered, and IMG_0003 is captured later and imported intact. Only the last
// may leave the card.
TEST_F(KamvioCli, NewAndRmImportedTrustOnlyTheLedgerAndIntactCopies) {
  Result r = OnCard({"get", "--all", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The user files one copy elsewhere and edits the other in place.
  fs::rename(out_ / kDir / "IMG_0001.JPG", out_ / "best.jpg");
  std::string edited = ReadFile(out_ / kDir / "IMG_0002.JPG");
  // Flips a single bit in the middle, so the length stays the same and a comparison of sizes alone
  // could not notice the edit.
  edited[edited.size() / 2] ^= 1;
  WriteFile(out_ / kDir / "IMG_0002.JPG", edited);
  ASSERT_EQ(OnCard({"capture"}).code, 0);

  // --new fetches only the new picture, though IMG_0001 is not where it was.
  r = OnCard({"get", "--all", "--new", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "saved "), 1u) << r.out;
  EXPECT_NE(r.out.find("saved " + (out_ / kDir / "IMG_0003.JPG").string()), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(out_ / kDir / "IMG_0001.JPG"));

  r = OnCard({"rm", "--imported", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("erased DCIM/100KAMVI/IMG_0003.JPG"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kept DCIM/100KAMVI/IMG_0001.JPG: " + (out_ / kDir / "IMG_0001.JPG").string() +
                       " is gone"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("kept DCIM/100KAMVI/IMG_0002.JPG: " + (out_ / kDir / "IMG_0002.JPG").string() +
                       " changed since the import"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Tree(card_ / kDir), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG"}));
  // Without a ledger nothing is erased.
  r = OnCard({"rm", "--imported", (root_ / "elsewhere").string()});
  // A folder without a ledger is an error with exit code 1, unlike the run above, which kept two
  // files and still returned 0.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(Tree(card_ / kDir).size(), 2u);
}

TEST_F(KamvioCli, FilenamePatternsUseTheCaptureTime) {
  Result r = OnCard({"get", "--all", "--filename", "%Y/%m/%d/%H%M%S_%f.%C", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  char expected[64];
  time_t when = MTime(card_ / kDir / "IMG_0002.JPG");
  struct tm local {};
  // The pattern is expanded in local time, and the spawned program inherits this process's
  // environment, so both use the same zone. SetUp dated IMG_0002 two seconds after the base time,
  // which in UTC gives 2024/05/01/120002_IMG_0002.JPG.
  localtime_r(&when, &local);
  strftime(expected, sizeof expected, "%Y/%m/%d/%H%M%S_IMG_0002.JPG", &local);
  EXPECT_EQ(ReadFile(out_ / expected), ReadFile(card_ / kDir / "IMG_0002.JPG")) << r.out;
  EXPECT_EQ(MTime(out_ / expected), when);
  // An unknown letter in the pattern is rejected with exit code 2, distinct from the 1 that an
  // incomplete import returns.
  EXPECT_EQ(OnCard({"get", "--all", "--filename", "%q", "-o", out_.string()}).code, 2);
}

}  // namespace
