#pragma once

// The per-band radiometric correction of photo pixels: a multiplicative gain exp(-c(x, y)) and an additive
// offset d(x, y), both cubic polynomials over the normalised image frame (x and y from -1 to +1 across the
// frame). Records are plain values, copied whole.

#include <vector>

struct Vignetting {
    // c0, cx, cy, cxx, cyy, cxy, cxxx, cyyy, cxxy, cxyy, then the same ten for d.
    struct ChannelTransform {
        double c0 = 0, cx = 0, cy = 0, cxx = 0, cyy = 0, cxy = 0, cxxx = 0, cyyy = 0, cxxy = 0, cxyy = 0;
        double d0 = 0, dx = 0, dy = 0, dxx = 0, dyy = 0, dxy = 0, dxxx = 0, dyyy = 0, dxxy = 0, dxyy = 0;

        bool operator==(const ChannelTransform& o) const;
        bool operator!=(const ChannelTransform& o) const { return !(*this == o); }
    };

    // One transform per image channel, in channel order.
    std::vector<ChannelTransform> bands;
    // Integer images are converted to normalised 32-bit floats before the correction.
    bool toFloat = false;
    // The samples are sRGB-encoded and are made linear before the correction.
    bool exposureNormalized = false;

    bool operator==(const Vignetting& o) const {
        return bands == o.bands && toFloat == o.toFloat && exposureNormalized == o.exposureNormalized;
    }
    bool operator!=(const Vignetting& o) const { return !(*this == o); }
};

inline bool Vignetting::ChannelTransform::operator==(const ChannelTransform& o) const {
    return c0 == o.c0 && cx == o.cx && cy == o.cy && cxx == o.cxx && cyy == o.cyy && cxy == o.cxy &&
           cxxx == o.cxxx && cyyy == o.cyyy && cxxy == o.cxxy && cxyy == o.cxyy && d0 == o.d0 && dx == o.dx &&
           dy == o.dy && dxx == o.dxx && dyy == o.dyy && dxy == o.dxy && dxxx == o.dxxx && dyyy == o.dyyy &&
           dxxy == o.dxxy && dxyy == o.dxyy;
}
