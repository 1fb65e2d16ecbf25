// SPDX-License-Identifier: MIT
// In-place rewriting of the caller's camera paths and names, for every
// export that takes one: the separators the camera writes and its case.
#ifndef QXKAMVIO_PROTOCOL_CAMERA_PATHS_H
#define QXKAMVIO_PROTOCOL_CAMERA_PATHS_H

namespace kamvio {

// Replaces every occurrence of from by to, up to the NUL.
void ReplaceChar(char* text, char from, char to);
// Turns a to z into A to Z; every other byte stays.
void UpperCase(char* text);

// The camera writes '/', the host side '\'.
inline void ToCameraSeparators(char* path) { ReplaceChar(path, '\\', '/'); }
inline void ToHostSeparators(char* path) { ReplaceChar(path, '/', '\\'); }

}  // namespace kamvio

#endif  // QXKAMVIO_PROTOCOL_CAMERA_PATHS_H
