// SPDX-License-Identifier: MIT
// The codes the virtual camera sends and the table the tools and the Python
// package read their names from (share/result-codes.tsv) must not drift
// apart: every code the camera can send has its row, under the name below.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "camera/result_codes.h"

namespace {

namespace code = kamvio::camera::code;

// Checks the camera's result codes against a tab-separated table. The reader skips empty and #
// lines, takes the first two fields of the others and maps the code, read as hexadecimal, to its
// name; a repeated code keeps the last name. The test then looks up each code in its own list, so
// extra table rows go unnoticed and a new camera code has to be added to that list as well.
std::map<long, std::string> TableNames() {
  std::map<long, std::string> names;
  std::ifstream in(RESULT_CODES_TSV);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string value, name;
    std::getline(fields, value, '\t');
    std::getline(fields, name, '\t');
    names[std::strtol(value.c_str(), nullptr, 16)] = name;
  }
  return names;
}

struct CodeRow {
  int16_t value;
  const char* name;
};

TEST(ResultCodes, EveryCameraCodeHasItsRowInTheSharedTable) {
  const std::map<long, std::string> names = TableNames();
  // An unreadable file gives an empty map; stopping here names the real cause instead of a missing
  // row.
  ASSERT_FALSE(names.empty()) << "cannot read " << RESULT_CODES_TSV;
  for (const CodeRow& row : {CodeRow{code::kGeneralError, "general-error"}, CodeRow{code::kUnknownCommand, "unknown-command"},
                             CodeRow{code::kBadRequest, "bad-request"}, CodeRow{code::kNotPrepared, "not-prepared"},
                             CodeRow{code::kNoSuchFile, "no-such-file"}, CodeRow{code::kBadParameter, "bad-parameter"},
                             CodeRow{code::kNoSuchFolder, "no-such-folder"},
                             CodeRow{code::kUnknownProperty, "unknown-property"},
                             CodeRow{code::kReadOnlyProperty, "read-only-property"},
                             CodeRow{code::kPropertyForm, "property-form"}, CodeRow{code::kUnknownTag, "unknown-tag"},
                             CodeRow{code::kNotAnImage, "not-an-image"}, CodeRow{code::kBadPath, "bad-path"},
                             CodeRow{code::kWriteOrder, "write-order"}, CodeRow{code::kWriteTooLarge, "write-too-large"},
                             CodeRow{code::kStorageError, "storage-error"}, CodeRow{code::kCardFull, "card-full"}}) {
    // The 16-bit value widens with its sign: a code of -1 would be looked up as -1, while a table
    // row of FFFF reads as 65535 and would not match.
    const auto it = names.find(row.value);
    ASSERT_NE(it, names.end()) << row.name << " (" << row.value << ") has no row";
    EXPECT_EQ(it->second, row.name) << "code " << row.value;
  }
}

}  // namespace
