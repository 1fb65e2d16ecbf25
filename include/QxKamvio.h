// SPDX-License-Identifier: MIT
/** @file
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

/** Receives the percentage of a transfer done, 0 to 100, once per block. */
typedef void(KAMVIO_CALL *ProgressCallback)(int percent);

/* KamvioEraseFile's result when the camera gave no verdict on the erase
 * (the request could not be sent, or no outcome came back). It lies outside
 * the 16-bit range of camera result codes, so 0 always means "erased". */
#define KAMVIO_ERASE_NOT_CONFIRMED 0x10000

/* --- session ----------------------------------------------------------- */

/** Opens the camera. devicePath: the device to open, or NULL to use the
 * path most recently stored by any process that still uses the library.
 * Returns 1 when the device is open, 0 on failure. */
KAMVIO_API int KAMVIO_CALL KamvioInitialize(const char *devicePath);
/** Closes the camera; the stored path stays for a later KamvioInitialize. */
KAMVIO_API void KAMVIO_CALL KamvioExit(void);
/** Flushes and purges the device channel: nonzero on success, else the host
 * error code of the failed purge. */
KAMVIO_API int KAMVIO_CALL KamvioFlushBuffers(void);
/** Probes the camera with a status request: nonzero when it answered. */
KAMVIO_API int KAMVIO_CALL KamvioIsKamvioConnected(void);
/** The most recent nonzero camera result code this process has read
 * (sign-extended from 16 bits), or 0. */
KAMVIO_API int KAMVIO_CALL KamvioGetLastError(void);

/* --- listings ---------------------------------------------------------- */

/** Lists every file as its folder path (backslashes) joined to its name:
 * consecutive NUL-terminated strings from buffer[0], each written whole or
 * not at all, nothing after the last one. *count receives the camera's file
 * count as sent, which may exceed the strings that fit. */
KAMVIO_API void KAMVIO_CALL KamvioGetImageList(int *count, char *buffer, int bufferSize);
/** Lists the entries of one folder as "folder\name" strings, packed as above.
 * folder (at most 31 characters) is rewritten in place. */
KAMVIO_API void KAMVIO_CALL KamvioGetFileList(char *folder, int *count, char *buffer, int bufferSize);

/* --- file tags ----------------------------------------------------------- */

/** Height, width and picture number of an image; rowBytes = 3 * width and
 * bytesPerPixel = 3. path (at most 31 characters) is rewritten in place.
 * 1 on success, 0 on failure; a failed tag leaves the earlier outputs. */
KAMVIO_API int KAMVIO_CALL KamvioGetImageInfo(char *path, const char *name, int *height, int *width,
                                              int *rowBytes, int *bytesPerPixel, int *pictureNumber);
/** Date and time the camera keeps for a file, and the day of the week
 * (0 = Sunday). 1 on success, 0 on failure. */
KAMVIO_API int KAMVIO_CALL KamvioGetFileTimestamp(char *path, const char *name, short *year, short *month,
                                                  short *day, short *hour, short *minute, short *second,
                                                  short *dayOfWeek);

/* --- transfer ------------------------------------------------------------ */

/** Downloads a file (dataType 0) or its thumbnail (dataType 1) into buffer.
 * *size: in, the buffer's capacity; out, the total size the camera reported
 * (a buffer too small keeps nothing but still learns the size), or for a
 * converted thumbnail its byte count. A thumbnail comes back as blue-green-red
 * pixels, 3 bytes each; one 54 pixels wide comes back 56 wide. 1 on success. */
KAMVIO_API int KAMVIO_CALL KamvioGetImage(int dataType, char *path, const char *name, void *buffer, int *size,
                                          int *height, int *width, ProgressCallback progress);
/** A thumbnail's height and width as the camera reports them. path and name
 * are rewritten in place (forward slashes, upper case). 1 on success. */
KAMVIO_API int KAMVIO_CALL KamvioGetThumbnailInfo(char *path, char *name, int *height, int *width);
/** A file's length. path and name are rewritten in place (forward slashes,
 * upper case). */
KAMVIO_API int KAMVIO_CALL KamvioGetFileSize(char *path, char *name, int *size);
/** Stores length bytes of data on the camera as folder path, file name (both
 * rewritten in place: forward slashes, upper case). 1 for a complete upload,
 * 0 on failure, or the camera's result code when it refused the file. */
KAMVIO_API int KAMVIO_CALL KamvioStoreFile(char *path, char *name, const void *data, int length,
                                           ProgressCallback progress);
/** Erases a file: 0 when the camera reports it erased, the camera's result
 * code when it refused, KAMVIO_ERASE_NOT_CONFIRMED when no verdict came. */
KAMVIO_API int KAMVIO_CALL KamvioEraseFile(char *path, const char *name);

/* --- properties and capture ---------------------------------------------- */

/** Reads a four-letter property: isString 0 stores a 32-bit unsigned number
 * at value, otherwise NUL-terminated text (at most 4085 bytes). */
KAMVIO_API int KAMVIO_CALL KamvioGetProperty(const char *propertyName, int isString, void *value);
/** Writes a property: isBlock 0 sends the 32-bit number at value, otherwise
 * blockLength (0 to 32) bytes. 1 when the camera accepted it. */
KAMVIO_API int KAMVIO_CALL KamvioSetProperty(const char *propertyName, int isBlock, const void *value,
                                             int blockLength);
/** The camera's two picture counts; returns the second. */
KAMVIO_API int KAMVIO_CALL KamvioPicturesTaken(unsigned int *firstCount, unsigned int *secondCount);
/** Makes the camera take a picture: 1 when it accepted the request. */
KAMVIO_API int KAMVIO_CALL KamvioTakePictureSeq(void);
/** Asks the camera for its "scpn" property: nonzero when it answered. */
KAMVIO_API int KAMVIO_CALL KamvioPassThrough(void);
/** A hook for diagnostics; returns 0. */
KAMVIO_API int KAMVIO_CALL KamvioTest(void);

#ifdef __cplusplus
}
#endif

#endif /* QXKAMVIO_H */
