// SPDX-License-Identifier: MIT
// A fixture for tests of the exports against the scripted device channel
// (scripted_device.h): the process session talks to the script for the
// length of one test, and every test ends with the camera lock let go.
#ifndef QXKAMVIO_TESTS_SUPPORT_SCRIPTED_SESSION_H
#define QXKAMVIO_TESTS_SUPPORT_SCRIPTED_SESSION_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/scripted_device.h"

namespace kamvio::testing {

class ScriptedSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Session().deviceHandle = host_.Device();
    Session().lastError = 0;
  }
  void TearDown() override {
    Session().deviceHandle = nullptr;
    EXPECT_EQ(host_.lockDepth, 0) << "the camera lock was left held";
  }
  // The trace lines so far, without their CR LF.
  std::vector<std::string> Traces() const {
    std::vector<std::string> lines;
    for (const auto& t : host_.traces) lines.push_back(t.substr(0, t.size() - 2));
    return lines;
  }
  ScriptedHost host_;
};

}  // namespace kamvio::testing

#endif
