// SPDX-License-Identifier: MIT
// kamvio sheet: the PNG's grid for N pictures, the HTML page as a browser
// shows it (names from the camera escaped), and a card with nothing on it.
#include <png.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "camera/image_codec.h"
#include "tests/cli/fixture.h"

namespace kamvio_cli_test {
namespace {

struct Rgb {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> pixels;
  // The mean colour of the square of side 2 r + 1 around (x, y).
  std::array<double, 3> Mean(int x, int y, int r) const {
    std::array<double, 3> sum{};
    int n = 0;
    for (int j = y - r; j <= y + r; ++j) {
      for (int i = x - r; i <= x + r; ++i, ++n) {
        for (int c = 0; c < 3; ++c) sum[c] += pixels[(static_cast<size_t>(j) * width + i) * 3 + c];
      }
    }
    for (double& s : sum) s /= n;
    return sum;
  }
};

bool ReadPng(const fs::path& path, Rgb* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  out->width = image.width;
  out->height = image.height;
  out->pixels.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
}

double Distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  double d = 0;
  for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] - b[c]));
  return d;
}

const std::array<double, 3> kWhite = {255, 255, 255};

// Centre of cell i's thumbnail area: margin 12, title 36, cells 184 x 176 in
// six columns, the 160 x 120 thumbnail area 8 below the cell's top.
int CentreX(int i) { return 12 + (i % 6) * 184 + 92; }
int CentreY(int i) { return 36 + (i / 6) * 176 + 8 + 60; }

