// SPDX-License-Identifier: MIT
// The import's promise against a power cut: on powercut_fs (a disk that
// keeps only what was made durable, see powercut_fs.cpp) the power goes at
// one changing operation after another of an import into two folders, and
// after each cut:
//   - no ledger line names a copy that is missing or differs from the
//     camera's file (checked on what survived the cut, before anything else
//     runs);
//   - a second import completes both folders: every camera file present and
//     byte-identical in each, no temporary file left;
//   - rm --imported erases no camera file without an intact copy in both.
// Besides: --verify catches a copy the disk stored wrong, and rm --imported
// makes the copies it relies on durable before it erases. (The sweep over a
// longer import, at every operation: scripts/powercut-sweep.sh.)
#include <sys/mount.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

const char kDir[] = "DCIM/100KAMVI/";

struct LedgerLine {
  std::string camera;
  std::string local;
  uint64_t size = 0;
};

std::vector<LedgerLine> Lines(const fs::path& dest) {
  std::vector<LedgerLine> lines;
  std::istringstream in(ReadFile(dest / ".kamvio/imported.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const nlohmann::json o = nlohmann::json::parse(line, nullptr, false);
    if (o.is_discarded()) continue;  // a torn last line, which the ledger drops
    lines.push_back({o.value("camera", ""), o.value("local", ""), o.value("size", uint64_t{0})});
  }
  return lines;
}

bool HasTemporary(const fs::path& root) {
  for (const std::string& f : Tree(root)) {
    if (f.find(".kamvio-") != std::string::npos) return true;
  }
  return false;
}

class PowerCut : public KamvioCli {
 protected:
  void SetUp() override {
    KamvioCli::SetUp();
    if (getuid() != 0 || !fs::exists("/dev/fuse")) GTEST_SKIP() << "needs root and /dev/fuse";
    // Two folders of two pictures each, all different; the longer sweep
    // (scripts/powercut-sweep.sh) makes the second folder hold 70, more
    // than one batch.
    full_ = getenv("KAMVIO_POWERCUT_FULL") != nullptr;
    const fs::path second = card_ / "DCIM/101KAMVI";
    fs::create_directories(second);
    std::string bytes = ReadFile(card_ / kDir / "IMG_0001.JPG");
    for (int i = 1; i <= (full_ ? 70 : 2); ++i) {
      bytes[bytes.size() / 2] ^= static_cast<char>(i);
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
      const fs::path p = second / name;
      WriteFile(p, bytes);
      SetTime(p, 100 + i);
    }
    pristine_ = root_ / "pristine";
    ASSERT_EQ(system(("cp -a " + card_.string() + " " + pristine_.string()).c_str()), 0);
    mnt_ = root_ / "mnt";
    fs::create_directories(mnt_);
  }

  // Mounts a fresh powercut_fs at mnt_ that cuts at operation `cutAt` (0:
  // at the unmount only) and dumps what survives into `disk`.
  pid_t Mount(const fs::path& disk, long cutAt) {
    fs::remove_all(disk);
    fs::remove(root_ / "cut.done");
    const pid_t pid = Spawn({POWERCUT_FS, mnt_.string(), "--dump", disk.string(), "--cut-at", std::to_string(cutAt),
                             "--log", (root_ / "ops.log").string()},
                            "fs");
    for (int i = 0; i < 500 && !fs::exists(mnt_ / ".powercut"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(mnt_ / ".powercut")) << ReadFile(root_ / "fs.err");
    return pid;
  }
  // Unmounts (which cuts the power if nothing did yet); the operations seen.
  long Unmount(pid_t pid) {
    umount2(mnt_.c_str(), MNT_DETACH);
    Result r = Wait(pid, "fs");
    const size_t at = r.err.find("ops ");
    return at == std::string::npos ? -1 : std::stol(r.err.substr(at + 4));
  }
  void Control(const std::string& command) { WriteFile(mnt_ / ".powercut", command + "\n"); }

  Result Import(const fs::path& card, const fs::path& a, const fs::path& b, bool verify = false) {
    std::vector<std::string> args{"--virtual", card.string(), "get", "--all", "-o", a.string(), "--backup",
                                  b.string()};
    if (verify) args.push_back("--verify");
    return Run(args);
  }

  // Every line of the ledger of `dest` names a copy that is there and holds
  // the camera's bytes.
  void ExpectLinesTrue(const fs::path& dest, const std::string& when) {
    for (const LedgerLine& l : Lines(dest)) {
      const fs::path local = dest / l.local;
      const std::string names = when + ": the ledger of " + dest.filename().string() + " names " + l.local;
      EXPECT_TRUE(fs::exists(local)) << names << ", which is not there";
      EXPECT_TRUE(ReadFile(local) == ReadFile(pristine_ / l.camera)) << names << ", which differs from " << l.camera;
    }
  }
  // Every camera file has a recorded, intact copy in `dest`.
  void ExpectComplete(const fs::path& dest, const std::string& when) {
    std::set<std::string> recorded;
    for (const LedgerLine& l : Lines(dest)) {
      if (ReadFile(dest / l.local) == ReadFile(pristine_ / l.camera)) recorded.insert(l.camera);
    }
    for (const std::string& f : Tree(pristine_)) {
      EXPECT_TRUE(recorded.count(f)) << when << ": " << f << " has no intact recorded copy in " << dest;
    }
  }

  fs::path pristine_, mnt_;
  bool full_ = false;
};

TEST_F(PowerCut, AtEveryStepOfAnImportTheLedgerNamesOnlyDurableCopies) {
  // A run without a cut: how many changing operations an import makes.
  const fs::path disk = root_ / "disk";
  pid_t fsPid = Mount(disk, 0);
  Result r = Import(card_, mnt_ / "a", mnt_ / "b");
  ASSERT_EQ(r.code, 0) << r.err;
  const long total = Unmount(fsPid);
  ASSERT_GT(total, 10);
  // What the run reported is what survived.
  ExpectComplete(disk / "a", "after a whole run");
  ExpectComplete(disk / "b", "after a whole run");

  // A few dozen cut points spread over the whole import, the last included
  // (every operation in the longer sweep).
  std::vector<long> cuts;
  const long points = full_ ? total : std::min<long>(total, 36);
  for (long i = 1; i <= points; ++i) cuts.push_back((total * i + points - 1) / points);
  std::printf("%zu cut points over the %ld changing operations of the import\n", cuts.size(), total);
  std::fflush(stdout);
  for (long cut : cuts) {
    const std::string when = "cut at operation " + std::to_string(cut) + " of " + std::to_string(total);
    const fs::path card = root_ / "card-now";
    fs::remove_all(card);
    ASSERT_EQ(system(("cp -a " + pristine_.string() + " " + card.string()).c_str()), 0);
    fsPid = Mount(disk, cut);
    Import(card, mnt_ / "a", mnt_ / "b");
    Unmount(fsPid);
    ASSERT_TRUE(fs::exists(root_ / "cut.done")) << when;
    // What survived the cut, before anything reads or repairs it.
    ExpectLinesTrue(disk / "a", when);
    ExpectLinesTrue(disk / "b", when);
    // The power is back: import again, then erase what is safe.
    r = Import(card, disk / "a", disk / "b");
    EXPECT_EQ(r.code, 0) << when << "\n" << r.out << r.err;
    for (const fs::path& dest : {disk / "a", disk / "b"}) {
      ExpectComplete(dest, when);
      ExpectLinesTrue(dest, when);
      EXPECT_FALSE(HasTemporary(dest)) << when;
    }
    r = Run({"--virtual", card.string(), "rm", "--imported", (disk / "a").string()});
    EXPECT_EQ(r.code, 0) << when << "\n" << r.out << r.err;
    for (const std::string& f : Tree(pristine_)) {
      if (fs::exists(card / f)) continue;
      for (const fs::path& dest : {disk / "a", disk / "b"}) {
        bool intact = false;
        for (const LedgerLine& l : Lines(dest)) {
          intact = intact || (l.camera == f && ReadFile(dest / l.local) == ReadFile(pristine_ / f));
        }
        EXPECT_TRUE(intact) << when << ": " << f << " was erased without an intact copy in " << dest;
      }
    }
    if (::testing::Test::HasFailure()) {
      std::cerr << when << "; the operations:\n" << ReadFile(root_ / "ops.log");
      break;
    }
  }
}

TEST_F(PowerCut, VerifyCatchesACopyTheDiskStoredWrong) {
  const fs::path disk = root_ / "disk";
  for (bool verify : {true, false}) {
    const pid_t fsPid = Mount(disk, 0);
    Control("corrupt-next-fsync");
    Result r = Import(card_, mnt_ / "a", mnt_ / "b", verify);
    Unmount(fsPid);
    if (verify) {
      EXPECT_EQ(r.code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("the copy read back from the disk differs from what the camera sent"), std::string::npos)
          << r.err;
      // Not recorded, not left under its name; the other folder has it.
      ExpectLinesTrue(disk / "a", "with --verify");
      EXPECT_EQ(Lines(disk / "a").size(), 3u);
      EXPECT_EQ(Lines(disk / "b").size(), 4u);
      EXPECT_FALSE(HasTemporary(disk / "a"));
      // The next import completes it.
      r = Import(card_, disk / "a", disk / "b", true);
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      ExpectComplete(disk / "a", "after the next import");
    } else {
      // Without it, the wrong copy is recorded: what --verify is for.
      EXPECT_EQ(r.code, 0) << r.err;
      bool wrong = false;
      for (const LedgerLine& l : Lines(disk / "a")) {
        wrong = wrong || ReadFile(disk / "a" / l.local) != ReadFile(pristine_ / l.camera);
      }
      EXPECT_TRUE(wrong);
    }
  }
}

TEST_F(PowerCut, RmImportedMakesTheCopiesItReliesOnDurableFirst) {
  const fs::path disk = root_ / "disk";
  const pid_t fsPid = Mount(disk, 0);
  Result r = Import(card_, mnt_ / "a", mnt_ / "b");
  ASSERT_EQ(r.code, 0) << r.err;
  // The user moves a copy away for good and later puts it back as cp does,
  // without a sync: now it is in the page cache only.
  const fs::path copy = mnt_ / "a" / kDir / "IMG_0001.JPG";
  const std::string bytes = ReadFile(copy);
  fs::rename(copy, mnt_ / "a" / "moved.jpg");
  Control("sync");
  WriteFile(copy, bytes);
  r = Run({"--virtual", card_.string(), "rm", "--imported", (mnt_ / "a").string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(card_ / kDir / "IMG_0001.JPG")) << r.out;
  Control("cut");
  Unmount(fsPid);
  EXPECT_TRUE(ReadFile(disk / "a" / kDir / "IMG_0001.JPG") == bytes) << "erased, and its copy did not survive a power cut";
}

}  // namespace
