#pragma once

// The Gaussian scale space of one grey photo on which the CPU detectors, the orienter and the descriptors
// work: octaves of equally sized float levels, each blurred a fixed factor more than the one before; the
// level at which the blur has doubled is decimated into the next octave.

#include <cstdint>
#include <memory>
#include <vector>

#include "image/any_image.h"

class GaussianPyramid {
public:
    class Octave {
    public:
        Octave() = default;
        Octave(const Octave&) = delete;
        Octave& operator=(const Octave&) = delete;
        Octave(Octave&&) noexcept = default;
        Octave& operator=(Octave&&) noexcept = default;

        // Reuses the buffers when all three values already match; otherwise releases and allocates (std::bad_alloc
        // leaves the octave empty).
        void allocate(uint64_t width, uint64_t height, uint64_t count);
        void release();

        float* level(uint64_t k) { return levels_[k].get(); }
        const float* level(uint64_t k) const { return levels_[k].get(); }

        uint64_t width = 0;
        uint64_t height = 0;
        uint64_t levelCount = 0;
        uint64_t stride = 0;  // floats per row, always the width

    private:
        struct Free {
            void operator()(float* p) const;
        };
        std::vector<std::unique_ptr<float, Free>> levels_;
    };

    GaussianPyramid() = default;
    GaussianPyramid(const GaussianPyramid&) = delete;
    GaussianPyramid& operator=(const GaussianPyramid&) = delete;
    ~GaussianPyramid();

    // Geometry of later builds: octave 0 is the input upsampled by two to (2w-1) x (2h-1) for mode 0, the
    // input itself for mode 1, the input decimated by k for mode k > 1. Allocates no images.
    void init(int32_t mode, uint64_t octaveCount, uint64_t levels, uint64_t scalesPerOctave, float sigma0);
    // Fills every octave from a single-channel float image. Throws "Empty image" / "Empty pyramid".
    void build(const typed_image<float>& image);

    // The octave holding a point's level, or null when its octave or level is not in the pyramid.
    const Octave* octaveOf(int32_t octave, int32_t level) const {
        if (octave < 0 || static_cast<uint64_t>(octave) >= octaves.size()) return nullptr;
        const Octave& o = octaves[static_cast<size_t>(octave)];
        return level >= 0 && static_cast<uint64_t>(level) < o.levelCount ? &o : nullptr;
    }

    // Bytes of the levels of a width x height image with scalesPerOctave + 2 levels per octave.
    static uint64_t memoryEstimate(uint64_t width, uint64_t height, int32_t mode, uint64_t octaveCount,
                                   uint64_t scalesPerOctave);
    // The octave-0 size for a mode.
    static void firstOctaveSize(uint64_t width, uint64_t height, int32_t mode, uint64_t& w0, uint64_t& h0);

    uint64_t levels = 0;
    uint64_t scalesPerOctave = 0;
    float sigma0 = 0;
    float inputSigma = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    int32_t firstOctaveMode = 0;
    std::vector<float> sigmas;
    std::vector<Octave> octaves;

private:
    void blur(const float* src, float* dst, uint64_t w, uint64_t h, double sigma);

    // Filter scratch kept between builds of equally sized images.
    void* scratch_ = nullptr;
    uint64_t scratchBytes_ = 0;
};

// Calls body(i, point, octave) for every point i of a working set whose octave and level are in the pyramid,
// the points shared among the team in contiguous ranges (the descriptors' loop; each call writes only what
// belongs to its point).
template <class Points, class Body>
void forEachPointOnPyramid(const GaussianPyramid& pyramid, const Points& points, int threads, Body&& body) {
    const int64_t n = static_cast<int64_t>(points.size());
    const auto* records = points.points();
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t k = 0; k < n; ++k) {
        const auto& p = records[k];
        const GaussianPyramid::Octave* octave = pyramid.octaveOf(p.octave, p.intvl);
        if (octave != nullptr) body(static_cast<uint64_t>(k), p, *octave);
    }
}

// The normalised Gaussian taps of a blur: radius (int)(4 sigma + 1), tap i = exp(-i^2 / (2 sigma^2)) in
// double stored as float, all divided by their sum (taken in double over the float taps).
std::vector<float> gaussianTaps(double sigma);
