// SPDX-License-Identifier: MIT
// The host contract: every operating-system service the library uses, as one
// table of functions. The logic above host/ calls only these; each host
// (win32/, posix/) defines one instance, and tests may install a wrapper or a
// scripted device of their own with SetHost().
//
// Handles are opaque pointers of the contract's own types; nullptr means
// "none". Operations that fail leave a host error code for LastError() on the
// calling thread, as the Windows host does with GetLastError().
//
//  operation      blocks?                returns / guarantees
//  -------------  ---------------------  ------------------------------------
//  openDevice     briefly                a device, or nullptr
//  write          until all is sent      true when the whole packet went out
//  read           up to the read bound   true and *got <= count (0 is legal:
//                                        end of stream); false on error or
//                                        when nothing arrived within the bound
//  flush          no                     true on success (nothing else)
//  purge          no                     nonzero when what was waiting to be
//                                        read has been dropped; 0 on failure
//  closeDevice    no                     -
//  openLock       no                     the existing named lock, or nullptr
//  createLock     no                     the named lock (created unowned)
//  waitLock       yes, without limit     returns owning the lock, also when
//                                        its last holder died holding it;
//                                        recursive for the owning thread
//  releaseLock    no                     true when the caller owned it
//  openSection    no                     the named section while some
//                                        process holds it, else nullptr
//  createSection  no                     a handle or nullptr; LastError() is
//                                        0 for a new (zero-filled) section,
//                                        AlreadyExists when one was live
//  mapSection     no                     the section's bytes, or nullptr
//  closeSection   no                     - (for a creation judged failed)
//  sectionValue   no                     the handle's value, for traces
//  lastError      no                     this thread's last host error code
//  debugOutput    no                     hands one formatted line to the
//                                        host's debug output
//  debugWanted    no                     false when nothing reads the debug
//                                        output now, so no line need be
//                                        formatted (nullptr: always true)
//  localAlloc     no                     a block of that size, or nullptr
//  localFree      no                     -
#ifndef QXKAMVIO_HOST_HOST_H
#define QXKAMVIO_HOST_HOST_H

#include <cstddef>
#include <cstdint>

namespace kamvio::host {

struct Device;
struct Lock;
struct Section;

struct HostOps {
  Device* (*openDevice)(const char* path);
  bool (*write)(Device* device, const void* data, uint32_t size);
  bool (*read)(Device* device, void* area, uint32_t count, uint32_t* got);
  bool (*flush)(Device* device);
  int (*purge)(Device* device);
  void (*closeDevice)(Device* device);

  Lock* (*openLock)(const char* name);
  Lock* (*createLock)(const char* name);
  void (*waitLock)(Lock* lock);
  bool (*releaseLock)(Lock* lock);

  Section* (*openSection)(const char* name);
  Section* (*createSection)(const char* name, uint32_t size, bool inheritable);
  void* (*mapSection)(Section* section, uint32_t size);
  void (*closeSection)(Section* section);
  uintptr_t (*sectionValue)(Section* section);

  uint32_t (*lastError)();
  void (*debugOutput)(const char* line);
  void* (*localAlloc)(size_t size);
  void (*localFree)(void* block);
  bool (*debugWanted)();
};

// Host error codes with a meaning of their own, named by the tests (the
// logic names none of them); each host maps its own codes onto these
// meanings in one place.
struct ErrorCodes {
  uint32_t alreadyExists;  // a creation found a live object of that name
  uint32_t invalidHandle;  // an operation was given no usable handle
};

// The host chosen by the build.
const HostOps& NativeHost();
const ErrorCodes& NativeErrorCodes();

// Runs `hook` in a forked child, before the child can call the library: the
// logic makes its own mutexes afresh there (threads that held them in the
// parent do not exist in the child). At most a few hooks, registered at
// load; nothing happens where processes do not fork.
void OnForkChild(void (*hook)());

// Defers cancellation of the calling thread for its lifetime: an export
// runs to its end, so no thread leaves a hold, a half-written request or
// a library-internal lock behind; a cancel asked meanwhile acts at the
// thread's next cancellation point after the export returns.
class CancellationDeferred {
 public:
  CancellationDeferred();
  ~CancellationDeferred();
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int previous_;
};

// The host in use: the native one unless a test installed another.
const HostOps& Host();
// Installs a replacement host (tests); nullptr restores the native host.
void SetHost(const HostOps* ops);

}  // namespace kamvio::host

#endif  // QXKAMVIO_HOST_HOST_H
