#pragma once

// The calibration board of a frame: for each camera of the chunk, the board corners found on its photo,
// each with its place on the board, its place on the photo and a valid flag. The board has no container of
// its own; older project documents keep it as an element of the frame.
//
// The map is guarded by the asset's mutex; the lists behind the pointers are shared with the callers and
// not guarded.

#include <map>
#include <memory>
#include <vector>

#include "document/asset.h"
#include "geom/vector.h"

class DocNode;

class Chessboard : public Asset {
public:
    struct Projection {
        vector3<double> objectPoint{};
        vector2<double> imagePoint{};
        bool valid = true;
    };
    using Projections = std::vector<Projection>;

    // A new asset in memory: loaded and modified.
    Chessboard();
    ~Chessboard() override;

    bool hasProjections(key_t cameraKey) const;
    // The stored list itself, or null.
    std::shared_ptr<Projections> projections(key_t cameraKey) const;
    void setProjections(key_t cameraKey, const std::shared_ptr<Projections>& projections);
    void removeProjections(key_t cameraKey);
    KeySet cameraKeys() const;
    void clear();

    // Lists copied, entries without a list left out.
    std::shared_ptr<Chessboard> clone() const;
    std::shared_ptr<Asset> copy(const std::shared_ptr<Frame>& target, key_t key,
                                const ProgressCallback& progress) override;
    void removeCameras(const KeySet& cameraKeys, const ProgressCallback& progress) override;

    // The "projections" children of a "chessboard" element; std::runtime_error "Missing camera id" for one
    // without a camera (the lists read before it stay).
    void readXml(const DocNode& element);
    void writeXml(DocNode& element) const;

private:
    std::map<key_t, std::shared_ptr<Projections>> projections_;
};
