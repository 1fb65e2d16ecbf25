// SPDX-License-Identifier: MIT
// End-to-end tests of kamvio's properties: each read in the form the camera
// keeps it, the wrong form refused with a clear message, and the list of
// every property with its value.
#include <map>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace {

using namespace kamvio_cli_test;

TEST_F(KamvioCli, PropertiesAreReadInTheFormTheCameraKeepsThem) {
  // kamvio-camera keeps what is set between runs.
  StartCamera(card_, {});
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact
    std::string err;  // a part of it
  };
  const std::vector<Case> cases = {
      {{"prop", "get", "scpn"}, 0, "KAMVIO VIRTUAL CAMERA\n", ""},
      {{"prop", "get", "scpn", "--text"}, 0, "KAMVIO VIRTUAL CAMERA\n", ""},
      {{"prop", "get", "fwvr"}, 0, "1.0\n", ""},
      {{"prop", "get", "iqlt"}, 0, "85\n", ""},
      {{"prop", "get", "iqlt", "--text"}, 2, "", "property iqlt holds a number, not text: leave out --text"},
      {{"prop", "set", "ownr", "Ann Lee"}, 0, "", ""},
      {{"prop", "get", "ownr"}, 0, "Ann Lee\n", ""},
      {{"--json", "prop", "get", "scpn"},
       0,
       "{\"type\":\"property\",\"name\":\"scpn\",\"form\":\"text\",\"value\":\"KAMVIO VIRTUAL CAMERA\"}\n",
       ""},
      {{"--json", "prop", "get", "btlv"}, 0, "{\"type\":\"property\",\"name\":\"btlv\",\"form\":\"number\",\"value\":100}\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--device", Socket()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Run(args);
    SCOPED_TRACE(args[2] + " " + args[3] + " " + args[4]);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }

  // The list: every property, its form and value, text quoted so that an
  // empty one shows.
  Result r = Run({"--device", Socket(), "prop", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line : {"mhbs  number  read/write  4096 ", "scpn  text    read-only   \"KAMVIO VIRTUAL CAMERA\"",
                           "ownr  text    read/write  \"Ann Lee\" ", "btlv  number  read-only   100 "}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = Run({"--device", Socket(), "--json", "prop", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::map<std::string, nlohmann::json> listed;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    nlohmann::json o = nlohmann::json::parse(line);
    EXPECT_EQ(o["type"], "property");
    EXPECT_TRUE(o["present"].get<bool>());
    listed[o["name"]] = {o["form"], o["value"], o["writable"]};
  }
  const std::map<std::string, nlohmann::json> expected = {
      {"mhbs", {"number", 4096, true}}, {"scpn", {"text", "KAMVIO VIRTUAL CAMERA", false}},
      {"fwvr", {"text", "1.0", false}}, {"ownr", {"text", "Ann Lee", true}},
      {"iqlt", {"number", 85, true}},   {"btlv", {"number", 100, false}},
  };
  EXPECT_EQ(listed, expected) << r.out;
  StopCamera();

  // A property this camera does not keep is listed as such, not left out.
  StartCamera(card_, {"result:cmd=0x11,code=0x200C,nth=1"});
  r = Run({"--device", Socket(), "prop", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("mhbs  number  read/write  (not on this camera)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("btlv  number  read-only   100 "), std::string::npos) << r.out;
}

}  // namespace
