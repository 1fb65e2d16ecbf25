// SPDX-License-Identifier: MIT
/* A C program that uses QxKamvio.dll the way an application without the
 * import library does: LoadLibrary, then GetProcAddress for each of the
 * twenty plain names, then calls through the cdecl prototypes of the header.
 * Exit status 0 when all holds, 1 otherwise. */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>

#include "QxKamvio.h"

static const char *const kExports[] = {
    "KamvioInitialize",     "KamvioExit",          "KamvioFlushBuffers",     "KamvioIsKamvioConnected",
    "KamvioGetLastError",   "KamvioGetImageList",  "KamvioGetFileList",      "KamvioGetImageInfo",
    "KamvioGetFileTimestamp", "KamvioGetImage",    "KamvioGetThumbnailInfo", "KamvioGetFileSize",
    "KamvioStoreFile",      "KamvioEraseFile",     "KamvioGetProperty",      "KamvioSetProperty",
    "KamvioPicturesTaken",  "KamvioTakePictureSeq", "KamvioPassThrough",     "KamvioTest",
};

typedef int(KAMVIO_CALL *IntFunction)(void);
typedef void(KAMVIO_CALL *ListFunction)(int *count, char *buffer, int bufferSize);

int main(void) {
  HMODULE dll = LoadLibraryA("QxKamvio.dll");
  int faults = 0;
  size_t i;
  if (dll == NULL) {
    printf("cannot load QxKamvio.dll: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    if (GetProcAddress(dll, kExports[i]) == NULL) {
      printf("missing export %s\n", kExports[i]);
      ++faults;
    }
  }
  if (faults == 0) {
    IntFunction flush = (IntFunction)(void (*)(void))GetProcAddress(dll, "KamvioFlushBuffers");
    IntFunction lastError = (IntFunction)(void (*)(void))GetProcAddress(dll, "KamvioGetLastError");
    IntFunction connected = (IntFunction)(void (*)(void))GetProcAddress(dll, "KamvioIsKamvioConnected");
    ListFunction images = (ListFunction)(void (*)(void))GetProcAddress(dll, "KamvioGetImageList");
    int count = -1;
    char buffer[16];
    /* No camera is open: the documented results of each. */
    if (flush() != ERROR_INVALID_HANDLE) ++faults, printf("KamvioFlushBuffers without a device\n");
    if (connected() != 0) ++faults, printf("KamvioIsKamvioConnected without a device\n");
    if (lastError() != 0) ++faults, printf("KamvioGetLastError before any reply\n");
    images(&count, buffer, (int)sizeof buffer);
    if (count != 0) ++faults, printf("KamvioGetImageList without a device: count %d\n", count);
  }
  FreeLibrary(dll);
  printf("%s\n", faults == 0 ? "QxKamvio.dll loads and answers by name" : "faults found");
  return faults == 0 ? 0 : 1;
}
