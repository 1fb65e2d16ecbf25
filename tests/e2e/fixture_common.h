// SPDX-License-Identifier: MIT
// The parts of the end-to-end fixture that every host shares: the camera's
// options and faults from a CameraSetup, JPEG fixtures, and removal of the
// temporary directories at exit.
#ifndef QXKAMVIO_TESTS_E2E_FIXTURE_COMMON_H
#define QXKAMVIO_TESTS_E2E_FIXTURE_COMMON_H

#include <string>

#include "camera/faults.h"
#include "camera/options.h"
#include "tests/e2e/fixture.h"

namespace e2e {

kamvio::camera::CameraOptions OptionsFor(const std::string& cardDir, const CameraSetup& setup);
// Adds the setup's faults; throws std::invalid_argument for one that does not parse.
void AddFaults(kamvio::camera::FaultPlan& plan, const CameraSetup& setup);
// Removes dir, with everything in it, when the process ends.
void RemoveAtExit(const std::string& dir);

}  // namespace e2e

#endif
