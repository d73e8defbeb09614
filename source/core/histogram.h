#pragma once

// Robust value distributions in bounded memory: values stream into a builder that bins them in batches,
// drops the extremes of each batch and doubles its bin width when values fall outside the bins. The
// finished Histogram answers the quantile queries from which display ranges and thresholds are taken.

#include <cstddef>
#include <vector>

class HistogramBuilder;

class Histogram {
public:
    // The state of a histogram that saw nothing: min 0, max 1, no counts.
    Histogram() = default;
    // The builder's bins; the default state while it has none. Pending values are not included.
    explicit Histogram(const HistogramBuilder& builder);

    // The value below which the fraction q of the binned values lies; 1.0 without counts.
    double quantile(double q) const;

    double min = 0.0;
    double max = 1.0;
    std::vector<double> counts;
};

class HistogramBuilder {
public:
    HistogramBuilder();

    void reset();
    // Ignores NaN and infinities; bins the pending batch once it is full.
    void add(double v);
    // Bins the pending values; call once more after the last `add`.
    void flush();

    std::size_t batchCapacity = 1024;
    std::size_t binCount = 1000;
    std::vector<double> pending;
    std::vector<double> bins;
    double origin = 0.0;
    double binWidth = 0.0;

private:
    void insert(double v);
};
