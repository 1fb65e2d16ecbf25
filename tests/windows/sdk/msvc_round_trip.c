// SPDX-License-Identifier: MIT
/*
 * A program on the MSVC ABI that uses QxKamvio.dll through the SDK's
 * QxKamvio.lib and QxKamvio.h, with no C runtime: it imports kernel32 and
 * the DLL, nothing else. Given a device path, it makes a round trip with
 * the camera there: list, upload a file (with a progress callback, which
 * the DLL calls back across the ABI), find it listed, download it and
 * compare, erase it, list again. Exit status 0 when every step held; else
 * 1, after a line naming the step.
 *
 *   msvc_round_trip.exe DEVICE_PATH
 *
 * scripts/windows-sdk.sh compiles it with clang for *-windows-msvc and links
 * it with lld-link /nodefaultlib /entry:Start, so nothing of the mingw side
 * takes part: on 32-bit x86 the link itself checks the names QxKamvio.lib
 * gives the MSVC linker for cdecl functions (_KamvioInitialize).
 */
#include <QxKamvio.h>

/* The four kernel32 functions used, declared here: no Windows SDK headers. */
#define KERNEL32_API __declspec(dllimport)
KERNEL32_API __declspec(noreturn) void __stdcall ExitProcess(unsigned code);
KERNEL32_API void *__stdcall GetStdHandle(unsigned long which);
KERNEL32_API int __stdcall WriteFile(void *file, const void *data, unsigned long size, unsigned long *written,
                                     void *overlapped);
KERNEL32_API char *__stdcall GetCommandLineA(void);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

/* Larger than one block ("mhbs", 4096 by default), so that both transfers
 * take several blocks and report progress more than once. */
enum { kDataSize = 10000, kListSize = 16384, kPathSize = 64 };
static const char kFolder[] = "DCIM\\100KAMVI";
static const char kName[] = "SDKTRIP.BIN";
static const char kListed[] = "DCIM\\100KAMVI\\SDKTRIP.BIN";

/* Static, not on the stack: a frame over a page would call __chkstk, which
 * lives in the C runtime. */
static unsigned char g_data[kDataSize];
static unsigned char g_back[kDataSize];
static char g_list[kListSize];
static char g_path[kPathSize];
static char g_name[kPathSize];
static int g_progressCalls;
static int g_lastPercent;

static void KAMVIO_CALL OnProgress(int percent) {
  g_progressCalls++;
  g_lastPercent = percent;
}

static int Length(const char *s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}

static int Equal(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static void Put(const char *text) {
  unsigned long written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (unsigned long)Length(text), &written, 0);
}

static void PutNumber(int value) {
  char digits[12];
  int i = (int)sizeof digits - 1;
  unsigned v = value < 0 ? 0u - (unsigned)value : (unsigned)value;
  digits[i] = 0;
  do {
    digits[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0) digits[--i] = '-';
  Put(digits + i);
}

static __declspec(noreturn) void Fail(const char *step, int result) {
  Put("msvc_round_trip: ");
  Put(step);
  Put(" failed (result ");
  PutNumber(result);
  Put(", camera code ");
  PutNumber(KamvioGetLastError());
  Put(")\r\n");
  KamvioExit();
  ExitProcess(1);
}

/* The exports rewrite their path arguments, so each call gets fresh copies. */
static char *Writable(char *to, const char *from) {
  int i = 0;
  for (; from[i] && i < kPathSize - 1; i++) to[i] = from[i];
  to[i] = 0;
  return to;
}

/* How many listing strings equal name; *total gets the camera's count. */
static int Listed(const char *name, int *total) {
  int count = -1, found = 0, at = 0, i;
  for (i = 0; i < kListSize; i++) g_list[i] = 0;
  KamvioGetImageList(&count, g_list, kListSize);
  if (count < 0) Fail("KamvioGetImageList", count);
  for (i = 0; i < count && at < kListSize && g_list[at]; i++) {
    found += Equal(g_list + at, name);
    at += Length(g_list + at) + 1;
  }
  if (i != count) Fail("KamvioGetImageList (strings short of the count)", i);
  *total = count;
  return found;
}

/* The first argument of the command line, cut off in place. */
static char *Argument(void) {
  char *p = GetCommandLineA(), *start;
  if (*p == '"') {
    for (p++; *p && *p != '"'; p++) {
    }
    if (*p) p++;
  } else {
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  for (start = p; *p && *p != ' ' && *p != '\t'; p++) {
  }
  *p = 0;
  return start;
}

void __cdecl Start(void) {
  char *device = Argument();
  int before, after, result, i, size, height = 0, width = 0;
  if (!*device) {
    Put("usage: msvc_round_trip DEVICE_PATH\r\n");
    ExitProcess(2);
  }
  for (i = 0; i < kDataSize; i++) g_data[i] = (unsigned char)(i * 7 + i / 251);

  result = KamvioInitialize(device);
  if (result != 1) Fail("KamvioInitialize", result);
  result = KamvioIsKamvioConnected();
  if (!result) Fail("KamvioIsKamvioConnected", result);
  if (Listed(kListed, &before) != 0) Fail("the listing before the upload", before);

  result = KamvioStoreFile(Writable(g_path, kFolder), Writable(g_name, kName), g_data, kDataSize, OnProgress);
  if (result != 1) Fail("KamvioStoreFile", result);
  if (g_progressCalls < 2 || g_lastPercent != 100) Fail("the upload's progress", g_lastPercent);
  if (Listed(kListed, &after) != 1 || after != before + 1) Fail("the listing after the upload", after);

  g_progressCalls = 0;
  size = kDataSize;
  result = KamvioGetImage(0, Writable(g_path, kFolder), kName, g_back, &size, &height, &width, OnProgress);
  if (result != 1) Fail("KamvioGetImage", result);
  if (size != kDataSize) Fail("the downloaded size", size);
  for (i = 0; i < kDataSize; i++) {
    if (g_back[i] != g_data[i]) Fail("the downloaded bytes", i);
  }
  if (g_progressCalls < 2 || g_lastPercent != 100) Fail("the download's progress", g_lastPercent);

  result = KamvioEraseFile(Writable(g_path, kFolder), kName);
  if (result != 0) Fail("KamvioEraseFile", result);
  if (Listed(kListed, &after) != 0 || after != before) Fail("the listing after the erase", after);
  KamvioExit();

  Put("msvc_round_trip: ");
  PutNumber(before);
  Put(" files listed; ");
  PutNumber(kDataSize);
  Put(" bytes uploaded, listed, downloaded alike and erased\r\n");
  ExitProcess(0);
}
