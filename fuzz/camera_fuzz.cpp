// SPDX-License-Identifier: MIT
// Fuzz target: the client is hostile. The input is fed to a connection of the
// virtual camera's engine as request bytes, in pieces whose sizes the input
// chooses:
//
//   [piece byte] [request bytes...]
//
// piece byte 0 feeds the rest at once; 1..127 feeds pieces of 1 to that many
// bytes, 128..255 pieces of 1 to (byte - 127) * 64 bytes, the sizes drawn
// from a generator seeded with the byte.
//
// The card is made once per process in a private temporary folder, beside a
// folder "outside" that the card reaches only through symbolic links (one to
// the folder, one to a file in it). After each input: no reply piece is
// larger than a packet can be, no reply carries the outside file's bytes, no
// upload left its temporary file behind, and nothing outside the card was
// created, changed or removed. Then the card is put back as it was made, so
// every input meets the same camera.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "camera/engine.h"
#include "camera/image_codec.h"
#include "camera/options.h"
#include "camera/wire.h"

namespace fs = std::filesystem;

namespace kamvio::fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

// The fixture's folder, removed also when an input breaks an invariant.
std::string g_root;

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "camera_fuzz: invariant broken: %s\n", what.c_str());
  if (!g_root.empty()) {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
  std::abort();
}

// The outside file's content: no reply may ever carry it.
const std::string kSecret = "kamvio-fuzz: this file lies outside the card, never send it";

// One entry of a folder tree: its kind, a link's target, and what changes
// when a file is written (size, modification time, inode).
struct Node {
  enum Kind { kFile, kFolder, kLink, kOther } kind = kOther;
  std::string target;
  long long size = 0, mtimeNs = 0, inode = 0;
  bool operator==(const Node& o) const {
    return kind == o.kind && target == o.target && size == o.size && mtimeNs == o.mtimeNs && inode == o.inode;
  }
  bool operator!=(const Node& o) const { return !(*this == o); }
};
using Tree = std::map<std::string, Node>;  // by path relative to the root

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Broken("cannot write " + path);
}

void Walk(const std::string& root, const std::string& rel, Tree* tree) {
  DIR* dir = ::opendir((root + "/" + rel).c_str());
  if (dir == nullptr) Broken("cannot list " + root + "/" + rel);
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    const std::string full = root + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) Broken("cannot stat " + full);
    Node& node = (*tree)[path];
    node.size = static_cast<long long>(st.st_size);
    node.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    node.inode = static_cast<long long>(st.st_ino);
    if (S_ISLNK(st.st_mode)) {
      node.kind = Node::kLink;
      char target[4096];
      const ssize_t n = ::readlink(full.c_str(), target, sizeof target);
      node.target.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      node.kind = Node::kFolder;
      node.size = node.mtimeNs = 0;  // a folder changes as its entries do; they are compared themselves
      Walk(root, path, tree);
    } else if (S_ISREG(st.st_mode)) {
      node.kind = Node::kFile;
    }
  }
  ::closedir(dir);
}

// Every entry under root, links not followed.
Tree Snapshot(const std::string& root) {
  Tree tree;
  Walk(root, "", &tree);
  return tree;
}

