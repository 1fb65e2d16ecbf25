// SPDX-License-Identifier: MIT
// Hand-made inputs for camera_fuzz: a client session that touches every
// command on the fixture's card, uploads (whole, out of order, through the
// link that leads outside the card, left unfinished), paths that try to
// climb out, and framing errors. The first byte of each is the piece byte.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "camera/image_codec.h"
#include "fuzz/replay.h"

namespace kamvio::fuzz {
namespace {

// Builds a list of named byte strings, each a piece byte followed by requests laid end to end. The
// builders nest: FileRef writes the file reference, BlockRequest adds the block fields, Read and
// Write pass the result through Request to be packed, and Input joins the packets behind the piece
// byte. Seeds then spells out sessions against the pictures and links that the Fixture in
// camera_fuzz.cpp makes, so a name such as LEAK.JPG has its effect only while both files agree.
// The order of requests within one input matters, because they share one connection and one card.
constexpr uint16_t kGetStatus = 0x03, kGetProperty = 0x11, kSetProperty = 0x12, kPrepareCapture = 0x1E,
                   kTakePicture = 0x30, kQueryFiles = 0x40, kReadFileData = 0x42, kEraseFile = 0x43,
                   kGetPictureCounts = 0x44, kWriteFileData = 0x47, kQueryFileTag = 0x48, kQueryFolder = 0x4A;

Bytes Request(uint16_t command, const Bytes& payload = {}) { return Packet(command, 0, payload); }

Bytes FileRef(const std::string& path, const std::string& name) {
  Bytes b;
  PutU32(&b, 2);
  PutField(&b, path, 32);
  PutField(&b, name, 16);
  return b;
}

// The block fields follow the file reference in a fixed order: data type, offset, length, total.
// Read and Write both build on this, so a change of order here changes every download and upload
// seed.
Bytes BlockRequest(const std::string& path, const std::string& name, uint32_t dataType, uint32_t offset,
                   uint32_t length, uint32_t total) {
  Bytes b = FileRef(path, name);
  PutU32(&b, dataType);
  PutU32(&b, offset);
  PutU32(&b, length);
  PutU32(&b, total);
  return b;
}

Bytes Read(const std::string& path, const std::string& name, uint32_t dataType, uint32_t offset, uint32_t length,
           uint32_t total = 0x00FFFFFF) {
  return Request(kReadFileData, BlockRequest(path, name, dataType, offset, length, total));
}

// The length field is taken from data itself, so a seed can make a block disagree with its file
// only through offset and total.
Bytes Write(const std::string& path, const std::string& name, uint32_t offset, const Bytes& data, uint32_t total) {
  Bytes p = BlockRequest(path, name, 0, offset, static_cast<uint32_t>(data.size()), total);
  Append(&p, data);
  return Request(kWriteFileData, p);
}

Bytes Tag(const std::string& path, const std::string& name, const std::string& tag) {
  Bytes p = FileRef(path, name);
  PutField(&p, tag, 4);
  return Request(kQueryFileTag, p);
}

Bytes Folder(const std::string& path) {
  Bytes p;
  PutU32(&p, 2);
  PutField(&p, path, 32);
  return Request(kQueryFolder, p);
}

Bytes Property(const std::string& name) {
  Bytes p;
  PutField(&p, name, 4);
  return Request(kGetProperty, p);
}

Bytes SetNumber(const std::string& name, uint32_t value) {
  Bytes p;
  PutField(&p, name, 4);
  PutU32(&p, value);
  return Request(kSetProperty, p);
}

// Values step by 3 and wrap at 256: Fill(120, 9) starts 9, 12, 15, reaches 255 at index 82 and
// goes on with 2. Blocks cut from different places therefore start differently.
Bytes Fill(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i * 3);
  return b;
}

// A small JPEG with an EXIF DateTime in IFD0, for uploads whose tags and
// thumbnail the camera then reads from the client's own bytes.
Bytes ExifJpeg() {
  Bytes rgb(16 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 5);
  Bytes jpeg;
  // The size test guards the insertion at begin() + 2 below. On failure the result is empty, and
  // the seed that uses it becomes an upload of zero bytes.
  if (!camera::MakeDefaultImageCodec()->EncodeJpeg(rgb.data(), 16, 8, 80, &jpeg) || jpeg.size() < 2) return {};
  Bytes tiff{'M', 'M', 0, 0x2A, 0, 0, 0, 8};
  PutU16(&tiff, 1);       // one entry
  PutU16(&tiff, 0x0132);  // DateTime
  PutU16(&tiff, 2);       // ASCII
  PutU32(&tiff, 20);
  // Offsets count from the start of the TIFF header: 8 header bytes, 2 for the entry count, 12 for
  // the entry and 4 for the next-IFD offset make 26. A second entry would move the text by 12.
  PutU32(&tiff, 26);      // the text follows the IFD
  PutU32(&tiff, 0);       // no next IFD
  PutField(&tiff, "2023:04:05 06:07:08", 20);
  Bytes app1{0xFF, 0xE1};
  // The segment length counts its own two bytes and the six of the Exif signature, but not the FF
  // E1 marker. With 46 TIFF bytes it is 54.
  PutU16(&app1, static_cast<uint16_t>(2 + 6 + tiff.size()));
  app1.insert(app1.end(), {'E', 'x', 'i', 'f', 0, 0});
  Append(&app1, tiff);
  // The segment goes right after the two-byte start-of-image marker, ahead of whatever the encoder
  // wrote there.
  jpeg.insert(jpeg.begin() + 2, app1.begin(), app1.end());
  return jpeg;
}

// Nothing separates the requests, so the receiver has to find each packet's end from the bytes
// themselves. That is what lets the framing seeds upset the requests behind them.
Bytes Input(uint8_t pieces, std::initializer_list<Bytes> requests) {
  Bytes b{pieces};
  for (const Bytes& r : requests) Append(&b, r);
  return b;
}

}  // namespace

