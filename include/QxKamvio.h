/*
 * QxKamvio — C interface to a USB still camera.
 *
 * Every export uses the cdecl convention (the caller removes the arguments)
 * and C linkage, so the same header serves the Linux shared object and the
 * Windows DLL. Results follow one rule unless an export says otherwise:
 * nonzero (mostly 1) for success, 0 for failure. Paths on the camera are
 * written with backslashes on this side; exports that take a path rewrite
 * the caller's string in place, so pass writable strings.
 */
#ifndef QXKAMVIO_H
#define QXKAMVIO_H

#if defined(_WIN32)
#define KAMVIO_CALL __cdecl
#if defined(QXKAMVIO_BUILDING)
#define KAMVIO_API
#else
#define KAMVIO_API __declspec(dllimport)
#endif
#else
#if defined(__i386__)
#define KAMVIO_CALL __attribute__((cdecl))
#else
#define KAMVIO_CALL
#endif
#if defined(QXKAMVIO_BUILDING)
#define KAMVIO_API __attribute__((visibility("default")))
#else
#define KAMVIO_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the percentage of a transfer done, 0 to 100, once per block. */
typedef void(KAMVIO_CALL *ProgressCallback)(int percent);

/* KamvioEraseFile's result when the camera gave no verdict on the erase
 * (the request could not be sent, or no outcome came back). It lies outside
 * the 16-bit range of camera result codes, so 0 always means "erased". */
#define KAMVIO_ERASE_NOT_CONFIRMED 0x10000

/* --- session ----------------------------------------------------------- */

/* Opens the camera. devicePath: the device to open, or NULL to use the
 * path most recently stored by any process that still uses the library.
 * Returns 1 when the device is open, 0 on failure. */
KAMVIO_API int KAMVIO_CALL KamvioInitialize(const char *devicePath);
/* Closes the camera; the stored path stays for a later KamvioInitialize. */
KAMVIO_API void KAMVIO_CALL KamvioExit(void);
/* Flushes and purges the device channel: nonzero on success, else the host
 * error code of the failed purge. */
KAMVIO_API int KAMVIO_CALL KamvioFlushBuffers(void);
/* Probes the camera with a status request: nonzero when it answered. */
KAMVIO_API int KAMVIO_CALL KamvioIsKamvioConnected(void);
/* The most recent nonzero camera result code this process has read
 * (sign-extended from 16 bits), or 0. */
KAMVIO_API int KAMVIO_CALL KamvioGetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* QXKAMVIO_H */
