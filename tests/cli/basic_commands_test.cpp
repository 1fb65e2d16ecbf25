// SPDX-License-Identifier: MIT
// End-to-end tests of the kamvio tool: the real binary, run as a user would,
// against its built-in virtual camera on a card in a temporary folder.
#include <png.h>

#include <cstring>
#include <random>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

TEST_F(KamvioCli, ExitCodesTellUsageErrorsFromFailures) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::string card = card_.string();
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--virtual", card}, 2},
      {{"--virtual", card, "frobnicate"}, 2},
      {{"--virtual", card, "info"}, 2},
      {{"--virtual", card, "get"}, 2},
      {{"--virtual", card, "get", "--all", "DCIM/100KAMVI/IMG_0001.JPG"}, 2},
      {{"--virtual", card, "get", "DCIM/../IMG_0001.JPG"}, 2},
      {{"--virtual", card, "info", "DCIM/100KAMVI/NAME_TOO_LONG.JPG"}, 2},
      {{"--virtual", card, "prop", "get", "mhbsx"}, 2},
      {{"--virtual", card, "prop", "set", "mhbs", "4294967296"}, 2},
      {{"--virtual", card, "prop", "set", "mhbs", "-1"}, 2},
      {{"--virtual", card, "prop", "set", "mhbs", "12ab"}, 2},
      {{"--virtual", card, "--device", "/dev/null", "status"}, 2},
      {{"--virtual", (root_ / "no-such-card").string(), "status"}, 2},
      // Usage is checked before the camera: no camera needed to get 2.
      {{"--device", (root_ / "nothing").string(), "info", "A/../B"}, 2},
      {{"--device", (root_ / "nothing").string(), "status"}, 3},
      {{"--virtual", card, "info", "DCIM/100KAMVI/NOPE.JPG"}, 1},
      {{"--virtual", card, "rm", "DCIM/100KAMVI/NOPE.JPG"}, 1},
      {{"--virtual", card, "get", "DCIM/100KAMVI/NOPE.JPG", "-o", out_.string()}, 1},
      {{"--virtual", card, "prop", "get", "zzzz"}, 1},
      {{"--virtual", card, "--help"}, 0},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, c.code) << shown << "\n" << r.err;
    if (c.code != 0) {
      EXPECT_FALSE(r.err.empty()) << shown;
    }
  }
  EXPECT_FALSE(fs::exists(out_ / "NOPE.JPG"));
}

TEST_F(KamvioCli, LsListsFilesFoldersAndSizes) {
  Result r = OnCard({"ls"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "DCIM/100KAMVI/IMG_0001.JPG\nDCIM/100KAMVI/IMG_0002.JPG\n");
  r = OnCard({"ls", "/DCIM"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "DCIM/100KAMVI/\n");
  r = OnCard({"ls", "-l", "DCIM\\100KAMVI"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto size = fs::file_size(card_ / "DCIM/100KAMVI/IMG_0002.JPG");
  // Size, capture date, path.
  struct stat st {};
  stat((card_ / "DCIM/100KAMVI/IMG_0002.JPG").c_str(), &st);
  struct tm local {};
  localtime_r(&st.st_mtime, &local);
  char line[128];
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(line, sizeof line, "%12ju  %s  DCIM/100KAMVI/IMG_0002.JPG\n", static_cast<uintmax_t>(size), date);
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(OnCard({"ls", "NOFOLDER"}).code, 1);
}

TEST_F(KamvioCli, PutThenGetGivesBackTheSameBytes) {
  // Several blocks of the default block limit, and an odd tail.
  std::string bytes(3 * 4096 + 17, '\0');
  std::mt19937 random(7);
  for (char& c : bytes) c = static_cast<char>(random());
  WriteFile(root_ / "notes.bin", bytes);
  Result r = OnCard({"put", (root_ / "notes.bin").string(), "DCIM/100KAMVI"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "stored DCIM/100KAMVI/NOTES.BIN\n");
  EXPECT_EQ(ReadFile(card_ / "DCIM/100KAMVI/NOTES.BIN"), bytes);
  // A second upload of that name would replace the camera's file.
  EXPECT_EQ(OnCard({"put", (root_ / "notes.bin").string(), "DCIM/100KAMVI"}).code, 1);

  r = OnCard({"get", "DCIM/100KAMVI/NOTES.BIN", "DCIM\\100KAMVI\\IMG_0001.JPG", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out_ / "NOTES.BIN"), bytes);
  EXPECT_EQ(ReadFile(out_ / "IMG_0001.JPG"), ReadFile(card_ / "DCIM/100KAMVI/IMG_0001.JPG"));

  r = OnCard({"rm", "DCIM/100KAMVI/NOTES.BIN"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(card_ / "DCIM/100KAMVI/NOTES.BIN"));
}

TEST_F(KamvioCli, GetNeverOverwritesWithoutForce) {
  fs::create_directories(out_);
  WriteFile(out_ / "IMG_0001.JPG", "mine");
  Result r = OnCard({"get", "DCIM/100KAMVI/IMG_0001.JPG", "-o", out_.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(out_ / "IMG_0001.JPG"), "mine");
  r = OnCard({"get", "--force", "DCIM/100KAMVI/IMG_0001.JPG", "-o", out_.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(out_ / "IMG_0001.JPG"), ReadFile(card_ / "DCIM/100KAMVI/IMG_0001.JPG"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_F(KamvioCli, ThumbWritesAPngOfTheWidenedThumbnail) {
  const fs::path png = root_ / "thumb.png";
  Result r = OnCard({"thumb", "DCIM/100KAMVI/IMG_0002.JPG", "-o", png.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  // The virtual camera's thumbnails are 54 x 40; the library widens 54 to 56
  // with two white columns.
  ASSERT_EQ(image.width, 56u);
  ASSERT_EQ(image.height, 40u);
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
  for (unsigned row = 0; row < 40; ++row) {
    for (unsigned byte = 54 * 3; byte < 56 * 3; ++byte) {
      ASSERT_EQ(pixels[row * 56 * 3 + byte], 0xFF) << "row " << row;
    }
  }
  // The PNG is not replaced without --force.
  const std::string before = ReadFile(png);
  EXPECT_EQ(OnCard({"thumb", "DCIM/100KAMVI/IMG_0001.JPG", "-o", png.string()}).code, 1);
  EXPECT_EQ(ReadFile(png), before);
}

TEST_F(KamvioCli, InfoAndPropertiesReadTheCamera) {
  Result r = OnCard({"info", "DCIM/100KAMVI/IMG_0002.JPG"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("width: 640\nheight: 480\npicture number: 2\n"), std::string::npos) << r.out;
  r = OnCard({"prop", "get", "mhbs"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "4096\n");
  r = OnCard({"prop", "get", "scpn", "--text"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "KAMVIO VIRTUAL CAMERA\n");
  EXPECT_EQ(OnCard({"prop", "set", "mhbs", "0x800"}).code, 0);
  EXPECT_EQ(OnCard({"prop", "set", "ownr", "Ann", "--text"}).code, 0);
}

}  // namespace
