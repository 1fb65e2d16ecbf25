#include "cli/diagnosis.h"

namespace kamvio::cli {

std::optional<Diagnosis> DiagnoseUsbOpenFailure(const std::string& /*path*/) { return std::nullopt; }

}  // namespace kamvio::cli
