// SPDX-License-Identifier: MIT
// A mingw-w64 program built by a CMake project on the Windows SDK archive's
// package (find_package(QxKamvio), QxKamvio::QxKamvio), through the C++
// layer QxKamvio.hpp. Given a device path, it lists the card and downloads
// the one picture scripts/windows-sdk.sh put there: IMG_0001.JPG, 3000
// bytes. Exit status 0 when both held.
#include <QxKamvio.hpp>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mingw_consumer DEVICE_PATH\n");
    return 2;
  }
  try {
    qxkamvio::Session camera(argv[1]);
    const std::vector<std::string> files = camera.Files();
    if (files.size() != 1) {
      std::fprintf(stderr, "mingw_consumer: %zu files listed, not 1\n", files.size());
      return 1;
    }
    const std::vector<uint8_t> data = camera.Download(files.front());
    std::printf("mingw_consumer: %s listed, %zu bytes downloaded\n", files.front().c_str(), data.size());
    return data.size() == 3000 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mingw_consumer: %s\n", e.what());
    return 1;
  }
}
