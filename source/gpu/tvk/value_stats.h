#pragma once

// One progress line that summarises a distribution of per-face values: minimum, 1st, 10th, 50th, 90th and
// 99th percentile and maximum, each an element of the sorted list.

#include <ostream>
#include <string>
#include <vector>

namespace tvk {

// With `skip_zeros`, values equal to 0 are counted instead of ranked and the share of them is reported; an
// all-zero or empty list then prints "no values". Without it an empty list is an assertion error.
void printValueStatistics(const std::vector<float>& values, const std::string& label, bool skip_zeros);
void printValueStatistics(std::ostream& out, const std::vector<float>& values, const std::string& label,
                          bool skip_zeros);

}  // namespace tvk
