// SPDX-License-Identifier: MIT
// Tests of the header-only C++ layer (include/QxKamvio.hpp) against the
// virtual camera, run in this process on a private socket: each call's
// result and error, downloads byte for byte, the thumbnail's pixels, the
// progress bridge, and the checks that refuse a path before anything is sent.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "QxKamvio.hpp"
#include "camera/image_codec.h"
#include "camera/test_camera.h"

namespace {

namespace fs = std::filesystem;
using kamvio::camera::CameraOptions;
using kamvio::camera::TestCamera;
using qxkamvio::CameraError;
using qxkamvio::Session;

// mkdtemp rewrites the six X's in place, so it is given the string's own writable buffer, and
// `pattern` then holds the real path. The folder exists on return, and removing it is left to the
// caller.
fs::path MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kamvio-cpp-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// This process's own camera lock and shared section, apart from other tests.
struct ProcessSetup {
  // `runtime` is initialised before the body runs, so the variable points at a folder that already
  // exists; the final 1 replaces a value inherited from the shell.
  ProcessSetup() : runtime(MakeTempDir()) { setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1); }
  ~ProcessSetup() {
    // The error_code overload reports a failed removal through `ec` instead of throwing, which in
    // a destructor would end the process.
    std::error_code ec;
    fs::remove_all(runtime, ec);
  }
  fs::path runtime;
};
// Built during static initialisation, so the variable is set before the first fixture starts a
// camera or opens a session.
ProcessSetup g_setup;

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of its statement, so the bytes have left its buffer
// by the time this returns.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
}

// A card with one solid-colour picture, its thumbnail 54 pixels wide.
class WrapperTest : public ::testing::Test {
 protected:
  // Three values far apart compared with the tolerance of 4 used below, so swapped colour channels
  // fail the checks.
  static constexpr uint8_t kRed = 200, kGreen = 100, kBlue = 50;
  const std::string kPicture = "DCIM/100KAMVI/IMG_0001.JPG";

  // The order matters: the picture is on the card before the camera starts, and the session needs
  // the socket path of a running camera.
  void SetUp() override {
    card_ = MakeTempDir();
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 64 * 48; ++i) rgb.insert(rgb.end(), {kRed, kGreen, kBlue});
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kamvio::camera::MakeDefaultImageCodec()->EncodeJpeg(rgb.data(), 64, 48, 95, &jpeg));
    WriteFile(card_ / kPicture, jpeg);
    CameraOptions options;
    options.dir = card_.string();
    options.warn = [](const std::string&) {};
    camera_ = std::make_unique<TestCamera>(options);
    session_ = std::make_unique<Session>(camera_->SocketPath());
  }
  // Undone in reverse: the session lets go of the camera first, then the camera goes, and its card
  // folder is deleted last.
  void TearDown() override {
    session_.reset();
    camera_.reset();
    std::error_code ec;
    fs::remove_all(card_, ec);
  }

  // Declared so that implicit destruction, which runs backwards, also ends the session before the
  // camera.
  fs::path card_;
  std::unique_ptr<TestCamera> camera_;
  std::unique_ptr<Session> session_;
};

TEST_F(WrapperTest, OneSessionPerProcessAndAClearErrorWhenNoCamera) {
  EXPECT_THROW(Session second(camera_->SocketPath()), std::logic_error);
  // Without this the next open would meet the one-session check and throw logic_error, and the
  // missing camera would not be tested.
  session_.reset();
  EXPECT_THROW(Session missing((card_ / "no-camera").string()), CameraError);
  Session again(camera_->SocketPath());  // a failed open leaves the way free
  EXPECT_TRUE(again.Connected());
}

