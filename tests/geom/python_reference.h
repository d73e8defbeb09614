#pragma once

#include <string>
#include <vector>

namespace geom_test {

// Runs `script` with Debian's Python (numpy, scipy and networkx live there). The script finds the input numbers
// as a flat list `data` (parsed from a temporary file) and appends its answers to the list `out`; both are
// exchanged as text with round-trip precision. Any failure of the interpreter fails the calling test.
std::vector<double> runPython(const std::string& script, const std::vector<double>& data);

}  // namespace geom_test
