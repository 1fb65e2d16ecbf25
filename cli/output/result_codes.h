// SPDX-License-Identifier: MIT
// Camera result codes by name: the one table (share/result-codes.tsv,
// compiled in at build time) that every command uses, so one fault reads the
// same way whichever command met it, with the code after it.
#ifndef KAMVIO_CLI_RESULT_CODES_H
#define KAMVIO_CLI_RESULT_CODES_H

#include <string>

namespace kamvio::cli {

struct ResultCode {
  long code;
  const char* name;     // stable, for scripts ("no-such-file")
  const char* meaning;  // for people ("no such file on the camera")
};

// The row for `code`, or null when the table does not know it.
const ResultCode* FindResultCode(int code);
// The name of a code: the table's, else "camera-code-0xXXXX".
std::string ResultCodeName(int code);
// "no such file on the camera (camera code 0x2009)"; a code the table does
// not know reads "the camera refused (camera code 0xXXXX)".
std::string DescribeResultCode(int code);
// "0x2009".
std::string CodeHex(int code);

}  // namespace kamvio::cli

#endif
