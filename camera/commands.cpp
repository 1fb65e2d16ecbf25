// SPDX-License-Identifier: MIT
// The command table and the handlers of every command but WriteFileData
// (uploads.cpp). Each handler decodes its payload, does the camera's work
// and leaves the reply's payload in x.body, also when it fails: a reader of
// this protocol expects some replies to keep their shape whatever happens.
#include "camera/commands.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "camera/result_codes.h"

namespace kamvio::camera {

namespace {

using wire::GetU32;

// Answers the camera's commands: FindCommand maps a code to its handler, which checks the payload,
// works on the storage, the properties or the link, and returns a result code beside what it left
// in x.body. Handlers that name a file pass the reference through FileRefUsable before the storage
// sees it. State that outlives one exchange sits on the link or in the engine: PrepareCapture must
// come before TakePicture on the same link, and GetStatus hands out a pending outcome once.
constexpr size_t kStatusSize = 16;
// Estimate of one picture's size while the card holds none.
constexpr uint64_t kDefaultPictureSize = 64 * 1024;

// Erase and WriteFileData are deferred: the outcome goes to the next GetStatus.
constexpr CommandRow kCommands[] = {
    {wire::kGetStatus, &Handlers::GetStatus, false},
    {wire::kGetProperty, &Handlers::GetProperty, false},
    {wire::kSetProperty, &Handlers::SetProperty, false},
    {wire::kPrepareCapture, &Handlers::PrepareCapture, false},
    {wire::kTakePicture, &Handlers::TakePicture, false},
    {wire::kQueryFiles, &Handlers::QueryFiles, false},
    {wire::kReadFileData, &Handlers::ReadFileData, false},
    {wire::kEraseFile, &Handlers::EraseFile, true},
    {wire::kGetPictureCounts, &Handlers::GetPictureCounts, false},
    {wire::kWriteFileData, &Handlers::WriteFileData, true},
    {wire::kQueryFileTag, &Handlers::QueryFileTag, false},
    {wire::kQueryFolder, &Handlers::QueryFolder, false},
};

uint8_t Bcd(int v) {
  // Brings any value into 0..99, negative ones too: 2024 becomes 24 and is packed as 0x24, and -1
  // becomes 99.
  v = ((v % 100) + 100) % 100;
  return static_cast<uint8_t>(((v / 10) << 4) | (v % 10));
}

// Both variants fill the caller's struct, not the static buffer that std::localtime shares, but
// they take their arguments in opposite order and report success differently.
bool LocalTime(std::time_t t, std::tm* out) {
#if defined(_WIN32)
  return localtime_s(out, &t) == 0;
#else
  return localtime_r(&t, out) != nullptr;
#endif
}

// A gradient whose blue level changes from picture to picture, so that
// consecutive captures differ.
std::vector<uint8_t> Gradient(int w, int h, uint32_t pictures) {
  // Width and height must be at least 2, since the levels below are divided by w - 1 and h - 1.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgb[(static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3];
      px[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      px[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      // 0 pictures give 64, 1 gives 117 and 4 give 276 % 256 = 20. As 53 is odd, a level comes
      // back only after 256 pictures.
      px[2] = static_cast<uint8_t>((pictures * 53 + 64) % 256);
    }
  }
  return rgb;
}

// The files a QueryFiles request names: the whole card, or one file.
int16_t FilesQueried(Storage& card, const uint8_t* p, size_t n, std::vector<CardFile>* files) {
  // The payload size picks the form before any field is read: 8 bytes mean the whole card, a word
  // plus a file reference means one file. Other sizes are a bad request, wrong values in a known
  // form a bad parameter.
  if (n == 8) {
    if (GetU32(p) != 1 || GetU32(p + 4) != 0) return code::kBadParameter;
    *files = card.ListFiles();
    return code::kOk;
  }
  if (n != 4 + wire::kFileRefSize) return code::kBadRequest;
  if (GetU32(p) != 0) return code::kBadParameter;
  wire::FileRef ref = wire::DecodeFileRef(p + 4);
  int16_t rc = code::kOk;
  if (!FileRefUsable(ref, &rc)) return rc;
  CardFile file;
  rc = card.FindFile(ref.path.text, ref.name.text, &file);
  if (rc != code::kOk) return rc;
  files->push_back(file);
  return code::kOk;
}

}  // namespace

// Returns a pointer into the static table, so it stays valid, or null for an unknown code.
const CommandRow* FindCommand(uint16_t code) {
  for (const CommandRow& row : kCommands) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

// An unknown code counts as not deferred, so the channel check judges it like a command that is
// answered at once.
bool IsDeferred(uint16_t code) {
  const CommandRow* row = FindCommand(code);
  return row != nullptr && row->deferred;
}

// Writes rc only when it returns false, so callers start it at kOk. The drive is checked first and
// decides the code when both the drive and a name are bad.
bool FileRefUsable(const wire::FileRef& ref, int16_t* rc) {
  if (ref.drive != wire::kDrive) {
    *rc = code::kBadParameter;
    return false;
  }
  if (!ref.path.terminated || !ref.name.terminated) {
    *rc = code::kBadPath;
    return false;
  }
  return true;
}

int16_t Handlers::GetStatus(Exchange& x) {
  int16_t rc = code::kOk;
  // A reference, so that the reset below clears the link's own outcome and the next GetStatus
  // reports kOk again. The changed reply command tells the client that the code belongs to the
  // earlier deferred command.
  std::optional<int16_t>& pending = x.link.pending_;
  if (pending) {
    x.replyCommand = wire::kPendingOutcome;
    rc = *pending;
    pending.reset();
  }
  // Four words, the first left at 0. They are filled in the same way whether or not an outcome was
  // pending.
  uint8_t status[kStatusSize] = {};
  wire::PutU32(status + 4, 1);  // protocol revision
  wire::PutU32(status + 8, static_cast<uint32_t>(x.link.uploads_.size()));
  wire::PutU32(status + 12, x.camera.properties_.Number("btlv"));
  x.body.assign(status, status + kStatusSize);
  return rc;
}

int16_t Handlers::GetProperty(Exchange& x) {
  if (x.size != 4) return x.size == 0 ? code::kBadParameter : code::kBadRequest;
  // The name is four raw bytes without a terminator, hence the explicit length.
  return x.camera.properties_.Get(std::string(reinterpret_cast<const char*>(x.payload), 4), &x.body);
}

int16_t Handlers::SetProperty(Exchange& x) {
  // The name is taken before the size is checked, so the minimum keeps a payload shorter than four
  // bytes from being read past its end. The size then tells the type: 4 + 4 bytes set a number, 4
  // + 32 a text.
  std::string name(reinterpret_cast<const char*>(x.payload), std::min<size_t>(x.size, 4));
  if (x.size == 8) return x.camera.properties_.SetNumber(name, GetU32(x.payload + 4));
  if (x.size == 36) return x.camera.properties_.SetText(name, x.payload + 4, 32);
  return code::kBadRequest;
}

int16_t Handlers::PrepareCapture(Exchange& x) {
  if (x.size != 4) return code::kBadRequest;
  if (GetU32(x.payload) != 1) return code::kBadParameter;
  x.link.prepared_ = true;
  return code::kOk;
}

int16_t Handlers::TakePicture(Exchange& x) {
  if (x.size != 8) return code::kBadRequest;
  if (!x.link.prepared_) return code::kNotPrepared;
  // Cleared before the work starts, so one preparation covers one attempt, even if encoding fails
  // or the card is full. A request of the wrong size returns earlier and leaves it set.
  x.link.prepared_ = false;

  Engine& e = x.camera;
  const int w = e.options_.captureWidth, h = e.options_.captureHeight;
  uint64_t used = 0;
  uint32_t pictures = 0;
  for (const CardFile& f : e.storage_.ListFiles()) {
    used += f.size;
    pictures += Storage::IsImageName(f.name) ? 1 : 0;
  }
  std::vector<uint8_t> rgb = Gradient(w, h, pictures);
  std::vector<uint8_t> jpeg;
  int quality = static_cast<int>(e.properties_.Number("iqlt"));
  if (!e.codec_->EncodeJpeg(rgb.data(), w, h, quality, &jpeg)) return code::kGeneralError;
  // Compares the sum, because capacity minus used would wrap if the card were already over its
  // limit. A picture that fills the card exactly is accepted.
  if (used + jpeg.size() > e.options_.cardCapacity) return code::kCardFull;
  CardFile stored;
  return e.storage_.StorePicture(jpeg, &stored);
}

int16_t Handlers::QueryFiles(Exchange& x) {
  std::vector<CardFile> files;
  int16_t rc = FilesQueried(x.camera.storage_, x.payload, x.size, &files);
  if (rc != code::kOk) {
    // A failed query of one file still carries a count, of 0.
    if (x.size == 4 + wire::kFileRefSize) wire::AppendU32(&x.body, 0);
    return rc;
  }
  // The count goes first, then one entry per file; an empty card gives just a count of 0 and kOk.
  wire::AppendU32(&x.body, static_cast<uint32_t>(files.size()));
  for (const CardFile& f : files) {
    // The library joins path and name without a separator.
    std::string path = f.folder.empty() ? "" : f.folder + "/";
    wire::AppendFileListEntry(&x.body, path, f.name, static_cast<uint32_t>(f.size),
                              Storage::PictureNumber(f.name));
  }
  return code::kOk;
}

// Sends one block of a file or of its thumbnail. All checks and the read itself come before the
// first append to the body, because fail appends descriptors of its own and a later failure would
// leave two sets.
int16_t Handlers::ReadFileData(Exchange& x) {
  // The reader expects the descriptors whatever happens; a total of 0 and no
  // data tell it to stop.
  auto fail = [&x](int16_t rc) {
    wire::AppendDataDescriptor(&x.body, 0, 0, 0);
    // Read straight from the payload, since fail also runs before the request is decoded; the size
    // test comes first so that a short payload is not read at offset 52.
    if (x.size == wire::kBlockRequestSize && GetU32(x.payload + 52) != 0) {
      wire::AppendThumbnailDescriptor(&x.body, 0, 0);
    }
    return rc;
  };
  if (x.size != wire::kBlockRequestSize) return fail(code::kBadRequest);
  Engine& e = x.camera;
  wire::BlockRequest req = wire::DecodeBlockRequest(x.payload);
  if (req.dataType > 1) return fail(code::kBadParameter);
  int16_t rc = code::kOk;
  if (!FileRefUsable(req.file, &rc)) return fail(rc);
  CardFile file;
  rc = e.storage_.FindFile(req.file.path.text, req.file.name.text, &file);
  if (rc != code::kOk) return fail(rc);

  const std::vector<uint8_t>* thumb = nullptr;
  uint64_t total = file.size;
  if (req.dataType == 1) {
    // The engine keeps the thumbnail; the block is copied out below. From here offset and total
    // count within the thumbnail, not the file.
    thumb = e.Thumbnail(file);
    if (thumb == nullptr) return fail(code::kNotAnImage);
    total = thumb->size();
  }
  // Must precede the subtraction below, which is unsigned and would wrap. An offset equal to the
  // total passes and gives an empty block.
  if (req.offset > total) return fail(code::kBadParameter);
  // The smallest of the three wins: offset 8192 of 10000 with length and mhbs at 4096 gives 1808.
  // A shortBy of 100 then leaves 1708, and one above the count leaves 0.
  uint64_t count = std::min<uint64_t>({req.length, total - req.offset, e.properties_.Number("mhbs")});
  count -= std::min<uint64_t>(count, x.fault.shortBy);

  std::vector<uint8_t> data;
  if (thumb != nullptr) {
    data.assign(thumb->begin() + static_cast<std::ptrdiff_t>(req.offset),
                thumb->begin() + static_cast<std::ptrdiff_t>(req.offset + count));
  } else {
    rc = Storage::ReadAt(file, req.offset, static_cast<size_t>(count), &data);
    if (rc != code::kOk) return fail(rc);
  }
  // Has to be first in the body: moreToCome is worked out from these three words, offset plus
  // count against total. 8192 + 1808 reaches 10000, so nothing more is expected; 8192 + 1708 does
  // not. The count is that of the bytes actually held in data.
  wire::AppendDataDescriptor(&x.body, req.offset, static_cast<uint32_t>(data.size()),
                             static_cast<uint32_t>(total));
  if (req.dataType == 1) {
    wire::AppendThumbnailDescriptor(&x.body, static_cast<uint32_t>(e.options_.thumbHeight),
                                    static_cast<uint32_t>(e.options_.thumbWidth));
  }
  x.body.insert(x.body.end(), data.begin(), data.end());
  // The holder asks for the rest under the same hold of the lock.
  x.moreToCome = uint64_t{GetU32(x.body.data())} + GetU32(x.body.data() + 4) < GetU32(x.body.data() + 8);
  return code::kOk;
}

int16_t Handlers::EraseFile(Exchange& x) {
  // Tested ahead of the size, so a set fault code wins over any error in the request itself.
  if (x.fault.resultCode) return *x.fault.resultCode;  // reported as failed, so not done
  if (x.size != wire::kFileRefSize) return code::kBadRequest;
  wire::FileRef ref = wire::DecodeFileRef(x.payload);
  int16_t rc = code::kOk;
  if (!FileRefUsable(ref, &rc)) return rc;
  return x.camera.storage_.Erase(ref.path.text, ref.name.text);
}

int16_t Handlers::GetPictureCounts(Exchange& x) {
  Engine& e = x.camera;
  uint64_t used = 0, imageBytes = 0;
  uint32_t pictures = 0;
  for (const CardFile& f : e.storage_.ListFiles()) {
    used += f.size;
    if (Storage::IsImageName(f.name)) {
      ++pictures;
      imageBytes += f.size;
    }
  }
  // The lower bound of 1 avoids a division by zero when every picture is an empty file.
  uint64_t average = pictures > 0 ? std::max<uint64_t>(1, imageBytes / pictures) : kDefaultPictureSize;
  // Files beyond the capacity give 0 free bytes instead of a wrapped difference. With 850000 bytes
  // free and an average of 50000, the reply says 17 more pictures.
  uint64_t free = e.options_.cardCapacity > used ? e.options_.cardCapacity - used : 0;
  wire::AppendU32(&x.body, pictures);
  wire::AppendU32(&x.body, static_cast<uint32_t>(std::min<uint64_t>(free / average, 0xFFFFFFFFu)));
  return code::kOk;
}

int16_t Handlers::QueryFileTag(Exchange& x) {
  if (x.size != wire::kFileRefSize + 4) return code::kBadRequest;
  Engine& e = x.camera;
  wire::FileRef ref = wire::DecodeFileRef(x.payload);
  std::string tag(reinterpret_cast<const char*>(x.payload + wire::kFileRefSize), 4);
  // The tag is checked before the file is looked up, so an unknown tag is reported even for a file
  // that does not exist.
  if (tag != "imht" && tag != "imwd" && tag != "impn" && tag != "date" && tag != "time") {
    return code::kUnknownTag;
  }
  int16_t rc = code::kOk;
  if (!FileRefUsable(ref, &rc)) return rc;
  CardFile file;
  rc = e.storage_.FindFile(ref.path.text, ref.name.text, &file);
  if (rc != code::kOk) return rc;

  uint32_t kind = 1;  // 1: a number, 2: BCD bytes
  uint32_t value = 0;
  if (tag == "impn") {
    // Needs only the name, so it works for files that are not JPEGs; height and width are refused
    // for those.
    value = Storage::PictureNumber(file.name);
  } else if (tag == "imht" || tag == "imwd") {
    const Engine::ImageInfo& info = e.Info(file);
    if (!info.isJpeg) return code::kNotAnImage;
    value = static_cast<uint32_t>(tag == "imht" ? info.height : info.width);
  } else {
    const Engine::ImageInfo& info = e.Info(file);
    std::tm when{};
    if (info.hasCaptureTime) {
      when = info.captureTime;
    } else {
      // Without a capture time the host file's modification time is used, in local time.
      std::time_t mtime = 0;
      if (!Storage::ModificationTime(file.hostPath, &mtime) || !LocalTime(mtime, &when)) {
        return code::kStorageError;
      }
    }
    kind = 2;
    // The first byte stays 0: 15 March 2024 gives 00 03 15 24, and 14:05:09 gives 00 14 05 09.
    // Packing the bytes into one word lets both kinds share the append below.
    uint8_t b[4] = {0, 0, 0, 0};
    if (tag == "date") {
      b[1] = Bcd(when.tm_mon + 1);
      b[2] = Bcd(when.tm_mday);
      b[3] = Bcd(when.tm_year + 1900);
    } else {
      b[1] = Bcd(when.tm_hour);
      b[2] = Bcd(when.tm_min);
      b[3] = Bcd(when.tm_sec);
    }
    value = GetU32(b);
  }
  // The reply is 16 bytes: kind, the tag echoed back, the word 4, and the value.
  wire::AppendU32(&x.body, kind);
  x.body.insert(x.body.end(), tag.begin(), tag.end());
  wire::AppendU32(&x.body, 4);
  wire::AppendU32(&x.body, value);
  return code::kOk;
}

// The payload is a drive and a path without a file name, so both checks of FileRefUsable are made
// here by hand. A failed query leaves the body empty, with no count.
int16_t Handlers::QueryFolder(Exchange& x) {
  if (x.size != 4 + wire::kPathField) return code::kBadRequest;
  if (GetU32(x.payload) != wire::kDrive) return code::kBadParameter;
  wire::FieldText path = wire::DecodeField(x.payload + 4, wire::kPathField);
  if (!path.terminated) return code::kBadPath;
  std::vector<FolderItem> items;
  int16_t rc = x.camera.storage_.ListFolder(path.text, &items);
  if (rc != code::kOk) return rc;
  wire::AppendU32(&x.body, static_cast<uint32_t>(items.size()));
  for (const FolderItem& item : items) {
    wire::AppendFolderEntry(&x.body, item.name,
                            item.isFolder ? wire::EntryKind::kFolder : wire::EntryKind::kFile,
                            static_cast<uint32_t>(item.size));
  }
  return code::kOk;
}

}  // namespace kamvio::camera
