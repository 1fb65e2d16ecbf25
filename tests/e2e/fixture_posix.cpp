// SPDX-License-Identifier: MIT
// The end-to-end fixture on POSIX, whatever the channel: trace lines go to a
// file named by KAMVIO_TRACE; named objects live in a private runtime
// directory. The camera itself is started by fixture_socket.cpp (a Unix
// socket) or tests/usb/fixture_usb.cpp (an emulated USB camera).
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/e2e/fixture.h"
#include "tests/e2e/fixture_common.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string g_traceFile;
size_t g_traceOffset = 0;

// Each test process gets its own runtime directory, so the camera lock and
// the shared section of parallel test processes never meet.
struct ProcessSetup {
  ProcessSetup() {
    const std::string runtime = MakeTempDir();
    setenv("KAMVIO_RUNTIME_DIR", runtime.c_str(), 1);
  }
};
ProcessSetup g_setup;


}  // namespace

std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "kamvio-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  RemoveAtExit(pattern);
  return pattern;
}


void BeginTraceCapture() {
  if (g_traceFile.empty()) {
    g_traceFile = MakeTempDir() + "/trace.log";
    setenv("KAMVIO_TRACE", g_traceFile.c_str(), 1);
  }
  std::error_code ec;
  g_traceOffset = fs::exists(g_traceFile, ec) ? static_cast<size_t>(fs::file_size(g_traceFile, ec)) : 0;
}

std::vector<std::string> TakeTraces() {
  std::ifstream in(g_traceFile, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str().substr(std::min(g_traceOffset, all.str().size()));
  g_traceOffset += text.size();
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string SaveArtefact(const std::string& name, const uint8_t* bgr, int width, int height) {
  const char* dir = std::getenv("KAMVIO_ARTEFACT_DIR");
  const std::string path = std::string(dir != nullptr ? dir : fs::temp_directory_path().c_str()) + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return "";
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, const_cast<png_bytep>(bgr + static_cast<size_t>(y) * width * 3));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return path;
}

void SetReadTimeoutMs(int ms) { setenv("KAMVIO_READ_TIMEOUT_MS", std::to_string(ms).c_str(), 1); }

}  // namespace e2e
