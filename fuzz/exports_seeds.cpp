// SPDX-License-Identifier: MIT
// Hand-made inputs for exports_fuzz: whole, well-formed conversations that
// reach the deep paths (a download in blocks, a widened thumbnail, an upload
// with its status polls), and hostile ones that real cameras would never
// send (counts far beyond the entries, unterminated names, lengths below the
// header, totals that shrink). Written in the layout of exports_script.h.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/exports_script.h"
#include "fuzz/replay.h"

namespace kamvio::fuzz {
namespace {

// Reply command codes.
namespace cmd {
// Op has a kSetProperty too, so the cmd:: prefix is what keeps the two apart: the op byte is 14,
// the command 0x12. Packet writes a command high byte first, so kPendingOutcome goes out as FF BC.
constexpr uint16_t kGetStatus = 0x03, kGetProperty = 0x11, kSetProperty = 0x12, kPrepareCapture = 0x1E,
                   kTakePicture = 0x30, kQueryFiles = 0x40, kReadFileData = 0x42, kGetPictureCounts = 0x44,
                   kQueryFileTag = 0x48, kQueryFolder = 0x4A, kPendingOutcome = 0xFFBC;
}  // namespace cmd

// Builds one input from three separate buffers. Calls and replies may be chained in any mix,
// because only the order within one buffer survives into the result. Each method but Build returns
// the same object, so a seed can be one expression.
class Script {
 public:
  Script& Call(Op op) {
    calls_.push_back(op);
    return *this;
  }
  // The reader takes the length modulo 48, so text must stay below 48 bytes. At 48 it would read
  // as an empty string and the text itself would then be parsed as further calls.
  Script& Str(const std::string& text) {
    calls_.push_back(static_cast<uint8_t>(text.size()));
    calls_.insert(calls_.end(), text.begin(), text.end());
    return *this;
  }
  Script& NullStr() {
    calls_.push_back(kNullString);
    return *this;
  }
  // Raw argument bytes for the call before them. Nothing checks them against the op, so a missing
  // or surplus byte shifts the meaning of the rest of the call stream.
  Script& Args(std::initializer_list<uint8_t> bytes) {
    calls_.insert(calls_.end(), bytes);
    return *this;
  }
  Script& ArgBytes(const Bytes& bytes) {
    Append(&calls_, bytes);
    return *this;
  }
  // 256 becomes 01 00. Values up to 8192 reach the target as given; larger ones are reduced modulo
  // 8193, except 0xFFFE and 0xFFFF with their special meanings.
  Script& Size16(uint16_t v) { return Args({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  // Control bytes are spent one per device read over the whole input, not per call, so they must
  // be counted across all replies. A seed that sets none gets whole reads throughout.
  Script& Control(std::initializer_list<uint8_t> bytes) {
    control_.insert(control_.end(), bytes);
    return *this;
  }
  // The length field comes from the real payload size, so packets made here are consistent in
  // themselves. A seed that needs a false length has to go through Raw.
  Script& Reply(uint16_t command, int16_t result, const Bytes& payload) {
    Append(&data_, Packet(command, result, payload));
    return *this;
  }
  Script& Raw(const Bytes& bytes) {
    Append(&data_, bytes);
    return *this;
  }
  // The "mhbs" answer that opens every transfer.
  Script& Mhbs(uint32_t limit) {
    // The limit sits behind 12 zero bytes, which makes a 16-byte payload: Mhbs(100) ends in 00 00
    // 00 64.
    Bytes p(12, 0);
    PutU32(&p, limit);
    return Reply(cmd::kGetProperty, 0, p);
  }
  // Both lengths are single bytes, so calls and control must each stay within 255 bytes. The
  // reader's modulo leaves them unchanged, since at least that many bytes follow: a calls length
  // of 1 is taken modulo 2 or more.
  Bytes Build() const {
    Bytes b;
    b.push_back(static_cast<uint8_t>(calls_.size()));
    Append(&b, calls_);
    b.push_back(static_cast<uint8_t>(control_.size()));
    Append(&b, control_);
    Append(&b, data_);
    return b;
  }

 private:
  Bytes calls_, control_, data_;
};

Bytes Status() { return Bytes(16, 0); }

// An entry is 60 bytes: 4 + 32 + 16 + 4 + 4. A path of 32 or a name of 16 characters fills its
// field and leaves no terminating zero.
Bytes FileListEntry(const std::string& path, const std::string& name, uint32_t length) {
  Bytes e;
  PutU32(&e, 2);
  PutField(&e, path, 32);
  PutField(&e, name, 16);
  PutU32(&e, length);
  PutU32(&e, 0);
  return e;
}

Bytes FolderEntry(const std::string& name) {
  Bytes e;
  PutField(&e, name, 48);
  return e;
}

// A ReadFileData reply payload: descriptors and data.
Bytes Block(uint32_t total, const Bytes& data, bool thumbnail = false, uint32_t height = 0, uint32_t width = 0) {
  // Data starts at offset 12, or at 28 for a thumbnail, whose four extra words hold height before
  // width. The total is written as given and not compared with the data, which lets seeds announce
  // more or less than they send.
  Bytes p(8, 0);
  PutU32(&p, total);
  if (thumbnail) {
    PutU32(&p, 0);
    PutU32(&p, height);
    PutU32(&p, width);
    PutU32(&p, 0);
  }
  Append(&p, data);
  return p;
}

Bytes Tag(const std::string& tag, uint32_t value) {
  Bytes p;
  PutU32(&p, 1);
  PutField(&p, tag, 4);
  PutU32(&p, 4);
  PutU32(&p, value);
  return p;
}

// Values count up and wrap after 255. Passing the previous end as the next start makes blocks
// continue each other, so a lost, repeated or misplaced block shows in the assembled bytes.
Bytes Fill(size_t n, uint8_t from = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// The count is independent of the number of entries, so a reply can claim more than it carries.
Bytes Counted(uint32_t count, std::initializer_list<Bytes> entries) {
  Bytes p;
  PutU32(&p, count);
  for (const Bytes& e : entries) Append(&p, e);
  return p;
}

}  // namespace

// The order and number of seeds matter: the driver picks them by index with its generator, so
// adding or moving one changes what a given derived index produces. Names serve as file names
// under --write-seeds, so keep them unique and free of slashes.
std::vector<Seed> Seeds() {
  std::vector<Seed> s;
  // Requests use a backslash, while the listing replies below spell the same folder with a forward
  // slash.
  const std::string folder = "DCIM\\100KAMVI";
  const std::string file = "IMG_0001.JPG";

  // The smallest whole conversation, 31 bytes: 01 00 for the call, 00 for no control, then a
  // 28-byte packet whose length field is 24.
  s.push_back({"status", Script().Call(kIsConnected).Reply(cmd::kGetStatus, 0, Status()).Build()});

  // The count is the largest positive signed 32-bit value, yet only two entries follow. The second
  // fills both its path and name fields, so neither is terminated.
  s.push_back({"image-list-hostile-count",
               Script()
                   .Call(kGetImageList)
                   .Args({90})
                   .Reply(cmd::kQueryFiles, 0,
                          Counted(0x7FFFFFFF, {FileListEntry("DCIM/100KAMVI/", file, 1234),
                                               FileListEntry(std::string(32, 'P'), std::string(16, 'N'), 5)}))
                   .Build()});

  // The first count is -1 when read as signed. The second call passes a null buffer, and its reply
  // claims three entries but carries two.
  s.push_back({"image-list-negative-count",
               Script()
                   .Call(kGetImageList)
                   .Args({200})
                   .Call(kGetImageList)
                   .Args({0xFE})
                   .Reply(cmd::kQueryFiles, 0, Counted(0xFFFFFFFF, {FileListEntry("A/", "B", 1)}))
                   .Reply(cmd::kQueryFiles, 0, Counted(3, {FileListEntry("A/", "B", 1), FileListEntry("C/", "D", 2)}))
                   .Build()});

  // 1000 folders are claimed in a payload of 148 bytes, 4 for the count and 3 x 48 for names, the
  // last of them unterminated.
  s.push_back({"folder-list-hostile",
               Script()
                   .Call(kGetFileList)
                   .Str(folder)
                   .Args({40})
                   .Reply(cmd::kQueryFolder, 0,
                          Counted(1000, {FolderEntry(file), FolderEntry("IMG_0002.JPG"), FolderEntry(std::string(48, 'Z'))}))
                   .Build()});

  // Each block repeats the full total of 250, and the data sizes add up to it: 100 + 100 + 50. The
  // bytes run from 0 to 249 across the blocks, and the capacity of 256 leaves six bytes spare.
  s.push_back({"download-three-blocks",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(256)
                   .Mhbs(100)
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100)))
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100, 100)))
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(50, 200)))
                   .Build()});

  // The same stream in odd pieces, with runs of empty reads just short of
  // the limit.
  s.push_back({"download-ragged-reads",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(256)
                   .Control({kWholeRead, 5, 3, kZeroRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead,
                             kZeroRead, kZeroRead, kZeroRead, kZeroRead, 10, kWholeRead, 2, 2, 2, 60, kZeroRead, 30})
                   .Mhbs(100)
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100)))
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100, 100)))
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(50, 200)))
                   .Build()});

  // The second total, 50, is below the 100 bytes the first block has already delivered.
  s.push_back({"download-total-shrinks",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(300)
                   .Mhbs(100)
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100)))
                   .Reply(cmd::kReadFileData, 0, Block(50, Fill(100)))
                   .Build()});

  // Found on a fresh machine: a total of 0x80000000 after a block had
  // arrived made the room left in the buffer (total - received) overflow.
  s.push_back({"download-total-beyond-int32",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(300)
                   .Mhbs(100)
                   .Reply(cmd::kReadFileData, 0, Block(250, Fill(100)))
                   .Reply(cmd::kReadFileData, 0, Block(0x80000000u, Fill(100)))
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(300)
                   .Mhbs(100)
                   .Reply(cmd::kReadFileData, 0, Block(0xFFFFFFFFu, Fill(100)))
                   .Build()});

  // All 300 bytes fit one reply under the limit of 4096, so the capacity of 40 is the only bound
  // exceeded.
  s.push_back({"download-buffer-too-small",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(40)
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(300, Fill(300)))
                   .Build()});

  // The refusal lies in the non-zero result; the payload is still a full 12-byte descriptor with a
  // total of 0.
  s.push_back({"download-refused",
               Script()
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(64)
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0x2005, Block(0, {}))
                   .Build()});

  // One row of 54 pixels at two bytes each gives the 108 data bytes. The capacity of 200 leaves
  // room for a wider row.
  s.push_back({"thumbnail-54-wide",
               Script()
                   .Call(kGetImageThumbnail)
                   .Str(folder)
                   .Str(file)
                   .Size16(200)
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(108, Fill(108, 60), true, 1, 54))
                   .Build()});

  // Height times width exceeds 32 bits in the first reply, with 16 data bytes behind it. In the
  // second the height is -1 if read as signed.
  s.push_back({"thumbnail-hostile-size",
               Script()
                   .Call(kGetImageThumbnail)
                   .Str(folder)
                   .Str(file)
                   .Size16(64)
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(16, Fill(16), true, 0x7FFFFFFF, 0x7FFFFFFF))
                   .Call(kGetImageThumbnail)
                   .Str(folder)
                   .Str(file)
                   .Size16(64)
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(8, Fill(8), true, 0xFFFFFFFF, 2))
                   .Build()});

  s.push_back({"thumbnail-info",
               Script()
                   .Call(kGetThumbnailInfo)
                   .Str("dcim\\100kamvi")
                   .Str("img_0001.jpg")
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(32, Fill(32), true, 4, 4))
                   .Build()});

  // The first listing is empty, so a transfer with a total of 10 follows it. The second listing
  // holds the file with length 777 and has no transfer behind it.
  s.push_back({"file-size-then-fallback",
               Script()
                   .Call(kGetFileSize)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kQueryFiles, 0, Counted(0, {}))
                   .Mhbs(4096)
                   .Reply(cmd::kReadFileData, 0, Block(10, Fill(10)))
                   .Call(kGetFileSize)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kQueryFiles, 0, Counted(1, {FileListEntry("DCIM/100KAMVI", file, 777)}))
                   .Build()});

  s.push_back({"image-info",
               Script()
                   .Call(kGetImageInfo)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kQueryFileTag, 0, Tag("imht", 480))
                   .Reply(cmd::kQueryFileTag, 0, Tag("imwd", 0x7FFFFFFF))
                   .Reply(cmd::kQueryFileTag, 0, Tag("impn", 1))
                   .Build()});

  // The first pair of values has only decimal digits in its nibbles, such as 23 59 60 for the
  // time. The second pair has only the nibbles A to F below its leading zero byte.
  s.push_back({"timestamp",
               Script()
                   .Call(kGetFileTimestamp)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kQueryFileTag, 0, Tag("date", 0x00122999))
                   .Reply(cmd::kQueryFileTag, 0, Tag("time", 0x00235960))
                   .Call(kGetFileTimestamp)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kQueryFileTag, 0, Tag("date", 0x00FFFFFF))
                   .Reply(cmd::kQueryFileTag, 0, Tag("time", 0x00AABBCC))
                   .Build()});

  // The length byte in Args({50}) must match this size, or leftover upload bytes would be parsed
  // as calls.
  Bytes upload = Fill(50, 7);
  Script store;
  store.Call(kStoreFile)
      .Str(folder)
      .Str("new.jpg")
      .Args({50})
      .ArgBytes(upload)
      .Mhbs(100)
      .Reply(cmd::kGetStatus, 0, Status())
      .Reply(cmd::kGetStatus, 0, Status())
      .Reply(cmd::kGetStatus, 0, Status())
      .Reply(cmd::kPendingOutcome, 0, Status());
  s.push_back({"store-three-blocks", store.Build()});

  // The same upload, but the reply right after the limit carries result 7. The status reply behind
  // it is there for any further read.
  Script refused;
  refused.Call(kStoreFile).Str(folder).Str("new.jpg").Args({50}).ArgBytes(upload).Mhbs(100).Reply(cmd::kPendingOutcome, 7, Status()).Reply(cmd::kGetStatus, 0, Status());
  s.push_back({"store-refused", refused.Build()});

  // The second outcome has no payload, so its length field is exactly 8, and its result of -5 goes
  // out as FF FB.
  s.push_back({"erase",
               Script()
                   .Call(kEraseFile)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kPendingOutcome, 0, Status())
                   .Call(kEraseFile)
                   .Str(folder)
                   .Str(file)
                   .Reply(cmd::kPendingOutcome, -5, {})
                   .Build()});

  // 4200 characters behind the 12 leading bytes, with no terminating zero anywhere after them.
  Bytes longText(12, 0);
  Append(&longText, Bytes(4200, 'x'));
  // The number queries cover a two-letter name and a null one. The last reply is 13 bytes long, so
  // just one byte lies where Mhbs would put a four-byte value.
  s.push_back({"property-text-beyond-the-area",
               Script()
                   .Call(kGetPropertyText)
                   .Str("scpn")
                   .Reply(cmd::kGetProperty, 0, longText)
                   .Call(kGetPropertyNumber)
                   .Str("mh")
                   .Mhbs(4096)
                   .Call(kGetPropertyNumber)
                   .NullStr()
                   .Reply(cmd::kGetProperty, 0, Bytes(13, 1))
                   .Build()});

  // Uses exactly kMaxCalls calls, so a seventh would not run. The first property is set to 00 00
  // 10 00, which is 4096; the second uses 39 bytes, the longest block the modulo 40 allows. The
  // odd flush argument makes the purge fail.
  s.push_back({"counts-and-capture",
               Script()
                   .Call(kPicturesTaken)
                   .Call(kSetProperty)
                   .Str("mhbs")
                   .Args({0, 4, 0, 0, 0x10, 0})
                   .Call(kSetProperty)
                   .Str("name")
                   .Args({1, 39})
                   .ArgBytes(Fill(39, 'a'))
                   .Call(kTakePictureSeq)
                   .Call(kPassThrough)
                   .Call(kFlushBuffers)
                   .Args({1})
                   .Reply(cmd::kGetPictureCounts, 0, Counted(12, {Bytes{0, 0, 1, 0}}))
                   .Reply(cmd::kSetProperty, 0, {})
                   .Reply(cmd::kSetProperty, 3, {})
                   .Reply(cmd::kPrepareCapture, 0, {})
                   .Reply(cmd::kTakePicture, 0, Bytes(8, 0))
                   .Reply(cmd::kGetProperty, 0, Bytes(5000, 's'))
                   .Build()});

  // One empty read more than the run of ten in download-ragged-reads, so the two seeds stand on
  // either side of the limit. Keep both in step if that limit changes.
  s.push_back({"eleven-empty-reads",
               Script()
                   .Call(kIsConnected)
                   .Control({kWholeRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead, kZeroRead,
                             kZeroRead, kZeroRead, kZeroRead, kZeroRead})
                   .Reply(cmd::kGetStatus, 0, Status())
                   .Build()});

  // Lengths below the header and far beyond anything that follows.
  Bytes shortHeader;
  // The length counts the bytes after itself, and the rest of the header alone takes 8, so 4
  // leaves a payload size of -4.
  PutU32(&shortHeader, 4);
  shortHeader.insert(shortHeader.end(), {1, 0, 0, 0, 0, 3, 0, 0});
  Bytes hugeHeader;
  // Read as signed this length is -1. What really follows the header is 52 bytes, and the total
  // inside them is out of proportion as well.
  PutU32(&hugeHeader, 0xFFFFFFFF);
  hugeHeader.insert(hugeHeader.end(), {1, 0, 0, 0, 0, 0x42, 0, 0});
  Append(&hugeHeader, Block(0x7FFFFFFF, Fill(40)));
  s.push_back({"lengths-out-of-range",
               Script()
                   .Call(kIsConnected)
                   .Call(kGetImageData)
                   .Str(folder)
                   .Str(file)
                   .Size16(64)
                   .Raw(shortHeader)
                   .Mhbs(4096)
                   .Raw(hugeHeader)
                   .Build()});

  // Found by exports_fuzz: a length of 0x80000000 to 0x80000007 made the
  // payload size (length - 8, signed) overflow, in every exchange and in the
  // status poll after an erase or upload block.
  Bytes lowest;
  PutU32(&lowest, 0x80000000);
  lowest.insert(lowest.end(), {1, 0, 0, 0, 0, 3, 0, 0});
  Bytes lowestPoll;
  // The last length that overflows: as signed it is -2147483641, and taking 8 away gives
  // -2147483649, one below the smallest value.
  PutU32(&lowestPoll, 0x80000007);
  lowestPoll.insert(lowestPoll.end(), {1, 0, 0, 0, 0xFF, 0xBC, 0, 0});
  // Raw packets are laid down in call order, so the poll packet for the erase comes before the
  // status packet.
  s.push_back({"length-at-int32-min",
               Script().Call(kEraseFile).Str(folder).Str(file).Raw(lowestPoll).Call(kIsConnected).Raw(lowest).Build()});

  // There are no replies, so any read fails for lack of data. The folder of 32 and the name of 16
  // characters are as long as the listing fields themselves, leaving no room for a zero. A store
  // length of 0xFF means -1 and takes no data bytes.
  s.push_back({"strings-out-of-range",
               Script()
                   .Call(kGetImageData)
                   .Str(std::string(32, 'a'))
                   .Str(file)
                   .Size16(16)
                   .Call(kStoreFile)
                   .Str(folder)
                   .Str(std::string(16, 'b'))
                   .Args({0xFF})
                   .Call(kGetFileList)
                   .NullStr()
                   .Args({0xFF})
                   .Call(kEraseFile)
                   .Str(folder)
                   .NullStr()
                   .Build()});
  return s;
}

}  // namespace kamvio::fuzz
