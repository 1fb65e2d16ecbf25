// SPDX-License-Identifier: MIT
// A file system that loses power: it keeps everything in memory and, besides
// what is written, what is durable under the strictest reading a real disk
// allows. A file's content, size and times become durable when the file is
// synced (fsync); a folder's names (what they point to, new folders
// included) when the folder is synced (fsyncdir); nothing else, ever. When
// the power is cut, at the K-th changing operation or on command, the
// durable state is written out as a plain folder tree (--dump) and every
// later operation fails with EIO, as a disk that is gone. Unmounting cuts
// the power too, so every run ends in a dump of what survived it.
//
//   powercut_fs MOUNTPOINT --dump DIR [--cut-at K] [--log FILE] [FUSE options]
//
// A name made durable while its file's content never was comes back empty:
// the case a writer that renames before it syncs meets on a real disk.
//
// Writing a line to MOUNTPOINT/.powercut controls it:
//   cut                  cut the power now
//   sync                 make everything durable (the `sync` command)
//   corrupt-next-fsync   the next file synced keeps one flipped byte, live
//                        and durable (a disk that stores what it was not given)
// On exit it prints "ops N" on standard error: the changing operations seen.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Inode {
  bool dir = false;
  mode_t mode = 0644;
  std::string data, durableData;
  timespec mtime{}, durableMtime{};
  std::map<std::string, uint64_t> entries, durableEntries;
};

constexpr char kControl[] = "/.powercut";
constexpr uint64_t kControlIno = ~0ull;

std::map<uint64_t, Inode> g_inodes;
uint64_t g_next = 2;
std::string g_dump;
long g_cutAt = 0;  // 0: only on command or at unmount
long g_ops = 0;
bool g_dead = false;
bool g_corruptNext = false;
FILE* g_log = nullptr;  // --log: one line per changing operation

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void DumpTree(uint64_t ino, const fs::path& to) {
  const Inode& node = g_inodes[ino];
  for (const auto& [name, child] : node.durableEntries) {
    const Inode& c = g_inodes[child];
    const fs::path p = to / name;
    if (c.dir) {
      fs::create_directories(p);
      DumpTree(child, p);
    } else {
      std::ofstream(p, std::ios::binary) << c.durableData;
      timespec times[2] = {c.durableMtime, c.durableMtime};
      utimensat(AT_FDCWD, p.c_str(), times, 0);
    }
  }
}

void Cut() {
  if (g_dead) return;
  g_dead = true;
  fs::create_directories(g_dump);
  DumpTree(1, g_dump);
  std::ofstream(fs::path(g_dump).parent_path() / "cut.done") << g_ops << "\n";
}

// A changing operation: false (EIO for the caller) once the power is gone,
// or when this is the one at which it goes.
bool Change(const char* op, const char* path) {
  if (g_dead) return false;
  ++g_ops;
  if (g_log != nullptr) fprintf(g_log, "%ld %s %s\n", g_ops, op, path != nullptr ? path : "?");
  if (g_ops == g_cutAt) {
    Cut();
    return false;
  }
  return true;
}

