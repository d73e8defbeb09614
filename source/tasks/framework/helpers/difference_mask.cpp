/*
 * Turns a photo and its background into a 0/255 mask in a chain of stages. The absolute difference
 * per channel is median filtered, reduced to one capped channel, and used twice: its smoothed edge
 * map cuts the image into labelled regions, and its values decide by vote which regions are
 * switched on. Contours that are short beside the longest one are then dropped. No state is shared
 * between the stages; each takes the image the one before it returned, and an empty image passes
 * through as an empty result.
 */
#include "tasks/framework/helpers/difference_mask.h"

#include "image/filters/edge_strength.h"
#include "image/filters/polygon_masks.h"
#include "image/filters/rank_selection.h"
#include "image/filters/separable_filter.h"
#include "image/filters/toboggan_labels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

bool isEmpty(const any_image& image) { return image.width == 0 || image.height == 0 || image.channels == 0; }

// A new image of the source's size and channel count, its roles kept where they name a channel.
template <class T> typed_image<T> like(const any_image& source, std::uint64_t channels) {
    // A role is kept only if its channel index exists in the result. A negative role becomes a
    // huge number in the unsigned cast, fails the comparison and ends up as -1 as well.
    typed_image<T> result(source.width, source.height, channels);
    for (int r = 0; r < kChannelRoleCount; ++r)
        result.roles[r] = static_cast<std::uint64_t>(source.roles[r]) < channels ? source.roles[r] : -1;
    return result;
}

// The peak of bins 1 .. 510, refined by a parabola through it and its neighbours.
double refinedPeak(const std::array<double, 512>& h) {
    // Staying within 1 .. 510 guarantees that both neighbours exist for the fit. On a tie the
    // lowest bin wins, and an all-zero histogram gives 1.
    std::size_t k = 1;
    for (std::size_t i = 2; i <= 510; ++i)
        if (h[i] > h[k]) k = i;
    // The vertex of the parabola lies (left - right) / s away from the bin. With counts 4, 10, 8 s
    // is -16 and the shift (4 - 8) / -16 = 0.25, towards the higher neighbour. A nearly flat top
    // would divide by almost zero, so it gets no shift.
    const double s = 2 * (h[k - 1] - 2 * h[k] + h[k + 1]);
    const double delta = std::fabs(s) > 0.01 ? (h[k - 1] - h[k + 1]) / s : 0;
    return static_cast<double>(k) + delta;
}

// The sign is dropped, so darker and brighter pixels count alike, and the fraction is cut off:
// -3.7 gives 3. The cap comes before the cast because a fitted offset or gain can push the value
// past 255.
std::uint8_t saturate(float value) {
    const float truncated = std::trunc(std::fabs(value));
    return truncated >= 255 ? 255 : static_cast<std::uint8_t>(truncated);
}

}  // namespace

typed_image<std::uint8_t> imageDifference(const typed_image<std::uint8_t>& a, const typed_image<std::uint8_t>& b,
                                          bool fit) {
    if (isEmpty(a) || a.width != b.width || a.height != b.height || a.channels != b.channels)
        return typed_image<std::uint8_t>();
    const std::uint64_t channels = a.channels;
    std::vector<float> offset(channels, 0.0f);
    if (fit) {
        std::vector<std::array<double, 512>> histogram(channels);
        for (auto& h : histogram) h.fill(0);
        // a - b runs from -255 to 255, so the index stays within 0 .. 510 and bin 255 means no
        // difference. If most pixels of a are 10 brighter than b, the peak is at bin 265 and the
        // offset is 10, which leaves those pixels near 0.
        for (std::uint64_t y = 0; y < a.height; ++y)
            for (std::uint64_t x = 0; x < a.width; ++x)
                for (std::uint64_t c = 0; c < channels; ++c) histogram[c][255 + a.at(x, y, c) - b.at(x, y, c)] += 1;
        for (std::uint64_t c = 0; c < channels; ++c) offset[c] = static_cast<float>(refinedPeak(histogram[c]) - 255);
    }
    typed_image<std::uint8_t> result = like<std::uint8_t>(a, channels);
    for (std::uint64_t y = 0; y < a.height; ++y)
        for (std::uint64_t x = 0; x < a.width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c)
                result.at(x, y, c) = saturate(float(a.at(x, y, c)) - (float(b.at(x, y, c)) + offset[c]));
    return result;
}

