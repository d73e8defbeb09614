#pragma once

// A calibration as a pair of ST maps: float images whose pixels hold normalised source coordinates (s to the
// right, t up). The undistortion map covers an enlarged ideal image and says where in the photo each of its
// pixels comes from, (1, 1, 1) marking pixels without a source; the redistortion map covers the photo and
// says where each photo pixel lies in the enlarged ideal image.

#include "camera/calibration.h"
#include "image/any_image.h"

#include <iosfwd>

class ProgressCallback;

class STMap {
public:
    typed_image<float> undistortMap;
    typed_image<float> redistortMap;

    // The largest side of the enlarged ideal image, as a multiple of the photo's: beyond it the lens model is
    // taken as broken rather than allocated for.
    static constexpr double kMaxEnlargement = 8.0;

    // Builds both maps over all cores. False, maps cleared, for a calibration without image size, one whose
    // pixels all fail to unproject, or one whose ideal image would not be finite or exceed kMaxEnlargement
    // times the photo. Honours cancellation between passes.
    bool build(const Calibration& calibration, const ProgressCallback& progress);
    // False for an empty map; otherwise the image writer's result.
    bool write(std::ostream& out, bool undistort, int imageFormat, const ProgressCallback& progress) const;
    // Reads a TIFF map into the chosen map; a stream that does not read leaves it empty.
    bool read(std::istream& in, bool undistort, const ProgressCallback& progress);
    // The 8-bit source resampled through the chosen map; pixels without a source become pure channel 0.
    any_image apply(const any_image& source, bool undistort) const;
};