TEST_F(WrapperTest, ListsTagsAndDownloadsByteForByte) {
  const std::string shot = session_->Capture();
  EXPECT_EQ(shot, "DCIM/100KAMVI/IMG_0002.JPG");
  EXPECT_EQ(session_->Files(), (std::vector<std::string>{kPicture, shot}));
  // Backslashes and a trailing separator are accepted on input; the returned paths still use
  // forward slashes and start at the card's root.
  EXPECT_EQ(session_->Folder("\\DCIM\\100KAMVI\\"), (std::vector<std::string>{kPicture, shot}));
  EXPECT_EQ(session_->Folder(""), std::vector<std::string>{"DCIM"});
  EXPECT_EQ(session_->Folder("DCIM"), std::vector<std::string>{"DCIM/100KAMVI"});

  const qxkamvio::FileInfo info = session_->Info(shot);
  EXPECT_TRUE(info.isImage);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  EXPECT_EQ(info.pictureNumber, 2);
  EXPECT_GE(info.captured.year, 2000);
  const std::vector<uint8_t> onCard = ReadFile(card_ / shot);
  EXPECT_EQ(info.size, static_cast<int>(onCard.size()));

  ASSERT_EQ(session_->Property("mhbs"), 4096u);
  // More than 8192 bytes cannot fit in two blocks of 4096, which is what lets the test expect at
  // least three progress calls below.
  ASSERT_GT(onCard.size(), 2 * 4096u) << "the download should take several blocks";
  std::vector<int> seen;
  EXPECT_EQ(session_->Download(shot, [&](int percent) { seen.push_back(percent); }), onCard);
  // An ASSERT, because back() on an empty vector is undefined.
  ASSERT_GE(seen.size(), 3u);
  // is_sorted lets a percentage repeat but not fall.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);

  const qxkamvio::Counts counts = session_->GetCounts();
  EXPECT_EQ(counts.taken, 2u);
  EXPECT_GT(counts.remaining, 0u);
}

TEST_F(WrapperTest, ThumbnailIsRgbWidenedTo56WithWhiteColumns) {
  const qxkamvio::Thumbnail thumb = session_->GetThumbnail(kPicture);
  ASSERT_EQ(thumb.width, 56);
  ASSERT_EQ(thumb.height, 40);
  ASSERT_EQ(thumb.rgb.size(), 56u * 40 * 3);
  for (int y = 0; y < thumb.height; ++y) {
    for (int x = 0; x < thumb.width; ++x) {
      // Rows follow each other without padding, three bytes a pixel: pixel (54, 1) starts at byte
      // 3 * (1 * 56 + 54) = 330.
      const uint8_t* p = &thumb.rgb[3 * (y * thumb.width + x)];
      if (x >= 54) {
        // The AND of the three bytes is 255 only if each of them is 255, that is, pure white.
        EXPECT_EQ(p[0] & p[1] & p[2], 255) << "pixel " << x << "," << y;
      } else {
        // JPEG and the camera's 4:2:2 round trip move a solid colour a little.
        EXPECT_NEAR(p[0], kRed, 4) << "red of " << x << "," << y;
        EXPECT_NEAR(p[1], kGreen, 4) << "green of " << x << "," << y;
        EXPECT_NEAR(p[2], kBlue, 4) << "blue of " << x << "," << y;
      }
    }
  }
}

// One download per thumbnail: a buffer for up to 160 x 120 first, and a
// second download at its own size for a larger one.
TEST_F(WrapperTest, ThumbnailsOfEverySizeComeWhole) {
  struct Row {
    int width, height, wantWidth;
  };
  // The sizes cover a widened thumbnail, one that exactly fills the first buffer (160 * 120 * 3 =
  // 57600 bytes), and one that needs the second download.
  for (const Row& row : {Row{54, 40, 56}, Row{160, 120, 160}, Row{320, 240, 320}}) {
    SCOPED_TRACE(row.width);
    // Reset before the new one is made: make_unique would otherwise construct a second session
    // while the first is open, which throws.
    session_.reset();
    camera_.reset();
    CameraOptions options;
    options.dir = card_.string();
    options.warn = [](const std::string&) {};
    options.thumbWidth = row.width;
    options.thumbHeight = row.height;
    camera_ = std::make_unique<TestCamera>(options);
    session_ = std::make_unique<Session>(camera_->SocketPath());
    const qxkamvio::Thumbnail thumb = session_->GetThumbnail(kPicture);
    ASSERT_EQ(thumb.width, row.wantWidth);
    ASSERT_EQ(thumb.height, row.height);
    ASSERT_EQ(thumb.rgb.size(), static_cast<size_t>(3) * row.wantWidth * row.height);
    // The last pixel of the picture itself, before any white columns. For 54 x 40 it is (53, 39),
    // at byte 3 * (39 * 56 + 53) = 6711 of 6720, so a thumbnail cut short in its last rows shows
    // here.
    const uint8_t* last = &thumb.rgb[3 * ((row.height - 1) * thumb.width + row.width - 1)];
    EXPECT_NEAR(last[0], kRed, 4);
    EXPECT_NEAR(last[1], kGreen, 4);
    EXPECT_NEAR(last[2], kBlue, 4);
  }
}

