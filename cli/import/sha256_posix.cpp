// SPDX-License-Identifier: MIT
// SHA-256 through OpenSSL's EVP interface (see sha256.h).
#include "cli/import/sha256.h"

#include <openssl/evp.h>

namespace kamvio::cli {

// Computes a SHA-256 piece by piece in an OpenSSL digest context: the constructor starts it,
// Update feeds it, and Finish turns the result into hex text. They share `ok`, which goes false at
// the first failure and stays false, so later calls skip OpenSSL.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  bool ok = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  state_->ok = state_->ctx != nullptr && EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

bool Sha256::Update(const uint8_t* data, size_t size) {
  state_->ok = state_->ok && EVP_DigestUpdate(state_->ctx, data, size) == 1;
  return state_->ok;
}

bool Sha256::Finish(std::string* hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  state_->ok = state_->ok && EVP_DigestFinal_ex(state_->ctx, digest, &length) == 1;
  if (!state_->ok) return false;
  static const char kDigits[] = "0123456789abcdef";
  hex->clear();
  for (unsigned i = 0; i < length; ++i) {
    *hex += kDigits[digest[i] >> 4];
    *hex += kDigits[digest[i] & 15];
  }
  // Finalizing ends the digest, so a later Update or second Finish must return false.
  state_->ok = false;
  return true;
}

}  // namespace kamvio::cli
