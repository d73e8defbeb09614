/*
 * Bins a stream of doubles and reads quantiles from the bins. Values collect in a batch; flush
 * derives a range from the batch's own 10th and 90th percentiles and passes the values inside it
 * to insert, which widens the bins where needed. The first batch fixes origin and bin width.
 */
#include "core/histogram.h"

#include <algorithm>
#include <cmath>

Histogram::Histogram(const HistogramBuilder& builder) {
    if (builder.bins.empty()) return;
    min = builder.origin;
    max = builder.origin + double(builder.binCount) * builder.binWidth;
    counts = builder.bins;
}

double Histogram::quantile(double q) const {
    if (counts.empty()) return 1.0;
    double total = 0.0;
    for (double c : counts) total += c;
    double t = q * total;
    std::size_t k = 0;
    // For q of 0 or more the walk stops at a bin whose count exceeds the rest, so the division
    // below never meets an empty bin. Counts {2, 2, 4} with q = 0.5 start at t = 4 and stop at k =
    // 2 with t = 0.
    while (k < counts.size() && counts[k] <= t) {
        t -= counts[k];
        ++k;
    }
    // The walk passes the last bin only for the top quantile (or beyond); the top of the range is the
    // answer then, not the "nothing known" value 1.0.
    if (k == counts.size()) return total > 0.0 ? max : 1.0;
    const double pos = double(k) + t / counts[k];
    if (pos == -1.0) return 1.0;
    return min + (pos + 1.5) * (max - min) / double(counts.size());
}

HistogramBuilder::HistogramBuilder() { reset(); }

void HistogramBuilder::reset() {
    pending.clear();
    pending.reserve(batchCapacity);
    bins.clear();
    origin = 0.0;
    binWidth = 0.0;
}

void HistogramBuilder::add(double v) {
    if (!std::isfinite(v)) return;
    pending.push_back(v);
    if (pending.size() >= batchCapacity) flush();
}

void HistogramBuilder::flush() {
    const std::size_t n = pending.size();
    if (n == 0) return;
    std::nth_element(pending.begin(), pending.begin() + std::ptrdiff_t(n / 10), pending.end());
    const double p10 = pending[n / 10];
    // p10 is already copied, since this second selection may move it. A batch of 1024 uses
    // positions 102 and 921.
    std::nth_element(pending.begin(), pending.begin() + std::ptrdiff_t(9 * n / 10), pending.end());
    const double p90 = pending[9 * n / 10];
    const double margin = 0.2 * (p90 - p10);
    const double lo = p10 - margin;
    const double hi = p90 + margin;
    if (bins.empty()) {
        bins.assign(binCount, 0.0);
        const double w = std::max((hi - lo) / double(binCount), 1e-10);
        // Rounds down to a power of two: 0.003 becomes 2^-9. The bins may then end below hi, and
        // insert widens them.
        binWidth = std::exp2(std::floor(std::log2(w)));
        origin = lo;
    }
    // The selections reordered the batch; the values are counted, so their order does not matter.
    for (double v : pending)
        if (v >= lo && v <= hi) insert(v);
    pending.clear();
}

void HistogramBuilder::insert(double v) {
    const std::size_t N = binCount;
    const std::size_t h = N / 2;
    while (v < origin) {
        // The origin moves by the old range, so this comes before the doubling. Old bins merge
        // pairwise into the upper half, from the top down so that no unread bin is overwritten:
        // with N = 1000, bin 999 takes 998 and 999, bin 500 takes 0 and 1.
        origin -= double(N) * binWidth;
        binWidth *= 2.0;
        for (std::size_t i = N - 1; i >= h; --i) {
            bins[i] = bins[2 * i - N] + bins[2 * i - N + 1];
            if (i == 0) break;
        }
        std::fill(bins.begin(), bins.begin() + std::ptrdiff_t(h), 0.0);
    }
    double d = v - origin;
    while (d >= double(N) * binWidth) {
        for (std::size_t i = 0; i < h; ++i) bins[i] = bins[2 * i] + bins[2 * i + 1];
        std::fill(bins.begin() + std::ptrdiff_t(h), bins.end(), 0.0);
        binWidth *= 2.0;
        d = v - origin;
    }
    const double k = std::trunc(d / binWidth);
    if (k >= 0.0 && k < double(N)) bins[std::size_t(k)] += 1.0;
}