TEST_F(WrapperTest, UploadKeepsAnExistingFileUnlessAskedAndEraseReportsTheCode) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // Starts at -1 so that a callback that is never called fails the check for 100.
  int last = -1;
  EXPECT_EQ(session_->Upload("dcim/100kamvi", "notes.txt", data, [&](int p) { last = p; }), "DCIM/100KAMVI/NOTES.TXT");
  EXPECT_EQ(last, 100);
  EXPECT_EQ(ReadFile(card_ / "DCIM/100KAMVI/NOTES.TXT"), data);

  const std::vector<uint8_t> other(5000, 0x5A);
  EXPECT_THROW(session_->Upload("DCIM/100KAMVI", "NOTES.TXT", other), CameraError);
  EXPECT_EQ(ReadFile(card_ / "DCIM/100KAMVI/NOTES.TXT"), data);
  // The empty braces stand for no progress callback, and true allows overwriting. The lower-case
  // name reaches the same file as NOTES.TXT.
  session_->Upload("DCIM/100KAMVI", "notes.txt", other, {}, true);
  EXPECT_EQ(ReadFile(card_ / "DCIM/100KAMVI/NOTES.TXT"), other);

  const qxkamvio::FileInfo info = session_->Info("DCIM/100KAMVI/NOTES.TXT");
  EXPECT_FALSE(info.isImage);
  EXPECT_EQ(info.size, 5000);

  session_->Erase("DCIM\\100KAMVI\\NOTES.TXT");
  EXPECT_FALSE(fs::exists(card_ / "DCIM/100KAMVI/NOTES.TXT"));
  // Caught by hand because EXPECT_THROW checks the type alone, and the code matters here.
  try {
    session_->Erase("DCIM/100KAMVI/NOTES.TXT");
    FAIL() << "erasing a missing file succeeded";
  } catch (const CameraError& error) {
    EXPECT_EQ(error.Code(), 0x2009);
  }
}

TEST_F(WrapperTest, PropertiesReadWriteAndRefusals) {
  EXPECT_EQ(session_->TextProperty("scpn"), "KAMVIO VIRTUAL CAMERA");
  // The argument's type decides the form: a std::string is written as text, the unsigned 70u below
  // as a number.
  session_->SetProperty("ownr", std::string("Ada"));
  EXPECT_EQ(session_->TextProperty("ownr"), "Ada");
  session_->SetProperty("iqlt", 70u);
  EXPECT_EQ(session_->Property("iqlt"), 70u);
}

// Each failure the camera reports carries its code, also when the code
// repeats the one before (the library's last code does not change then).
TEST_F(WrapperTest, CameraFailuresCarryTheirCode) {
  const struct {
    const char* what;
    std::function<void()> call;
    int code;
  } cases[] = {
      {"download of a missing file", [&] { session_->Download("DCIM/100KAMVI/NONE.JPG"); }, 0x2009},
      {"thumbnail of a missing file", [&] { session_->GetThumbnail("DCIM/NONE.JPG"); }, 0x2009},
      {"tags of a missing file", [&] { session_->Info("DCIM/NONE.JPG"); }, 0x2009},
      {"missing folder", [&] { session_->Folder("NOPE/DEEPER"); }, 0x200B},
      {"unknown property", [&] { session_->Property("zzzz"); }, 0x200C},
      {"read-only property", [&] { session_->SetProperty("btlv", 1u); }, 0x200D},
      {"upload into a missing folder", [&] { session_->Upload("NOPE", "A.TXT", {1, 2, 3}); }, 0x200B},
  };
  for (const auto& c : cases) {
    // Round 1 repeats the failing call at once, so its code equals the one just reported. The same
    // session serves the whole table, so it also has to survive each failure.
    for (int round = 0; round < 2; ++round) {
      try {
        c.call();
        // ADD_FAILURE records the problem and carries on, where FAIL would leave the test and skip
        // the remaining cases.
        ADD_FAILURE() << c.what << " succeeded";
      } catch (const CameraError& error) {
        EXPECT_EQ(error.Code(), c.code) << c.what << " (round " << round << "): " << error.what();
      }
    }
  }
}

