// SPDX-License-Identifier: MIT
// The host contract on Windows: each operation is the Win32 call named for it,
// with the arguments that callers and other processes sharing the camera rely
// on. Nothing Windows-specific leaves this file: the logic sees Device, Lock
// and Section pointers only.
//
// Device channel: CreateFileA on the given path, synchronous (no overlapped
// flag). A real camera is the usbscan still-image device, whose driver ends a
// read that gets nothing with its own time-out, so ReadFile is used as it is.
// A named pipe (\\.\pipe\..., the virtual camera) has no such bound, and a
// plain ReadFile on it would wait for ever on a silent camera while the
// camera lock is held; so on a pipe a read first polls PeekNamedPipe until
// bytes are waiting, for at most $KAMVIO_READ_TIMEOUT_MS (default 10000 ms),
// and then reads no more than are waiting, which never blocks. The time-out
// fails the read with ERROR_TIMEOUT.
//
// PurgeComm is not supported on a pipe and fails (ERROR_NOT_SUPPORTED), which
// callers ignore except in KamvioFlushBuffers's result. So that the next
// exchange still starts clean, the purge then drains what is already waiting
// in the pipe itself (PeekNamedPipe, then ReadFile of no more than that, which
// never blocks), as the POSIX purge does, and still reports PurgeComm's
// failure and error code. Stale bytes are those of a reply whose header came
// cut below 12 bytes, or that came after the read bound; bytes still on their
// way when the next exchange takes the lock are not dropped, on either host.
//
// FlushFileBuffers on a pipe would wait, without limit, until the camera has
// read what we wrote; our writes are synchronous and leave nothing queued, so
// on a pipe the flush is skipped and reports success.
//
// Camera lock and shared section are the named kernel objects themselves; a
// Lock* or Section* is the HANDLE, cast:
//
//   lock state            Win32 object "QxKamvioMutex"
//   --------------------  -------------------------------------------------
//   free                  mutex unowned
//   owned by thread T     WaitForSingleObject returned in T; the mutex
//                         counts T's recursive waits, ReleaseMutex undoes one
//   holder ended          the mutex is abandoned; the next wait returns
//                         WAIT_ABANDONED owning it (not examined: taken over)
//
//   section state         "QxKamvioHandleToCamera"
//   --------------------  -------------------------------------------------
//   absent                OpenFileMappingA fails; CreateFileMappingA makes a
//                         new zero-filled one, GetLastError() 0
//   live                  some process holds a handle; Open succeeds, Create
//                         hands it back with ERROR_ALREADY_EXISTS
//   every holder ended    the kernel deletes it: absent again
//
// Error codes: GetLastError() is the host error code as it stands; HostError()
// is the one place that turns a Win32 code into one, and ErrorCodes names
// ERROR_ALREADY_EXISTS (183) and ERROR_INVALID_HANDLE (6).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <new>

#include "host/channel_limits.h"
#include "host/host.h"

namespace kamvio::host {

struct Device {
  HANDLE handle = INVALID_HANDLE_VALUE;  // fixed once opened
  bool isPipe = false;                   // reads are bounded by polling
  DWORD readTimeoutMs = 0;
};

namespace {

// While a reply is on its way the poll only yields the processor; once this
// much has passed it sleeps between peeks, so a slow camera costs no CPU.
constexpr ULONGLONG kSpinMs = 2;

// The one translation from a Win32 error to the host error code.
uint32_t HostError(DWORD code) { return static_cast<uint32_t>(code); }

HANDLE DeviceHandle(const Device* device) {
  // No device: the real calls are made with a null handle, so they fail with
  // ERROR_INVALID_HANDLE just as they did when no camera was opened.
  return device != nullptr ? device->handle : nullptr;
}

HANDLE AsHandle(const void* object) { return const_cast<void*>(object); }

DWORD ReadTimeoutMs() {
  char value[32];
  const DWORD length = GetEnvironmentVariableA("KAMVIO_READ_TIMEOUT_MS", value, sizeof value);
  return ReadBoundFromSetting(length == 0 || length >= sizeof value ? nullptr : value);
}

// Waits until bytes are waiting in the pipe; false (with the host error set)
// when the pipe failed or nothing came within the read bound.
bool WaitForPipeData(const Device* device, DWORD* available) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(device->handle, nullptr, 0, nullptr, &waiting, nullptr)) return false;
    if (waiting > 0) {
      *available = waiting;
      return true;
    }
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= device->readTimeoutMs) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (elapsed < kSpinMs) {
      SwitchToThread();
    } else {
      Sleep(1);
    }
  }
}

// --- device channel ---------------------------------------------------------

Device* OpenDevice(const char* path) {
  const DWORD timeoutMs = ReadTimeoutMs();
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
  // A pipe whose every instance is taken (its server is between clients)
  // frees one shortly: wait for it, within the read bound, as a pipe client
  // should, rather than fail the open.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    if (!WaitNamedPipeA(path, static_cast<DWORD>(deadline - now))) break;
    handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, nullptr);
  }
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  Device* device = new (std::nothrow) Device;
  if (device == nullptr) {
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  device->handle = handle;
  device->isPipe = GetFileType(handle) == FILE_TYPE_PIPE;
  device->readTimeoutMs = timeoutMs;
  return device;
}