class Fixture {
 public:
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kamvio-fuzz-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) == nullptr) Broken("mkdtemp failed");
    root_ = pattern;
    g_root = root_;
    card_ = root_ + "/card";
    const std::string outside = root_ + "/outside";
    const std::string pictures = card_ + "/DCIM/100KAMVI";
    fs::create_directories(pictures);
    fs::create_directories(outside);
    auto codec = camera::MakeDefaultImageCodec();
    WriteWhole(pictures + "/IMG_0001.JPG", Jpeg(*codec, 24, 16, 40));
    WriteWhole(pictures + "/IMG_0002.JPG", Jpeg(*codec, 16, 8, 200));
    WriteWhole(pictures + "/BAD_0003.JPG", std::string("\xFF\xD8 not really a picture"));
    WriteWhole(pictures + "/NOTES.TXT", std::string("a few words\n"));
    WriteWhole(outside + "/SECRET.JPG", kSecret);
    fs::create_symlink(outside, card_ + "/DCIM/OUT");
    fs::create_symlink(outside + "/SECRET.JPG", pictures + "/LEAK.JPG");
    made_ = Snapshot(root_);
    for (const auto& [path, node] : made_) {
      if (node.kind == Node::kFile) contents_[path] = ReadWhole(root_ + "/" + path);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root_, ec);
    g_root.clear();
  }

  const std::string& Card() const { return card_; }

  // Checks what lies outside the card and puts the card back as it was made.
  void CheckAndRestore() {
    const Tree now = Snapshot(root_);
    if (now == made_) return;
    for (const auto& [path, node] : now) {
      if (path.find("/.kamvio-upload-") != std::string::npos) Broken("an upload left " + path + " behind");
      const auto was = made_.find(path);
      if (!InCard(path) && (was == made_.end() || was->second != node)) Broken("changed outside the card: " + path);
    }
    for (const auto& [path, node] : made_) {
      if (!InCard(path) && now.count(path) == 0) Broken("removed outside the card: " + path);
    }
    std::error_code ec;
    for (const auto& [path, node] : now) {
      const auto was = made_.find(path);
      if (was == made_.end() || was->second != node) fs::remove_all(root_ + "/" + path, ec);
    }
    for (const auto& [path, node] : made_) {
      const std::string full = root_ + "/" + path;
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0) continue;
      ec.clear();
      if (node.kind == Node::kFolder) fs::create_directory(full, ec);
      if (node.kind == Node::kLink) fs::create_symlink(node.target, full, ec);
      if (node.kind == Node::kFile) WriteWhole(full, contents_[path]);
      if (ec) Broken("cannot restore " + full + ": " + ec.message());
    }
    // Restored files are new files: remember them as they are now.
    const Tree restored = Snapshot(root_);
    if (restored.size() != made_.size()) Broken("the card could not be restored");
    for (auto& [path, node] : made_) {
      const auto it = restored.find(path);
      if (it == restored.end() || it->second.kind != node.kind || it->second.target != node.target ||
          it->second.size != node.size) {
        Broken("the card could not be restored: " + path);
      }
      node = it->second;
    }
  }

 private:
  static std::string Jpeg(camera::ImageCodec& codec, int width, int height, uint8_t tone) {
    Bytes rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(tone + i * 7);
    Bytes jpeg;
    if (!codec.EncodeJpeg(rgb.data(), width, height, 90, &jpeg)) Broken("cannot encode the card's pictures");
    return std::string(jpeg.begin(), jpeg.end());
  }
  static bool InCard(const std::string& path) { return path.rfind("card/", 0) == 0; }

  std::string root_;
  std::string card_;
  Tree made_;
  std::map<std::string, std::string> contents_;  // the files' bytes as made
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

camera::CameraOptions Options() {
  camera::CameraOptions o;
  o.dir = TheFixture().Card();
  o.captureWidth = 16;  // captures stay cheap to encode
  o.captureHeight = 16;
  o.cardCapacity = 1024 * 1024;
  o.warn = [](const std::string&) {};
  return o;
}

void CheckOutput(const camera::EngineOutput& out) {
  // A reply is at most a header, both descriptors and one block of "mhbs".
  constexpr size_t kLargestReply = camera::wire::kMaxPacket + 12 + 12 + 16;
  for (const camera::ReplyPiece& piece : out.pieces) {
    if (piece.bytes.size() > kLargestReply) Broken("a reply larger than any packet");
    if (std::search(piece.bytes.begin(), piece.bytes.end(), kSecret.begin(), kSecret.end()) != piece.bytes.end()) {
      Broken("a reply carries a file from outside the card");
    }
  }
}

// Piece sizes drawn from a small generator seeded by the input.
class Pieces {
 public:
  explicit Pieces(uint8_t control)
      : state_(control * 0x9E3779B97F4A7C15ull + 1),
        max_(control == 0 ? 0 : control < 128 ? control : (control - 127u) * 64u) {}
  size_t Next(size_t left) {
    if (max_ == 0) return left;
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return std::min<size_t>(left, 1 + state_ % max_);
  }

 private:
  uint64_t state_;
  uint64_t max_;
};

}  // namespace
}  // namespace kamvio::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kamvio::fuzz;
  Fixture& fixture = TheFixture();
  if (size > 0) {
    Pieces pieces(data[0]);
    ++data;
    --size;
    kamvio::camera::Engine engine(Options());
    std::unique_ptr<kamvio::camera::CameraConnection> link = engine.Connect();
    while (size > 0) {
      const size_t n = pieces.Next(size);
      const kamvio::camera::EngineOutput out = link->Feed(data, n);
      CheckOutput(out);
      data += n;
      size -= n;
      if (out.close) break;
    }
  }
  fixture.CheckAndRestore();
  return 0;
}