// Calls whose C export reports nothing on failure: a lost link must not read
// as an empty card or as a camera whose counts are zero.
TEST_F(WrapperTest, ALostLinkIsAnErrorNotAnEmptyAnswer) {
  const struct {
    int command;
    std::function<void()> call;
  } cases[] = {
      {0x40, [&] { session_->Files(); }},
      {0x44, [&] { session_->GetCounts(); }},
  };
  for (const auto& c : cases) {
    // Each case cuts the link, so the next needs a fresh session, and the old one must be gone
    // before another can open.
    session_.reset();
    session_ = std::make_unique<Session>(camera_->SocketPath());
    // Tied to the command the call under test sends: 0x40 for Files, 0x44 for GetCounts.
    camera_->Faults().Add({kamvio::camera::FaultKind::kDropAfter, c.command, 1, false, 0, 0});
    EXPECT_THROW(c.call(), CameraError) << "command 0x" << std::hex << c.command;
  }
}

TEST_F(WrapperTest, BadPathsAndValuesAreRefusedBeforeAnythingIsSent) {
  // Forgets what opening the session in SetUp may have sent, so the log checked at the end covers
  // these calls alone.
  camera_->ClearRequests();
  const struct {
    const char* what;
    std::function<void()> call;
  } cases[] = {
      {"name of 16 characters", [&] { session_->Download("DCIM/ABCDEFGHIJKL.JPG"); }},
      {"folder of 32 characters", [&] { session_->Folder(std::string(32, 'A')); }},
      {"dot-dot component", [&] { session_->Info("DCIM/../X.JPG"); }},
      {"control byte", [&] { session_->Erase("DCIM/A\tB.JPG"); }},
      {"no file named", [&] { session_->Size("DCIM/"); }},
      {"property name of 5", [&] { session_->Property("mhbsx"); }},
      {"property block of 33", [&] { session_->SetProperty("ownr", std::string(33, 'x')); }},
      {"empty upload", [&] { session_->Upload("DCIM", "EMPTY.TXT", {}); }},
  };
  // invalid_argument, not CameraError: the refusal comes from the wrapper's own checks and carries
  // no camera code.
  for (const auto& c : cases) EXPECT_THROW(c.call(), std::invalid_argument) << c.what;
  EXPECT_TRUE(camera_->Requests().empty());
}

TEST_F(WrapperTest, ProgressCallbackMayCallTheLibraryAndItsExceptionArrivesAfterTheCall) {
  std::vector<uint32_t> nested;
  // The callback runs while the download is still in progress, so the nested request must complete
  // without waiting for the outer call or disturbing its data.
  const std::vector<uint8_t> data = session_->Download(kPicture, [&](int) { nested.push_back(session_->Property("mhbs")); });
  EXPECT_EQ(data, ReadFile(card_ / kPicture));
  ASSERT_FALSE(nested.empty());
  EXPECT_EQ(nested.front(), 4096u);

  int calls = 0;
  // The exception reaches the caller with its own type, although it was thrown inside a callback
  // in the middle of a transfer.
  EXPECT_THROW(session_->Download(kPicture, [&](int) {
    ++calls;
    throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1) << "the callback is not called again once it has thrown";
  EXPECT_EQ(session_->Download(kPicture), ReadFile(card_ / kPicture));  // the session still works
}

}  // namespace
