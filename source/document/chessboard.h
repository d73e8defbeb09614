#pragma once

// The calibration board of a frame: for each camera, the board corners found in its photo.

#include <map>
#include <vector>

#include "document/asset.h"
#include "geom/vector.h"

class Chessboard : public Asset {
public:
    // One board corner: its position on the board (z = 0) and in the photo (pixels).
    struct Projection {
        vector3<double> object{};
        vector2<double> image{};
        bool valid = true;
    };

    // A new asset in memory: loaded and modified.
    Chessboard();
    ~Chessboard() override;

    // Replaces the camera's list.
    void setProjections(key_t cameraKey, const std::vector<Projection>& projections);
    std::vector<Projection> projections(key_t cameraKey) const;
    bool hasProjections(key_t cameraKey) const;
    std::vector<key_t> cameraKeys() const;

private:
    std::map<key_t, std::vector<Projection>> projections_;
};