typed_image<std::uint8_t> colorDifference(const typed_image<std::uint8_t>& a, const std::vector<std::uint8_t>& colour,
                                          bool fit) {
    if (isEmpty(a) || colour.size() < a.channels) return typed_image<std::uint8_t>();
    const std::uint64_t channels = a.channels;
    std::vector<float> gain(channels, 1.0f);
    if (fit) {
        std::vector<std::array<double, 512>> histogram(channels);
        for (auto& h : histogram) h.fill(0);
        for (std::uint64_t y = 0; y < a.height; ++y)
            for (std::uint64_t x = 0; x < a.width; ++x)
                for (std::uint64_t c = 0; c < channels; ++c) {
                    const float v = colour[c];
                    // A zero colour byte has no ratio. Its histogram stays empty and the gain
                    // fitted from it has no effect, since it is multiplied by that same zero
                    // below.
                    if (v == 0) continue;
                    // Ratio 1 falls on bin 256 and each step of 1 in the ratio spans 128 bins;
                    // ratios of 3 and more fall outside and are ignored. A sample of 150 over a
                    // colour of 100 gives (0.5 * 0.5 + 1) * 256 = 320, and the line that sets the
                    // gain inverts this: (320 / 256 - 1) * 2 + 1 = 1.5.
                    const float bin = std::trunc(((float(a.at(x, y, c)) / v - 1.0f) * 0.5f + 1.0f) * 256.0f);
                    if (bin >= 0 && bin <= 511) histogram[c][static_cast<std::size_t>(bin)] += v;
                }
        for (std::uint64_t c = 0; c < channels; ++c)
            gain[c] = static_cast<float>((refinedPeak(histogram[c]) / 256.0 - 1.0) * 2.0 + 1.0);
    }
    typed_image<std::uint8_t> result = like<std::uint8_t>(a, channels);
    for (std::uint64_t y = 0; y < a.height; ++y)
        for (std::uint64_t x = 0; x < a.width; ++x)
            for (std::uint64_t c = 0; c < channels; ++c)
                result.at(x, y, c) = saturate(float(a.at(x, y, c)) - float(colour[c]) * gain[c]);
    return result;
}

typed_image<std::uint8_t> medianFilter3x3(const typed_image<std::uint8_t>& image) {
    if (isEmpty(image)) return typed_image<std::uint8_t>();
    typed_image<std::uint8_t> result = like<std::uint8_t>(image, image.channels);
    const std::int64_t w = static_cast<std::int64_t>(image.width), h = static_cast<std::int64_t>(image.height);
    const std::uint64_t channels = image.channels;
#pragma omp parallel for schedule(static)
    for (std::int64_t y = 0; y < h; ++y) {
        for (std::int64_t x = 0; x < w; ++x)
            for (std::uint64_t c = 0; c < channels; ++c) {
                // Border pixels lack a full 3 x 3 neighbourhood and are copied as they are, so an
                // image less than three pixels wide or high comes back unfiltered.
                if (y == 0 || x == 0 || y == h - 1 || x == w - 1) {
                    result.at(x, y, c) = image.at(x, y, c);
                    continue;
                }
                std::uint8_t window[9];
                int n = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) window[n++] = image.at(x + dx, y + dy, c);
                result.at(x, y, c) = medianOfSamples(window, 9);
            }
    }
    return result;
}

typed_image<std::uint8_t> capChannelMax(const typed_image<std::uint8_t>& image, int cap) {
    if (isEmpty(image)) return typed_image<std::uint8_t>();
    typed_image<std::uint8_t> result(image.width, image.height, 1);
    // Clamping the cap to the byte range keeps the cast below from wrapping, as the caller passes
    // twice the tolerance, which may exceed 255.
    const int limit = std::clamp(cap, 0, 255);
    for (std::uint64_t y = 0; y < image.height; ++y)
        for (std::uint64_t x = 0; x < image.width; ++x) {
            int m = 0;
            for (std::uint64_t c = 0; c < image.channels; ++c) m = std::max<int>(m, image.at(x, y, c));
            result.at(x, y, 0) = static_cast<std::uint8_t>(std::min(m, limit));
        }
    return result;
}

void zeroBelow(typed_image<float>& image, float threshold) {
    for (std::uint64_t y = 0; y < image.height; ++y) {
        float* row = image.row(y);
        // Values equal to the threshold stay. Going row by row leaves any padding between rows
        // untouched.
        for (std::uint64_t i = 0; i < image.width * image.channels; ++i)
            if (row[i] < threshold) row[i] = 0;
    }
}

typed_image<float> smoothedEdgeMap(const typed_image<std::uint8_t>& image) {
    typed_image<float> edges = edgeStrengthFloat(image);
    // sigma 2: weights exp(-i^2 / 8) over 19 taps, normalised.
    float taps[19];
    double sum = 0;
    // The raw weights add up to about 5.01; dividing by the sum keeps the edge strengths on their
    // own scale, on which the fixed 0.1 cut below depends.
    for (int i = -9; i <= 9; ++i) sum += std::exp(-0.125 * i * i);
    for (int i = -9; i <= 9; ++i) taps[i + 9] = static_cast<float>(std::exp(-0.125 * i * i) / sum);
    filterOddKernel(edges.row(0), edges.stride, edges.row(0), edges.stride, edges.width, edges.height, 1, taps, 19,
                    taps, 19, true);
    // This must follow the smoothing, which spreads faint values around each edge; the cut makes
    // those areas exactly 0 before the regions are labelled.
    zeroBelow(edges, 0.1f);
    return edges;
}

