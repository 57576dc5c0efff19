#pragma once
// The unit tests' stand-in for the firmware's character sink: it records what the modules print.
// Like the firmware's sink it turns a lone LF into CR LF and reports the inserted CR in its count.
#include <string>

namespace qx_test {

// Everything printed since the last take(), CRs inserted before lone LFs included.
std::string take_console();

} // namespace qx_test
