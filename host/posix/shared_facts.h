// SPDX-License-Identifier: MIT
// The POSIX host's shared facts: what other programs of this project must
// read exactly as the library does, so they are kept here, once.
//
//   usb_match.h    the USB path grammar and which devices count as cameras
//   runtime_dir.h  which runtime folder this user's processes share, in order
//   lock_record.h  the camera lock record's layout and who holds the lock
//
// Who depends on them: the library (its host, host/posix/), the kamvio tool
// (cli/open/), the tests that look at the lock from outside (tests/cli,
// tests/multiproc) and, by mirroring rather than including,
// python/qxkamvio/diagnosis.py (the runtime folder's order, the USB path
// prefixes), which tests/unit/shared_facts_test.cpp keeps in step.
//
// The rule: cli/, tests/ outside the host's own unit tests, and python/ read
// host/ only through this header (and, for the sources, the CMake target
// kamvio_host_facts, cmake/QxKamvioLibrary.cmake). A change to one of these
// files is a change for all of the readers above.
#ifndef QXKAMVIO_HOST_POSIX_SHARED_FACTS_H
#define QXKAMVIO_HOST_POSIX_SHARED_FACTS_H

#include "host/posix/lock_record.h"
#include "host/posix/runtime_dir.h"
#include "host/posix/usb_match.h"

#endif  // QXKAMVIO_HOST_POSIX_SHARED_FACTS_H
