// SPDX-License-Identifier: MIT
// The shared section (see shared_section.h): a file of the requested size,
// mode 0600, mapped MAP_SHARED. Every process that holds the section keeps
// a shared flock on it for its whole life:
//
//   state        file          flocks                  open         create
//   -----------  ------------  ----------------------  -----------  -------
//   absent       none          -                       nullptr      new, 0s
//   stale        exists        none (holders ended)    nullptr      new, 0s
//   live         exists        LOCK_SH by each holder  handle       handle +
//                                                                   EEXIST
// Deciding between stale and live and recreating happen under an exclusive
// flock on a guard file, so two processes never judge the same file at once.
#include "host/posix/shared_section.h"

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "host/posix/errors.h"
#include "host/posix/runtime_objects.h"

namespace kamvio::host {

struct Section {
  int fd = -1;  // section file, holding our LOCK_SH while open
};

namespace posix {
namespace {

// True when some process holds the section (a shared flock on it).
bool SectionIsLive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    return false;
  }
  return true;
}

Section* MakeSection(int fd) {
  Section* section = new (std::nothrow) Section;
  if (section == nullptr) {
    ::close(fd);
    SetError(ENOMEM);
    return nullptr;
  }
  section->fd = fd;
  return section;
}

}  // namespace

Section* OpenSharedSection(const char* name) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  ObjectGuard guard(path);
  if (!guard.ok()) return nullptr;
  int fd = OpenObjectFile(path, false);
  if (fd < 0) return nullptr;
  if (!SectionIsLive(fd)) {
    ::close(fd);
    SetError(ENOENT);  // every holder has ended: the section is gone
    return nullptr;
  }
  if (RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
    SetErrorFromErrno();
    ::close(fd);
    return nullptr;
  }
  return MakeSection(fd);
}

Section* CreateSharedSection(const char* name, uint32_t size) {
  std::string path;
  if (!ObjectPath(name, &path)) return nullptr;
  ObjectGuard guard(path);
  if (!guard.ok()) return nullptr;
  int fd = OpenObjectFile(path, true);
  if (fd < 0) return nullptr;
  uint32_t code = 0;
  if (SectionIsLive(fd)) {
    code = HostError(EEXIST);  // a live section: hand it back, as Windows does
  } else if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, size) != 0) {
    SetErrorFromErrno();  // a fresh section starts from zeros
    ::close(fd);
    return nullptr;
  }
  if (RetryOnEintr([&] { return ::flock(fd, LOCK_SH); }) != 0) {
    SetErrorFromErrno();
    ::close(fd);
    return nullptr;
  }
  Section* section = MakeSection(fd);
  if (section != nullptr) SetErrorCode(code);
  return section;
}

void* MapSharedSection(Section* section, uint32_t size) {
  if (section == nullptr) {
    SetError(EBADF);
    return nullptr;
  }
  struct stat st {};
  // Touching pages past the end of the file would raise SIGBUS.
  if (::fstat(section->fd, &st) != 0 || st.st_size < static_cast<off_t>(size)) {
    SetError(EINVAL);
    return nullptr;
  }
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
  if (view == MAP_FAILED) {
    SetErrorFromErrno();
    return nullptr;
  }
  return view;
}

void CloseSharedSection(Section* section) {
  if (section == nullptr) return;
  ::close(section->fd);
  delete section;
}

uintptr_t SharedSectionValue(Section* section) {
  return section == nullptr ? 0 : static_cast<uintptr_t>(section->fd);
}

}  // namespace posix
}  // namespace kamvio::host