std::vector<Seed> Seeds() {
  const std::string dir = "DCIM/100KAMVI";
  const Bytes status = Request(kGetStatus);
  std::vector<Seed> s;

  Bytes allFiles;
  PutU32(&allFiles, 1);
  PutU32(&allFiles, 0);
  Bytes oneFile;
  PutU32(&oneFile, 0);
  Append(&oneFile, FileRef(dir, "IMG_0001.JPG"));
  s.push_back({"every-query", Input(0, {status, Property("mhbs"), Property("scpn"), Property("zzzz"),
                                        Request(kQueryFiles, allFiles), Request(kQueryFiles, oneFile),
                                        Folder(""), Folder("DCIM"), Folder(dir), Folder("DCIM/OUT"),
                                        Tag(dir, "IMG_0001.JPG", "imht"), Tag(dir, "IMG_0001.JPG", "imwd"),
                                        Tag(dir, "IMG_0001.JPG", "impn"), Tag(dir, "IMG_0002.JPG", "date"),
                                        Tag(dir, "IMG_0002.JPG", "time"), Tag(dir, "BAD_0003.JPG", "imht"),
                                        Tag(dir, "LEAK.JPG", "imwd"), Request(kGetPictureCounts)})});

  // Piece byte 7 splits the requests into pieces of 1 to 7 bytes. NOTES.TXT holds 12 bytes, so
  // offset 5 leaves 7 of the 4096 asked for; offset 0xFFFFFFFF plus length 1 wraps to 0 in 32-bit
  // arithmetic.
  s.push_back({"downloads", Input(7, {Read(dir, "IMG_0001.JPG", 0, 0, 100), Read(dir, "IMG_0001.JPG", 0, 100, 4096),
                                      Read(dir, "IMG_0001.JPG", 1, 0, 4096), Read(dir, "IMG_0001.JPG", 1, 4000, 4096),
                                      Read(dir, "BAD_0003.JPG", 1, 0, 100), Read(dir, "LEAK.JPG", 0, 0, 4096),
                                      Read("DCIM/OUT", "SECRET.JPG", 0, 0, 4096), Read(dir, "NOTES.TXT", 0, 5, 4096),
                                      Read(dir, "NOTES.TXT", 0, 0xFFFFFFFF, 1)})});

  const Bytes data = Fill(120, 9);
  const Bytes head(data.begin(), data.begin() + 60);
  const Bytes tail(data.begin() + 60, data.end());
  s.push_back({"upload-in-two-blocks", Input(200, {Write(dir, "NEW.JPG", 0, head, 120), status,
                                                   Write(dir, "NEW.JPG", 60, tail, 120), status,
                                                   Request(kQueryFiles, allFiles), Read(dir, "NEW.JPG", 0, 0, 200)})});
  // The block at 70 leaves bytes 60 to 69 unwritten and would end at 130, past the total of 120.
  // The next one starts at the right place but names a total of 100. HALF.JPG gets 60 of 1000
  // bytes and is never finished.
  s.push_back({"upload-out-of-order", Input(33, {Write(dir, "NEW.JPG", 0, head, 120), Write(dir, "NEW.JPG", 70, tail, 120),
                                                 status, Write(dir, "NEW.JPG", 60, tail, 100), status,
                                                 Write(dir, "HALF.JPG", 0, head, 1000), status})});
  // Each write is a complete 60-byte file, so a single accepted block would be enough to create
  // it. From the card's root, DCIM/../.. resolves to the folder that holds the card.
  s.push_back({"upload-escapes", Input(0, {Write("DCIM/OUT", "ESCAPE.JPG", 0, head, 60), status,
                                           Write(dir, "LEAK.JPG", 0, head, 60), status,
                                           Write("DCIM/../..", "UP.JPG", 0, head, 60), status,
                                           Write("/DCIM/100KAMVI/", ".HIDDEN", 0, head, 60), status,
                                           Write(dir, "A\\B", 0, head, 60), status})});
  // One capture is asked for before any kPrepareCapture and one after it, so both orders are met
  // on the same connection.
  s.push_back({"erase-and-capture", Input(0, {Request(kEraseFile, FileRef(dir, "IMG_0002.JPG")), status,
                                              Request(kEraseFile, FileRef("DCIM/OUT", "SECRET.JPG")), status,
                                              Request(kEraseFile, FileRef(dir, "LEAK.JPG")), status,
                                              Request(kTakePicture, Bytes(8, 0)),
                                              Request(kPrepareCapture, Bytes{0, 0, 0, 1}),
                                              Request(kTakePicture, Bytes(8, 0)), Request(kGetPictureCounts),
                                              Request(kQueryFiles, allFiles)})});
  // Piece byte 1 always yields pieces of one byte, so every field arrives split. The property
  // settings come first because later requests on the connection run under them.
  s.push_back({"small-blocks", Input(1, {SetNumber("mhbs", 81), SetNumber("mhbs", 80), Property("mhbs"),
                                         Read(dir, "IMG_0002.JPG", 1, 0, 4096), Write(dir, "TINY.JPG", 0, Bytes{1}, 2),
                                         Write(dir, "TINY.JPG", 1, Bytes{2}, 2), status, SetNumber("iqlt", 5),
                                         Request(kPrepareCapture, Bytes{0, 0, 0, 1}), Request(kTakePicture, Bytes(8, 0))})});

  const Bytes exif = ExifJpeg();
  const auto exifSize = static_cast<uint32_t>(exif.size());
  s.push_back({"client-picture", Input(0, {Write(dir, "EXIF.JPG", 0, exif, exifSize), status,
                                           Tag(dir, "EXIF.JPG", "date"), Tag(dir, "EXIF.JPG", "time"),
                                           Tag(dir, "EXIF.JPG", "imwd"), Read(dir, "EXIF.JPG", 1, 0, 4096)})});

  Bytes badVersion = status;
  // Only the copy is altered; status stays valid for the seeds that still use it.
  badVersion[4] = 2;
  Bytes unknown = Request(0x7777, Bytes(3, 0));
  Bytes lost;
  PutU32(&lost, 4);
  s.push_back({"framing", Input(3, {badVersion, unknown, Request(kGetProperty), Request(kQueryFiles, Bytes(5, 1)),
                                    lost, status})});
  Bytes huge;
  PutU32(&huge, 0x7FFFFFFF);
  s.push_back({"huge-length", Input(0, {huge, status})});
  return s;
}

}  // namespace kamvio::fuzz
