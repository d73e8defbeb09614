/*
 * Sorts a copy of the values and reads the order statistics straight out of it; one overload
 * forwards to the other with std::cout as the stream.
 */
#include "gpu/tvk/value_stats.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/exceptions.h"

namespace tvk {

void printValueStatistics(const std::vector<float>& values, const std::string& label, bool skip_zeros) {
    printValueStatistics(std::cout, values, label, skip_zeros);
}

void printValueStatistics(std::ostream& out, const std::vector<float>& values, const std::string& label,
                          bool skip_zeros) {
    std::vector<float> sorted;
    if (skip_zeros) {
        sorted.reserve(values.size());
        for (float v : values)
            if (v != 0.0f) sorted.push_back(v);
    } else {
        sorted = values;
    }
    // NaN has no place in the order; it is sorted to the end so that the order stays strict.
    std::sort(sorted.begin(), sorted.end(), [](float a, float b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    // With skip_zeros, n counts the ranked values only, so the percentiles below describe the
    // non-zero part while total still counts the whole input.
    const size_t n = sorted.size(), total = values.size();
    if (n == 0) {
        if (!skip_zeros) throwAssertionError("values not empty", __LINE__);
        out << label << " no values (" << total << "/" << total << " - zeros)" << std::endl;
        return;
    }
    // The index rounds down and nothing is interpolated: for n = 250, 1% reads sorted[2] and 99%
    // reads sorted[247]. Any percent below 100 stays inside the list.
    const auto at = [&](size_t percent) { return double(sorted[n * percent / 100]); };
    out << label << " min/1%/10%/median/90%/99%/max: " << double(sorted.front()) << ", " << at(1) << ", " << at(10)
        << ", median=" << at(50) << ", " << at(90) << ", " << at(99) << ", " << double(sorted.back());
    if (skip_zeros) {
        const size_t zeros = total - n;
        // Rounds to the nearest whole percent: 2 zeros among 3 values give floor(66.67 + 0.5) =
        // 67.
        const long percent = long(std::floor(100.0 * double(zeros) / double(total) + 0.5));
        out << " (and " << zeros << "/" << total << "=" << percent << "% with zero resolution)";
    }
    out << std::endl;
}

}  // namespace tvk
