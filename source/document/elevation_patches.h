#pragma once

// Editing patches of an elevation model, each attached to a shape of the frame: a fill replaces the heights
// inside a polygon (plane, inverse distance, natural neighbour or constant), a breakline rewrites a band
// around a line. Patches keep their parameters in the model's document; their samples are rebuilt from the
// shape and the model. All patch geometry is in level-0 raster pixels of the model.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document/delaunay.h"
#include "document/elevation.h"
#include "document/geometry.h"
#include "geom/bbox.h"
#include "geom/vector.h"

class Shape;

// Heights of an elevation model at world points, with a chosen set of its patches applied; nodata where the
// model has no data. Keeps a cache of read blocks; one per thread.
class ElevationSampler {
public:
    explicit ElevationSampler(std::size_t cacheCapacity = 1024);
    // Throws null_elevation for a null model. Without a selection every patch of the model applies.
    void setElevation(const std::shared_ptr<const Elevation>& elevation,
                      const std::optional<KeySet>& patchSelection = std::nullopt);
    const std::shared_ptr<const Elevation>& elevation() const { return elevation_; }
    double height(const vector2<double>& world) const;

private:
    static constexpr std::int64_t kBlock = 64;

    std::size_t capacity_;
    std::shared_ptr<const Elevation> elevation_;
    std::optional<KeySet> selection_;
    mutable std::unordered_map<std::int64_t, typed_image<float>> cache_;
};

// The shape's geometry in the model's coordinate system ("Can't transform vertices" when that fails).
Geometry shapeGeometryIn(const Shape& shape, const Elevation& elevation);
// Fills the heights of the geometry's coordinates from the sampler; false without a model or where it has
// no data.
bool sampleGeometryHeights(Geometry& geometry, const ElevationSampler& sampler);

// Adjusts the heights along a breakline; the elevation engine registers it. Without one the sampled heights
// stay as they are.
using BreaklineEnforcer = std::function<void(std::map<std::pair<int, int>, float>& values,
                                             const std::vector<vector2<std::int64_t>>& polyline, float nodata)>;
void setBreaklineEnforcer(BreaklineEnforcer enforcer);

class Elevation::Patch {
public:
    // Unreadable: a patch element this program could not read, kept to be written back as it was.
    enum Type : int { Unreadable = -1, Fill = 0, Breakline = 1 };

    // Where a patch acts: a point test, a box test and bounds, owning copies of what they test.
    struct Region {
        std::function<bool(const bbox2<double>&)> bboxTest;
        std::function<bool(const vector2<double>&)> pointTest;
        bbox2<double> bounds;

        // The empty region.
        Region();
        // Inside some include region and no exclude region.
        Region(const std::vector<Region>& include, const std::vector<Region>& exclude);

        static Region invalidChecker();
        static Region getRegionInterior(const Shape* shape, const Elevation* elevation);
        static Region getRegionBorder(const Shape* shape, const Elevation* elevation);
        // Integer points (pixel corners) inside, row by row.
        std::vector<vector2<std::int64_t>> pixels() const;
    };

    virtual ~Patch();
    virtual Type type() const = 0;
    virtual Region region(const Shape* shape, const Elevation* elevation) const = 0;
    // Writes into a one-channel float image whose pixel (0, 0) is the level pixel (offsetX, offsetY).
    virtual void apply(const Region& region, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                       std::int64_t offsetX, std::int64_t offsetY, std::int64_t level, any_image& image) const = 0;
    virtual void save(DocNode& node) const = 0;
    virtual bool load(const DocNode& node) = 0;
    virtual PatchPtr copy() const = 0;
    virtual void update(const Shape* shape, const ElevationSampler* sampler) = 0;
    virtual bool covers(const Shape* ownShape, const Shape* otherShape, const Elevation* elevation) const;

    // The patch of a "patch" element's children; null for a missing or unknown type or a failed load.
    static PatchPtr fromXml(const DocNode& node);
    // A patch that keeps the element's children unread: it acts nowhere and writes them back unchanged.
    static PatchPtr keptUnread(const DocNode& node);

    bool changed() const;
    void setChanged(bool changed);
    bbox2<double> lastBounds() const;
    void setLastBounds(const bbox2<double>& bounds);

protected:
    mutable std::mutex stateMutex_;
    bool changed_ = false;
    bbox2<double> lastBounds_;
};

class Elevation::PatchFill : public Elevation::Patch {
public:
    enum InterpolationType : int { Plane = 0, IDW = 1, NaturalNeighbour = 2, Constant = 3 };
    static constexpr double kUnset = -1.7976931348623157e308;

    struct Vertex {
        float x = 0;
        float y = 0;
        // The sample index, or -1 to -4 for the frame corners.
        std::int64_t index = 0;
    };
    using Triangulation = geom::Delaunay<Vertex>;

    struct Parameters {
        int interpolationType = Constant;
        bool interpolateFromEdges = false;
        int idwPower = 2;
        double fillValue = kUnset;
        bool background = false;
    };

    Type type() const override { return Fill; }
    Region region(const Shape* shape, const Elevation* elevation) const override;
    void apply(const Region& region, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
               std::int64_t offsetX, std::int64_t offsetY, std::int64_t level, any_image& image) const override;
    void save(DocNode& node) const override;
    bool load(const DocNode& node) override;
    PatchPtr copy() const override;
    void update(const Shape* shape, const ElevationSampler* sampler) override;
    bool covers(const Shape* ownShape, const Shape* otherShape, const Elevation* elevation) const override;

    // Stores the parameters and rebuilds the samples; a constant fill without a value takes the mean height of
    // the outline, a plane fill fits its plane to the samples.
    void setParameters(const Parameters& parameters, const Shape* shape, const ElevationSampler* sampler);
    // The interpolation at a point in raster pixels: false where it gives no value. The caller holds dataMutex.
    std::function<bool(const vector2<double>&, double&)> getEvaluatorUnsafe() const;

    Parameters parameters() const;
    std::vector<std::int32_t> children() const;
    std::optional<std::array<double, 4>> planeCoefficients() const;
    std::vector<vector3<double>> samples() const;
    std::shared_ptr<const Triangulation> triangulation() const;

    mutable std::mutex dataMutex;

private:
    void updateSamples(const Shape* shape, const ElevationSampler* sampler);

    Parameters parameters_;
    std::vector<std::int32_t> children_;
    std::optional<std::array<double, 4>> plane_;
    std::vector<vector3<double>> samples_;
    std::shared_ptr<Triangulation> triangulation_;
};

class Elevation::PatchBreakline : public Elevation::Patch {
public:
    using Values = std::map<std::pair<int, int>, float>;
    // Half the width of the band around the line, in pixels.
    static constexpr double kRadius = 30.0;

    Type type() const override { return Breakline; }
    Region region(const Shape* shape, const Elevation* elevation) const override;
    void apply(const Region& region, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
               std::int64_t offsetX, std::int64_t offsetY, std::int64_t level, any_image& image) const override;
    void save(DocNode& node) const override;
    bool load(const DocNode&) override { return true; }
    PatchPtr copy() const override;
    void update(const Shape* shape, const ElevationSampler* sampler) override;

    Values values() const;

    mutable std::mutex dataMutex;

private:
    Values values_;
};

// The mean height of the shape's outline (its closing point left out); 0 when the model, its frame or the
// shape is missing. "Failed to update shape altitude" when no heights can be had, "Polygon is too short" for
// an outline under 4 points.
double meanShapeAltitude(std::int32_t shapeKey, const ElevationSampler& sampler);