bool WriteDevice(Device* device, const void* data, uint32_t size) {
  DWORD written = 0;
  return WriteFile(DeviceHandle(device), data, size, &written, nullptr) != FALSE;
}

bool ReadDevice(Device* device, void* area, uint32_t count, uint32_t* got) {
  if (got != nullptr) *got = 0;
  DWORD ask = count;
  if (device != nullptr && device->isPipe && count > 0) {
    DWORD available = 0;
    if (!WaitForPipeData(device, &available)) return false;
    if (available < ask) ask = available;
  }
  DWORD read = 0;
  const BOOL ok = ReadFile(DeviceHandle(device), area, ask, &read, nullptr);
  if (got != nullptr) *got = read;
  return ok != FALSE;
}

bool FlushDevice(Device* device) {
  // On a pipe FlushFileBuffers waits, without limit, until the camera has
  // read all we wrote: a camera that stopped reading would keep us there
  // holding the lock. Writes are synchronous, so nothing of ours is queued
  // and there is nothing to flush.
  if (device != nullptr && device->isPipe) return true;
  return FlushFileBuffers(DeviceHandle(device)) != FALSE;
}

// Drops the bytes already waiting in a pipe, without blocking.
void DrainPipe(Device* device) {
  char scratch[4096];
  DWORD dropped = 0;
  while (dropped < kPurgeLimitBytes) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(device->handle, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return;
    DWORD read = 0;
    const DWORD ask = waiting < sizeof scratch ? waiting : static_cast<DWORD>(sizeof scratch);
    if (!ReadFile(device->handle, scratch, ask, &read, nullptr) || read == 0) return;
    dropped += read;
  }
}

int PurgeDevice(Device* device) {
  const BOOL purged = PurgeComm(DeviceHandle(device), PURGE_TXCLEAR | PURGE_RXCLEAR);
  if (purged == FALSE && device != nullptr && device->isPipe) {
    // The result and error code stay PurgeComm's: callers report them.
    const DWORD error = GetLastError();
    DrainPipe(device);
    SetLastError(error);
  }
  return static_cast<int>(purged);
}

void CloseDevice(Device* device) {
  if (device == nullptr) return;
  CloseHandle(device->handle);
  delete device;
}

// --- camera lock --------------------------------------------------------------

Lock* OpenLock(const char* name) {
  return static_cast<Lock*>(OpenMutexA(SYNCHRONIZE, TRUE, name));
}

Lock* CreateLock(const char* name) {
  return static_cast<Lock*>(CreateMutexA(nullptr, FALSE, name));
}

void WaitLock(Lock* lock) {
  // WAIT_OBJECT_0 and WAIT_ABANDONED both leave us owning the mutex.
  WaitForSingleObject(AsHandle(lock), INFINITE);
}

bool ReleaseLock(Lock* lock) { return ReleaseMutex(AsHandle(lock)) != FALSE; }

// --- shared section -------------------------------------------------------------

Section* OpenSection(const char* name) {
  return static_cast<Section*>(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name));
}

Section* CreateSection(const char* name, uint32_t size, bool inheritable) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = TRUE;
  // Callers judge the creation by the error code alone: make sure a new
  // section leaves 0 behind whatever an earlier call left.
  SetLastError(ERROR_SUCCESS);
  return static_cast<Section*>(CreateFileMappingA(INVALID_HANDLE_VALUE, inheritable ? &attributes : nullptr,
                                                  PAGE_READWRITE, 0, size, name));
}

void* MapSection(Section* section, uint32_t size) {
  return MapViewOfFile(AsHandle(section), FILE_MAP_WRITE, 0, 0, size);
}

void CloseSection(Section* section) {
  if (section != nullptr) CloseHandle(AsHandle(section));
}

uintptr_t SectionValue(Section* section) { return reinterpret_cast<uintptr_t>(section); }

// --- the rest -------------------------------------------------------------------

uint32_t LastError() { return HostError(GetLastError()); }

void DebugOutput(const char* line) {
  // A trace line between a call and the reading of its error code must not
  // change that code.
  const DWORD saved = GetLastError();
  OutputDebugStringA(line);
  SetLastError(saved);
}

void* HostLocalAlloc(size_t size) { return LocalAlloc(LMEM_FIXED, size); }
void HostLocalFree(void* block) { LocalFree(block); }

const HostOps kWin32Host = {
    OpenDevice,  WriteDevice,   ReadDevice, FlushDevice,  PurgeDevice,  CloseDevice,
    OpenLock,    CreateLock,    WaitLock,   ReleaseLock,  OpenSection,  CreateSection,
    MapSection,  CloseSection,  SectionValue, LastError,  DebugOutput,  HostLocalAlloc,
    HostLocalFree,
    nullptr,  // debugWanted: a debugger may attach at any moment, so every line is made
};

const ErrorCodes kWin32Errors = {HostError(ERROR_ALREADY_EXISTS), HostError(ERROR_INVALID_HANDLE)};

}  // namespace

const HostOps& NativeHost() { return kWin32Host; }

// Windows processes do not fork, and its threads are not cancelled at a
// call of ours: nothing to do for either.
void OnForkChild(void (*)()) {}
CancellationDeferred::CancellationDeferred() : previous_(0) {}
CancellationDeferred::~CancellationDeferred() = default;
const ErrorCodes& NativeErrorCodes() { return kWin32Errors; }

}  // namespace kamvio::host