std::vector<std::string> Split(const char* path) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* c = path; *c; ++c) {
    if (*c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += *c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The inode at path, 0 when there is none.
uint64_t Find(const char* path) {
  uint64_t ino = 1;
  for (const std::string& part : Split(path)) {
    const Inode& node = g_inodes[ino];
    auto it = node.entries.find(part);
    if (!node.dir || it == node.entries.end()) return 0;
    ino = it->second;
  }
  return ino;
}

// The folder holding path and the last name, or 0.
uint64_t Parent(const char* path, std::string* name) {
  std::vector<std::string> parts = Split(path);
  if (parts.empty()) return 0;
  *name = parts.back();
  std::string folder = "/";
  for (size_t i = 0; i + 1 < parts.size(); ++i) folder += parts[i] + "/";
  const uint64_t ino = Find(folder.c_str());
  return ino != 0 && g_inodes[ino].dir ? ino : 0;
}

uint64_t Of(const char* path, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) return fi->fh;
  return Find(path);
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (g_dead) return -EIO;
  memset(st, 0, sizeof *st);
  if (strcmp(path, kControl) == 0) {
    st->st_mode = S_IFREG | 0666;
    return 0;
  }
  const uint64_t ino = Of(path, fi);
  if (ino == 0) return -ENOENT;
  const Inode& node = g_inodes[ino];
  st->st_ino = ino;
  st->st_mode = (node.dir ? S_IFDIR : S_IFREG) | node.mode;
  st->st_nlink = node.dir ? 2 : 1;
  st->st_size = node.dir ? 0 : static_cast<off_t>(node.data.size());
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_mtim = st->st_atim = st->st_ctim = node.mtime;
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
  if (g_dead) return -EIO;
  const uint64_t ino = Find(path);
  if (ino == 0 || !g_inodes[ino].dir) return -ENOENT;
  const auto none = static_cast<fuse_fill_dir_flags>(0);
  fill(buf, ".", nullptr, 0, none);
  fill(buf, "..", nullptr, 0, none);
  for (const auto& entry : g_inodes[ino].entries) fill(buf, entry.first.c_str(), nullptr, 0, none);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  std::string name;
  const uint64_t parent = Parent(path, &name);
  if (parent == 0) return -ENOENT;
  if (g_inodes[parent].entries.count(name)) return -EEXIST;
  if (!Change("mkdir", path)) return -EIO;
  const uint64_t ino = g_next++;
  g_inodes[ino].dir = true;
  g_inodes[ino].mode = mode & 07777;
  g_inodes[ino].mtime = Now();
  g_inodes[parent].entries[name] = ino;
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  std::string name;
  const uint64_t parent = Parent(path, &name);
  if (parent == 0) return -ENOENT;
  auto it = g_inodes[parent].entries.find(name);
  if (it != g_inodes[parent].entries.end()) {
    if (fi->flags & O_EXCL) return -EEXIST;
    fi->fh = it->second;
    return 0;
  }
  if (!Change("create", path)) return -EIO;
  const uint64_t ino = g_next++;
  g_inodes[ino].mode = mode & 07777;
  g_inodes[ino].mtime = Now();
  g_inodes[parent].entries[name] = ino;
  fi->fh = ino;
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (g_dead) return -EIO;
  if (strcmp(path, kControl) == 0) {
    fi->fh = kControlIno;
    fi->direct_io = 1;
    return 0;
  }
  const uint64_t ino = Find(path);
  if (ino == 0) return -ENOENT;
  if (fi->flags & O_TRUNC) {
    if (!Change("truncate", path)) return -EIO;
    g_inodes[ino].data.clear();
  }
  fi->fh = ino;
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (g_dead) return -EIO;
  if (fi->fh == kControlIno) return 0;
  const std::string& data = g_inodes[fi->fh].data;
  if (static_cast<size_t>(off) >= data.size()) return 0;
  const size_t n = std::min(size, data.size() - static_cast<size_t>(off));
  memcpy(buf, data.data() + off, n);
  return static_cast<int>(n);
}

void MakeAllDurable() {
  for (auto& [ino, node] : g_inodes) {
    node.durableData = node.data;
    node.durableMtime = node.mtime;
    node.durableEntries = node.entries;
  }
}

int Write(const char* path, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  if (fi->fh == kControlIno) {
    const std::string command(buf, size);
    if (command.rfind("cut", 0) == 0) Cut();
    if (command.rfind("sync", 0) == 0) MakeAllDurable();
    if (command.rfind("corrupt-next-fsync", 0) == 0) g_corruptNext = true;
    return static_cast<int>(size);
  }
  if (!Change("write", path)) return -EIO;
  Inode& node = g_inodes[fi->fh];
  if (node.data.size() < static_cast<size_t>(off) + size) node.data.resize(static_cast<size_t>(off) + size);
  memcpy(&node.data[static_cast<size_t>(off)], buf, size);
  node.mtime = Now();
  return static_cast<int>(size);
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  const uint64_t ino = Of(path, fi);
  if (ino == 0) return strcmp(path, kControl) == 0 ? 0 : -ENOENT;
  if (!Change("truncate", path)) return -EIO;
  g_inodes[ino].data.resize(static_cast<size_t>(size));
  return 0;
}

int Utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  const uint64_t ino = Of(path, fi);
  if (ino == 0) return -ENOENT;
  if (!Change("utimens", path)) return -EIO;
  g_inodes[ino].mtime = tv[1].tv_nsec == UTIME_NOW ? Now() : tv[1].tv_nsec == UTIME_OMIT ? g_inodes[ino].mtime : tv[1];
  return 0;
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  const uint64_t ino = Of(path, fi);
  if (ino == 0) return -ENOENT;
  if (!Change("chmod", path)) return -EIO;
  g_inodes[ino].mode = mode & 07777;
  return 0;
}

