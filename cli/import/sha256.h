// SPDX-License-Identifier: MIT
// SHA-256, the ledger's checksum of a saved file: OpenSSL's on POSIX
// (sha256_posix.cpp), the system's CNG provider on Windows
// (sha256_win32.cpp), where Debian has no OpenSSL for the cross build.
#ifndef KAMVIO_CLI_SHA256_H
#define KAMVIO_CLI_SHA256_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kamvio::cli {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False once anything failed; later calls then fail too.
  bool Update(const uint8_t* data, size_t size);
  // The digest in lower-case hex; the object is used up.
  bool Finish(std::string* hex);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kamvio::cli

#endif