typed_image<std::int32_t> regionLabels(const typed_image<float>& edges) {
    std::vector<std::int32_t> labels;
    tobogganLabels(edges, labels);
    typed_image<std::int32_t> result(edges.width, edges.height, 1);
    // The labels come as one packed array of width * height, while the image may have padded rows,
    // hence a copy per row.
    for (std::uint64_t y = 0; y < edges.height; ++y)
        std::copy_n(labels.begin() + static_cast<std::ptrdiff_t>(y * edges.width), edges.width, result.row(y));
    return result;
}

typed_image<std::uint8_t> voteRegions(const typed_image<std::uint8_t>& maxima, const typed_image<std::int32_t>& labels,
                                      int tolerance) {
    if (maxima.width != labels.width || maxima.height != labels.height) return typed_image<std::uint8_t>();
    // Starting at -1 makes both count arrays empty when no pixel has a label of 0 or more.
    // Negative labels belong to no region: they are not counted, and their pixels stay 0 in the
    // mask.
    std::int32_t largest = -1;
    for (std::uint64_t y = 0; y < labels.height; ++y)
        for (std::uint64_t x = 0; x < labels.width; ++x) largest = std::max(largest, labels.at(x, y, 0));
    std::vector<std::uint64_t> total(static_cast<std::size_t>(largest + 1), 0), above(total.size(), 0);
    for (std::uint64_t y = 0; y < labels.height; ++y)
        for (std::uint64_t x = 0; x < labels.width; ++x) {
            const std::int32_t label = labels.at(x, y, 0);
            if (label < 0) continue;
            ++total[label];
            if (maxima.at(x, y, 0) > tolerance) ++above[label];
        }
    typed_image<std::uint8_t> mask(labels.width, labels.height, 1);
    for (std::uint64_t y = 0; y < labels.height; ++y)
        for (std::uint64_t x = 0; x < labels.width; ++x) {
            const std::int32_t label = labels.at(x, y, 0);
            // A strict majority is needed: of 10 pixels, 5 above the tolerance leave the region
            // off and 6 switch it on. The whole region gets one value, including its pixels below
            // the tolerance.
            mask.at(x, y, 0) = label >= 0 && total[label] < 2 * above[label] ? 255 : 0;
        }
    return mask;
}

void removeSmallRegions(typed_image<std::uint8_t>& mask) {
    if (isEmpty(mask)) return;
    typed_image<std::uint8_t> work = mask.clone();
    PolygonSet contours;
    extractContours(work.row(0), work.stride, static_cast<std::int32_t>(work.width),
                    static_cast<std::int32_t>(work.height), contours, 0);
    // Size here is the number of points in a contour, not its area. The limit is a tenth of the
    // longest, rounded down: with 57 points, contours of 5 stay and those of 4 go. If the longest
    // has fewer than 10 points, the limit is 0 and all stay.
    std::size_t largest = 0;
    for (const auto& contour : contours) largest = std::max(largest, contour.size());
    PolygonSet kept;
    for (auto& contour : contours)
        if (contour.size() >= largest / 10) kept.push_back(std::move(contour));
    rasterizePolygons(kept, mask.row(0), mask.stride, static_cast<std::int32_t>(mask.width),
                      static_cast<std::int32_t>(mask.height), 0);
}

typed_image<std::uint8_t> differenceMaskFromDifference(const typed_image<std::uint8_t>& difference, int tolerance) {
    if (isEmpty(difference)) return typed_image<std::uint8_t>();
    const typed_image<std::uint8_t> filtered = medianFilter3x3(difference);
    // With tolerance 20 the cap is 40, so differences of 45 and 200 both become 40 and no edge
    // arises between them. For a positive tolerance the cap does not change which pixels pass the
    // vote.
    const typed_image<std::uint8_t> maxima = capChannelMax(filtered, 2 * tolerance);
    const typed_image<float> edges = smoothedEdgeMap(maxima);
    const typed_image<std::int32_t> labels = regionLabels(edges);
    typed_image<std::uint8_t> mask = voteRegions(maxima, labels, tolerance);
    removeSmallRegions(mask);
    return mask;
}

typed_image<std::uint8_t> differenceMask(const typed_image<std::uint8_t>& image,
                                         const typed_image<std::uint8_t>& background, int tolerance, bool fit) {
    if (isEmpty(image) || isEmpty(background) || image.width != background.width || image.height != background.height)
        return typed_image<std::uint8_t>();
    // Channel counts are not compared here; imageDifference returns an empty image when they
    // differ, and that carries through to an empty mask.
    return differenceMaskFromDifference(imageDifference(image, background, fit), tolerance);
}

typed_image<std::uint8_t> differenceMask(const typed_image<std::uint8_t>& image, const std::vector<std::uint8_t>& colour,
                                         int tolerance, bool fit) {
    if (isEmpty(image) || colour.empty()) return typed_image<std::uint8_t>();
    // A colour with fewer bytes than the image has channels is caught in colorDifference and gives
    // an empty mask; surplus bytes are ignored.
    return differenceMaskFromDifference(colorDifference(image, colour, fit), tolerance);
}