int Chown(const char*, uid_t, gid_t, fuse_file_info*) { return g_dead ? -EIO : 0; }

int Unlink(const char* path) {
  std::string name;
  const uint64_t parent = Parent(path, &name);
  if (parent == 0 || !g_inodes[parent].entries.count(name)) return -ENOENT;
  if (!Change("unlink", path)) return -EIO;
  g_inodes[parent].entries.erase(name);
  return 0;
}

int RmDir(const char* path) {
  std::string name;
  const uint64_t parent = Parent(path, &name);
  const uint64_t ino = Find(path);
  if (parent == 0 || ino == 0) return -ENOENT;
  if (!g_inodes[ino].entries.empty()) return -ENOTEMPTY;
  if (!Change("rmdir", path)) return -EIO;
  g_inodes[parent].entries.erase(name);
  return 0;
}

int Rename(const char* from, const char* to, unsigned int flags) {
  std::string a, b;
  const uint64_t pa = Parent(from, &a);
  const uint64_t pb = Parent(to, &b);
  if (pa == 0 || pb == 0 || !g_inodes[pa].entries.count(a)) return -ENOENT;
  if (flags & RENAME_EXCHANGE) return -EINVAL;
  if ((flags & RENAME_NOREPLACE) && g_inodes[pb].entries.count(b)) return -EEXIST;
  if (!Change("rename", to)) return -EIO;
  const uint64_t ino = g_inodes[pa].entries[a];
  g_inodes[pa].entries.erase(a);
  g_inodes[pb].entries[b] = ino;
  return 0;
}

int Fsync(const char* path, int, fuse_file_info* fi) {
  if (fi->fh == kControlIno) return 0;
  if (!Change("fsync", path)) return -EIO;
  Inode& node = g_inodes[fi->fh];
  if (g_corruptNext && node.data.size() > 100) {
    node.data[100] ^= 0x20;
    g_corruptNext = false;
  }
  node.durableData = node.data;
  node.durableMtime = node.mtime;
  return 0;
}

int FsyncDir(const char* path, int, fuse_file_info*) {
  const uint64_t ino = Find(path);
  if (ino == 0) return -ENOENT;
  if (!Change("fsyncdir", path)) return -EIO;
  g_inodes[ino].durableEntries = g_inodes[ino].entries;
  return 0;
}

int StatFs(const char*, struct statvfs* st) {
  if (g_dead) return -EIO;
  memset(st, 0, sizeof *st);
  st->f_bsize = st->f_frsize = 4096;
  st->f_blocks = st->f_bfree = st->f_bavail = 1 << 20;
  st->f_files = st->f_ffree = 1 << 20;
  st->f_namemax = 255;
  return 0;
}

int Access(const char*, int) { return g_dead ? -EIO : 0; }
int Flush(const char*, fuse_file_info*) { return 0; }
int Release(const char*, fuse_file_info*) { return 0; }

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // The writer's own view is never served from stale caches, and a file
  // removed while open goes at once (no .fuse_hidden names).
  cfg->hard_remove = 1;
  cfg->attr_timeout = 0;
  cfg->entry_timeout = 0;
  cfg->negative_timeout = 0;
  return nullptr;
}

void Destroy(void*) {
  Cut();
  fprintf(stderr, "ops %ld\n", g_ops);
  if (g_log != nullptr) fclose(g_log);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--dump" && i + 1 < argc) {
      g_dump = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      g_log = fopen(argv[++i], "w");
    } else if (a == "--cut-at" && i + 1 < argc) {
      g_cutAt = std::atol(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (g_dump.empty()) {
    fprintf(stderr, "usage: powercut_fs MOUNTPOINT --dump DIR [--cut-at K] [FUSE options]\n");
    return 2;
  }
  g_inodes[1].dir = true;
  g_inodes[1].mode = 0755;
  g_inodes[1].mtime = Now();
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.mkdir = MkDir;
  ops.create = Create;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.utimens = Utimens;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.unlink = Unlink;
  ops.rmdir = RmDir;
  ops.rename = Rename;
  ops.fsync = Fsync;
  ops.fsyncdir = FsyncDir;
  ops.statfs = StatFs;
  ops.access = Access;
  ops.flush = Flush;
  ops.release = Release;
  ops.init = Init;
  ops.destroy = Destroy;
  std::string foreground = "-f", single = "-s";
  args.push_back(&foreground[0]);
  args.push_back(&single[0]);
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
