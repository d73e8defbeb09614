#pragma once

#include <string>
#include <vector>

namespace camera_test {

// Runs `script` once with Debian's Python (numpy and OpenCV live there). The script reads its input numbers
// from the flat list `data` and appends its answers to the list `out`; both travel as text with round-trip
// precision. A missing interpreter or a failing script fails the calling test.
std::vector<double> runPython(const std::string& script, const std::vector<double>& data);

}  // namespace camera_test