TEST_F(KamvioCli, SheetPngHasOneCellPerPictureInRowsOfSix) {
  struct Row {
    int pictures;
    unsigned width, height;
  };
  for (const Row& row : {Row{2, 392, 224}, Row{7, 1128, 400}}) {
    SCOPED_TRACE(row.pictures);
    const fs::path card = root_ / ("card" + std::to_string(row.pictures));
    MakeCard(card, row.pictures, 100);
    const fs::path png = root_ / ("sheet" + std::to_string(row.pictures) + ".png");
    Result r = Run({"--virtual", card.string(), "sheet", "-o", png.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    Rgb sheet;
    ASSERT_TRUE(ReadPng(png, &sheet));
    EXPECT_EQ(sheet.width, row.width);
    EXPECT_EQ(sheet.height, row.height);
    // Every cell has its picture; in a last row left short, the first slot
    // past the last picture is blank.
    for (int i = 0; i < row.pictures; ++i) {
      EXPECT_GT(Distance(sheet.Mean(CentreX(i), CentreY(i), 8), kWhite), 30) << "cell " << i;
    }
    if (row.pictures > 6 && row.pictures % 6 != 0) {
      EXPECT_EQ(Distance(sheet.Mean(CentreX(row.pictures), CentreY(row.pictures), 8), kWhite), 0);
    }
  }
}

TEST_F(KamvioCli, SheetHtmlEscapesNamesAndABrowserShowsTheThumbnails) {
  // A name from the camera that is markup if written as it is.
  fs::create_hard_link(card_ / "DCIM/100KAMVI/IMG_0001.JPG", card_ / "DCIM/100KAMVI/<B>&'X\".JPG");
  const fs::path html = root_ / "sheet.html";
  Result r = OnCard({"sheet", "DCIM/100KAMVI", "-o", html.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string page = ReadFile(html);
  EXPECT_NE(page.find("&lt;B&gt;&amp;&#39;X&quot;.JPG"), std::string::npos);
  EXPECT_EQ(page.find("<B>"), std::string::npos);
  EXPECT_EQ(page.find("src=\"http"), std::string::npos) << "the page needs nothing from elsewhere";

  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "chromium is not installed";
  // The same sheet as an image, to compare the browser's pixels with.
  const fs::path png = root_ / "sheet.png";
  ASSERT_EQ(OnCard({"sheet", "DCIM/100KAMVI", "-o", png.string()}).code, 0);
  const fs::path shot = root_ / "shot.png";
  // Root needs --no-sandbox; the profile goes under this test's folder.
  const pid_t browser = Spawn({"timeout", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                  "--force-device-scale-factor=1", "--user-data-dir=" + (root_ / "profile").string(),
                  "--window-size=800,400", "--screenshot=" + shot.string(), "file://" + html.string()},
                              "browser");
  const Result b = Wait(browser, "browser");
  ASSERT_EQ(b.code, 0) << b.err;
  Rgb screenshot, image;
  ASSERT_TRUE(ReadPng(shot, &screenshot));
  ASSERT_TRUE(ReadPng(png, &image));
  for (int i = 0; i < 3; ++i) {
    const auto shown = screenshot.Mean(CentreX(i), CentreY(i), 10);
    EXPECT_GT(Distance(shown, kWhite), 30) << "cell " << i << ": no thumbnail where the page puts it";
    EXPECT_LT(Distance(shown, image.Mean(CentreX(i), CentreY(i), 10)), 24) << "cell " << i;
  }
  // A window two cells wide: the third wraps to the next row.
  const fs::path narrow = root_ / "narrow.png";
  const pid_t again = Spawn({"timeout", "60", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                  "--force-device-scale-factor=1", "--user-data-dir=" + (root_ / "profile").string(),
                  "--window-size=400,600", "--screenshot=" + narrow.string(), "file://" + html.string()},
                            "browser");
  ASSERT_EQ(Wait(again, "browser").code, 0);
  Rgb wrapped;
  ASSERT_TRUE(ReadPng(narrow, &wrapped));
  EXPECT_GT(Distance(wrapped.Mean(CentreX(0), CentreY(6), 10), kWhite), 30) << "the third cell did not wrap";
}

// A JPEG of one colour.
std::string SolidJpeg(int width, int height, std::array<uint8_t, 3> rgb) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), rgb.begin(), rgb.end());
  std::vector<uint8_t> jpeg;
  kamvio::camera::MakeDefaultImageCodec()->EncodeJpeg(pixels.data(), width, height, 95, &jpeg);
  return std::string(jpeg.begin(), jpeg.end());
}

TEST_F(KamvioCli, SheetPagesKeepEachPicturesShapeAndNameItsFolderWhenNamesRepeat) {
  // A portrait and a landscape picture, and a second folder with the
  // portrait's name again.
  const fs::path card = root_ / "shapes";
  fs::create_directories(card / "DCIM/100KAMVI");
  fs::create_directories(card / "DCIM/101KAMVI");
  WriteFile(card / "DCIM/100KAMVI/IMG_0001.JPG", SolidJpeg(48, 64, {200, 30, 30}));
  WriteFile(card / "DCIM/100KAMVI/IMG_0002.JPG", SolidJpeg(64, 48, {30, 30, 200}));
  WriteFile(card / "DCIM/101KAMVI/IMG_0001.JPG", SolidJpeg(64, 48, {30, 200, 30}));
  Result r = Run({"--virtual", card.string(), "sheet", "-o", (root_ / "page-%02d.png").string(), "--per-page", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("page 2 of 2"), std::string::npos) << r.out;
  Rgb first, second;
  ASSERT_TRUE(ReadPng(root_ / "page-01.png", &first));
  ASSERT_TRUE(ReadPng(root_ / "page-02.png", &second));
  EXPECT_EQ(first.width, 392u);   // two cells
  EXPECT_EQ(second.width, 208u);  // one
  EXPECT_FALSE(fs::exists(root_ / "page-03.png"));
  // The portrait fills the middle of its 160 x 120 area and leaves its
  // sides white (3:4 in a 4:3 box: 90 pixels wide); the landscape fills it.
  const int side = CentreX(0) - 65;
  EXPECT_GT(Distance(first.Mean(CentreX(0), CentreY(0), 8), kWhite), 100);
  EXPECT_EQ(Distance(first.Mean(side, CentreY(0), 3), kWhite), 0) << "the portrait is stretched";
  EXPECT_GT(Distance(first.Mean(CentreX(1) - 65, CentreY(1), 3), kWhite), 100);

  // The whole card: a heading over each folder, each folder on rows of its
  // own (24 pixels of heading, the second folder's row below the first's).
  const fs::path whole = root_ / "whole.png";
  ASSERT_EQ(Run({"--virtual", card.string(), "sheet", "-o", whole.string()}).code, 0);
  Rgb sheet;
  ASSERT_TRUE(ReadPng(whole, &sheet));
  EXPECT_EQ(sheet.height, 36u + 2 * (24 + 176) + 12);
  EXPECT_GT(Distance(sheet.Mean(CentreX(0), CentreY(0) + 24, 8), kWhite), 100);
  EXPECT_GT(Distance(sheet.Mean(CentreX(0), CentreY(6) + 48, 8), kWhite), 100) << "101KAMVI's row";
  EXPECT_EQ(Distance(sheet.Mean(CentreX(2), CentreY(0) + 24, 8), kWhite), 0) << "101KAMVI is on 100KAMVI's row";

  // The repeated name shows its folder; the single one does not.
  const fs::path html = root_ / "sheet.html";
  ASSERT_EQ(Run({"--virtual", card.string(), "sheet", "-o", html.string()}).code, 0);
  const std::string page = ReadFile(html);
  EXPECT_NE(page.find("<h2>DCIM/100KAMVI</h2>"), std::string::npos);
  EXPECT_NE(page.find("<h2>DCIM/101KAMVI</h2>"), std::string::npos);
  EXPECT_NE(page.find(">100KAMVI/IMG_0001.JPG<"), std::string::npos);
  EXPECT_NE(page.find(">101KAMVI/IMG_0001.JPG<"), std::string::npos);
  EXPECT_NE(page.find(">IMG_0002.JPG<"), std::string::npos);

  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"-o", (root_ / "s.png").string(),
                                                                         "--per-page", "2"},
                                                {"-o", (root_ / "s-%s.png").string()}}) {
    std::vector<std::string> args = {"--virtual", card.string(), "sheet"};
    args.insert(args.end(), wrong.begin(), wrong.end());
    EXPECT_EQ(Run(args).code, 2) << wrong[1];
  }
}

TEST_F(KamvioCli, SheetRefusesAnEmptyCardAndANameItCannotWrite) {
  fs::create_directories(root_ / "empty");
  struct Row {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::string png = (root_ / "s.png").string();
  for (const Row& row : {
           Row{{"--virtual", (root_ / "empty").string(), "sheet", "-o", png}, 1, "no files on the card"},
           Row{{"--virtual", card_.string(), "sheet", "-o", (root_ / "s.jpg").string()}, 2, "must end in .png or .html"},
       }) {
    Result r = Run(row.args);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(png));
  }
}

}  // namespace
}  // namespace kamvio_cli_test
