#pragma once

// Diagnostics of value lists for the log: sums, extremes, percentiles and two one-line texts, a list of the
// values (shortened in the middle) and a summary "n values (min=.. 10%=.. median=.. 90%=.. max=..)".
//
// Instantiated for uint8_t (printed as characters), uint16_t, uint32_t, int32_t, unsigned long,
// unsigned long long, Imath half, float and double; valuesToString also for std::string.

#include <cstddef>
#include <string>
#include <vector>

// Accumulated in T itself, so integer sums wrap at the type's width.
template <class T>
T vectorSum(const std::vector<T>& values);
// 0 for an empty vector.
template <class T>
T vectorMin(const std::vector<T>& values);
template <class T>
T vectorMax(const std::vector<T>& values);
// The element at position (percent * n) / 100 of the ascending order (the last one for 100); NaNs order
// after every number. 0 for an empty vector; a percent outside 0..100 throws assertion_error.
template <class T>
T percentile(const std::vector<T>& values, int percent);
template <class T>
T median(const std::vector<T>& values);
template <class T>
std::string statisticsToString(const std::vector<T>& values);
template <class T>
std::string statisticsToString(const T* values, std::size_t count);
// "n values: [v0 v1 ... vn-1]", with only the first and last maxCount/2 values around "..." when longer.
template <class T>
std::string valuesToString(const std::vector<T>& values, std::size_t maxCount);
