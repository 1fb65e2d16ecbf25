// SPDX-License-Identifier: MIT
// The POSIX host's error plumbing, shared by its files: errno values stand
// for the host error code, kept per thread, and the one retry of a call
// that a signal interrupted.
#ifndef QXKAMVIO_HOST_POSIX_ERRORS_H
#define QXKAMVIO_HOST_POSIX_ERRORS_H

#include <cerrno>
#include <cstdint>

namespace kamvio::host::posix {

// The one translation from errno to the host error code.
inline uint32_t HostError(int err) { return static_cast<uint32_t>(err); }

// This thread's last host error code (LastError() of the contract).
uint32_t LastErrorCode();
void SetErrorCode(uint32_t code);
inline void SetError(int err) { SetErrorCode(HostError(err)); }
inline void SetErrorFromErrno() { SetError(errno); }

// Calls `call` again while it fails with EINTR; for calls that report
// failure as -1 with errno set.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  decltype(call()) r;
  do {
    r = call();
  } while (r == -1 && errno == EINTR);
  return r;
}

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_ERRORS_H
