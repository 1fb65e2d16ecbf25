// SPDX-License-Identifier: MIT
// SHA-256 through Windows' CNG (bcrypt.dll), see sha256.h.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>

#include <limits>

#include "cli/import/sha256.h"

namespace kamvio::cli {

// Computes a SHA-256 through two CNG handles, an algorithm provider and a hash made from it. The
// constructor opens both, Update feeds the hash and Finish reads it out as hex. The shared `ok`
// flag drops at the first failure and keeps later calls away from the handles.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ok = BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
               BCRYPT_SUCCESS(BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0));
}

Sha256::~Sha256() {
  // Either handle is null if the constructor stopped early; the hash goes before the provider it
  // came from.
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
  if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
}

bool Sha256::Update(const uint8_t* data, size_t size) {
  while (state_->ok && size > 0) {
    // BCryptHashData takes a 32-bit length, so 5,000,000,000 bytes go in as 4,294,967,295 and then
    // 705,032,705.
    const ULONG piece = size > std::numeric_limits<ULONG>::max() ? std::numeric_limits<ULONG>::max()
                                                                 : static_cast<ULONG>(size);
    state_->ok = BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), piece, 0));
    data += piece;
    size -= piece;
  }
  return state_->ok;
}

bool Sha256::Finish(std::string* hex) {
  unsigned char digest[32];
  state_->ok = state_->ok && BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest, sizeof digest, 0));
  if (!state_->ok) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned char byte : digest) {
    *hex += kDigits[byte >> 4];
    *hex += kDigits[byte & 15];
  }
  state_->ok = false;
  return true;
}

}  // namespace kamvio::cli
