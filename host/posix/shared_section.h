// SPDX-License-Identifier: MIT
// The shared section of the POSIX host: a small file in the runtime folder
// that lives while some process holds it (the chart is in shared_section.cpp).
#ifndef QXKAMVIO_HOST_POSIX_SHARED_SECTION_H
#define QXKAMVIO_HOST_POSIX_SHARED_SECTION_H

#include <cstdint>

#include "host/host.h"

namespace kamvio::host::posix {

Section* OpenSharedSection(const char* name);
Section* CreateSharedSection(const char* name, uint32_t size);
void* MapSharedSection(Section* section, uint32_t size);
void CloseSharedSection(Section* section);
uintptr_t SharedSectionValue(Section* section);

}  // namespace kamvio::host::posix

#endif  // QXKAMVIO_HOST_POSIX_SHARED_SECTION_H
