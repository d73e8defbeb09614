/*
 * Turns shapes into height corrections on an elevation raster. A patch's update step samples model
 * heights through ElevationSampler and keeps them in level-0 pixel coordinates; region() then
 * tells which pixels the patch may touch, and apply() writes values there for a requested level.
 * Fill patches evaluate a surface inside a polygon, while breakline patches replay stored heights
 * in a band around a line. dataMutex guards a patch's data and stateMutex_ its changed flag and
 * last bounds, so the flag can be set while the data is locked. Samples and breakline heights are
 * not saved to XML, so update() must run after loading before apply() can use them.
 */
#include "document/elevation_patches.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "document/doc_xml_common.h"
#include "document/frame.h"
#include "document/shape.h"
#include "document/shapes.h"
#include "geom/dense_solvers.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

constexpr double kBig = std::numeric_limits<double>::max();

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// the order in which source files are initialised does not matter.
std::mutex& enforcerMutex() {
    static std::mutex mutex;
    return mutex;
}

// The one enforcer shared by all breakline patches. Read or replace it only while holding
// enforcerMutex(), as setBreaklineEnforcer() and PatchBreakline::update() do.
BreaklineEnforcer& enforcer() {
    static BreaklineEnforcer value;
    return value;
}

// Cross product of ab and ac, twice the signed area of the triangle. The sign tells the side of
// line ab on which c lies, and zero means the three are collinear. For a(0,0), b(2,0), c(0,1) it
// gives 2 * 1 - 0 * 0 = 2.
double orientation(const vector2<double>& a, const vector2<double>& b, const vector2<double>& c) {
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

int sign(double v) {
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// Says that p lies on segment ab only if p is already known to be collinear with a and b;
// segmentsIntersect() checks the zero orientation first for that reason.
bool withinBox(const vector2<double>& p, const vector2<double>& a, const vector2<double>& b) {
    return p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) && p.y >= std::min(a.y, b.y) &&
           p.y <= std::max(a.y, b.y);
}

bool segmentsIntersect(const vector2<double>& p1, const vector2<double>& p2, const vector2<double>& q1,
                       const vector2<double>& q2) {
    const int o1 = sign(orientation(p1, p2, q1)), o2 = sign(orientation(p1, p2, q2));
    const int o3 = sign(orientation(q1, q2, p1)), o4 = sign(orientation(q1, q2, p2));
    // The ends of each segment lie on different sides of the other. A zero counts as different
    // from 1 or -1, so a T-shaped touch is caught here too.
    if (o1 != o2 && o3 != o4) return true;
    // Reached for collinear or non-crossing segments. An end that is collinear with the other
    // segment and within its box touches it, which also handles zero-length segments, such as the
    // one formed when a closed outline repeats its first point.
    return (o1 == 0 && withinBox(q1, p1, p2)) || (o2 == 0 && withinBox(q2, p1, p2)) ||
           (o3 == 0 && withinBox(p1, q1, q2)) || (o4 == 0 && withinBox(p2, q1, q2));
}

// Even-odd rule over the closed outline.
bool insideOutline(const std::vector<vector2<double>>& outline, const vector2<double>& p) {
    bool inside = false;
    const std::size_t n = outline.size();
    for (std::size_t i = 0; i < n; ++i) {
        const vector2<double>& a = outline[i];
        const vector2<double>& b = outline[(i + 1) % n];
        // The half-open comparison makes a vertex at exactly p.y count for one side only, so a ray
        // through a vertex is not counted wrongly. Horizontal and zero-length edges fail the test,
        // which keeps the division below from dividing by zero. For the square 0..4 and p = (1,1),
        // the edge at x = 4 toggles and the edge at x = 0 does not, so p is inside.
        if ((a.y > p.y) != (b.y > p.y)) {
            const double x = (b.x - a.x) / (b.y - a.y) * (p.y - a.y) + a.x;
            if (x > p.x) inside = !inside;
        }
    }
    return inside;
}

// Equal boxes count as within. An empty inner box does not, so a shape that yields no outline is
// not taken for a nested one.
bool boundsWithin(const bbox2<double>& inner, const bbox2<double>& outer) {
    return !inner.isEmpty() && inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 &&
           inner.y1 <= outer.y1;
}

// The outline of a shape in raster pixels of the model; empty when the shape or model cannot give one.
std::vector<vector2<double>> pixelOutline(const Shape* shape, const Elevation* elevation) {
    std::vector<vector2<double>> outline;
    if (!shape || !elevation || !elevation->frame()) return outline;
    // worldToPixel() needs coordinates in the model's own projection, so the shape is reprojected
    // first. The heights are dropped, as regions are flat.
    const Geometry geometry = shapeGeometryIn(*shape, *elevation);
    for (const vector3<double>& p : geometry.coordinates()) outline.push_back(elevation->worldToPixel({p.x, p.y}));
    return outline;
}

std::string joinList(const std::vector<double>& values) {
    std::string out;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ";";
        out += doc_xml::numberText(values[i]);
    }
    return out;
}

std::vector<double> splitNumberList(const std::string& text) {
    std::vector<double> values;
    std::stringstream in(text);
    std::string item;
    // Empty items are skipped, so "1;;2" gives two values and an empty text gives none. Callers
    // that need a fixed number of values must check the size, as PatchFill::load() does for the
    // plane.
    while (std::getline(in, item, ';'))
        if (!item.empty()) values.push_back(Variant(item).toDouble());
    return values;
}

// The pixels of the straight segment between two integer points, both ends included.
std::vector<vector2<std::int64_t>> segmentPixels(vector2<std::int64_t> a, const vector2<std::int64_t>& b) {
    std::vector<vector2<std::int64_t>> pixels;
    // Bresenham's line with dy held negative, so one error term serves both axes and all
    // directions. From (0,0) to (2,1): dx = 2, dy = -1, error = 1; the first step moves in x and y
    // to (1,1), the second in x only to (2,1), giving three pixels.
    const std::int64_t dx = std::llabs(b.x - a.x), dy = -std::llabs(b.y - a.y);
    const std::int64_t sx = a.x < b.x ? 1 : -1, sy = a.y < b.y ? 1 : -1;
    std::int64_t error = dx + dy;
    // The walk ends when a reaches b; the guard is merely an upper limit on the steps, as a path
    // needs no more than max(dx, -dy) + 1 pixels.
    for (std::int64_t guard = 0; guard <= dx - dy + 1; ++guard) {
        pixels.push_back(a);
        if (a.x == b.x && a.y == b.y) break;
        const std::int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            a.x += sx;
        }
        if (twice <= dx) {
            error += dx;
            a.y += sy;
        }
    }
    return pixels;
}

// The cast rounds towards zero, not down: 3.9 becomes 3 and -0.5 becomes 0.
vector2<std::int64_t> truncated(const vector2<double>& p) {
    return {static_cast<std::int64_t>(p.x), static_cast<std::int64_t>(p.y)};
}

// One row of a patch's work on an image whose pixel (0, 0) is the level pixel (offsetX, offsetY): each pixel
// whose centre (in level-0 pixels) lies in the region takes the value the function gives there, if any.
template <class ValueAt>
void patchRow(const Elevation::Patch::Region& region, std::int64_t y, std::int64_t x0, std::int64_t x1,
              std::int64_t offsetX, std::int64_t offsetY, double scale, any_image& image, ValueAt&& valueAt) {
    const std::int64_t row = y - offsetY;
    // Rows outside the image are skipped, as are columns below, so the requested range may be
    // larger than the image. The sign is tested before the cast to unsigned, where a negative row
    // would turn into a huge number.
    if (row < 0 || std::uint64_t(row) >= image.height) return;
    float* out = static_cast<float*>(image.rowAddress(std::uint64_t(row)));
    for (std::int64_t x = x0; x < x1; ++x) {
        const std::int64_t column = x - offsetX;
        if (column < 0 || std::uint64_t(column) >= image.width) continue;
        // At level 1 the scale is 2, so x = 3 gives 6.5, a point within level-0 pixel 6. Regions,
        // samples and breakline keys are all in level-0 pixels, so the position has to be scaled
        // before it is tested.
        const vector2<double> c{double(x) * scale + 0.5, double(y) * scale + 0.5};
        float value = 0.0f;
        // The region is asked first, so the value function runs only for pixels inside it. A pixel
        // that is outside, or gets no value, keeps what the image already held. The image must
        // hold one float per pixel for this indexing to be right.
        if (region.pointTest(c) && valueAt(c, value)) out[column] = value;
    }
}

// Copies the children of one element below another, without recursion.
void copyChildren(const DocNode& from, DocNode& to) {
    // Pairs of source and target elements whose children are still to be copied; an explicit stack
    // keeps deep documents from exhausting the call stack. One element's children are added in a
    // single pass, so their order is kept although the stack runs last in, first out. The starting
    // element's own name, text and attributes are not copied.
    std::vector<std::pair<const DocNode*, DocNode*>> pending{{&from, &to}};
    while (!pending.empty()) {
        const auto [source, target] = pending.back();
        pending.pop_back();
        for (const DocNode* child : source->children()) {
            auto copy = std::make_unique<DocNode>(child->name(), child->text(), child->namespaceUri());
            for (const DocAttribute& attribute : child->attributes())
                copy->setAttribute(attribute.name, attribute.value, attribute.namespaceUri);
            // The address is taken before the move, which leaves copy null. Moving a unique_ptr
            // hands over the node without relocating it, so the pointer can still serve as the
            // target for the grandchildren.
            DocNode* placed = copy.get();
            target->addChild(std::move(copy));
            pending.emplace_back(child, placed);
        }
    }
}

// Carries a patch element through load and save unchanged without acting on its content. Its
// region contains no point and apply() does nothing, so it alters no pixel, while save() writes
// the kept children back. The content comes from the constructor, which is why load() has nothing
// to read.
class UnreadPatch : public Elevation::Patch {
public:
    explicit UnreadPatch(const DocNode& node) : kept_(makeDocNode("patch")) { copyChildren(node, *kept_); }
    Type type() const override { return Unreadable; }
    Region region(const Shape*, const Elevation*) const override { return Region::invalidChecker(); }
    void apply(const Region&, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
               std::int64_t, any_image&) const override {}
    void save(DocNode& node) const override { copyChildren(*kept_, node); }
    bool load(const DocNode&) override { return true; }
    Elevation::PatchPtr copy() const override { return std::make_shared<UnreadPatch>(*kept_); }
    void update(const Shape*, const ElevationSampler*) override {}

private:
    std::unique_ptr<DocNode> kept_;
};

}  // namespace

Elevation::PatchPtr Elevation::Patch::keptUnread(const DocNode& node) {
    return std::make_shared<UnreadPatch>(node);
}

// ---- Sampler and shape geometry.

ElevationSampler::ElevationSampler(std::size_t cacheCapacity) : capacity_(std::max<std::size_t>(1, cacheCapacity)) {}

void ElevationSampler::setElevation(const std::shared_ptr<const Elevation>& elevation,
                                    const std::optional<KeySet>& patchSelection) {
    if (!elevation) throw null_elevation();
    elevation_ = elevation;
    selection_ = patchSelection;
    // Cached blocks hold heights of the previous model and patch selection, so they would give
    // wrong answers after either changes. A null model throws before anything is altered.
    cache_.clear();
}

// Looks up the height at a world position from cached square blocks of level-0 pixels, with no
// interpolation between pixels. Although const, it fills cache_ without a lock, so one sampler
// must not be used by several threads at once.
double ElevationSampler::height(const vector2<double>& world) const {
    if (!elevation_) return 0.0;
    const Elevation& model = *elevation_;
    const vector2<double> pixel = model.worldToPixel(world);
    // Written as a negated condition so that NaN coordinates fail it too. It has to precede the
    // casts below, since converting NaN or a value out of range to an integer is undefined.
    if (!(pixel.x >= 0 && pixel.y >= 0 && pixel.x < double(model.width()) && pixel.y < double(model.height())))
        return model.nodataValue();
    const std::int64_t px = static_cast<std::int64_t>(pixel.x), py = static_cast<std::int64_t>(pixel.y);
    const std::int64_t bx = px / kBlock, by = py / kBlock;
    // Numbers the blocks row by row, with the blocks per row rounded up. If blocks were 4 pixels
    // wide and the model 10, a row would have 3 blocks, and block (1,2) would get id 2 * 3 + 1 =
    // 7.
    const std::int64_t id = by * ((model.width() + kBlock - 1) / kBlock) + bx;
    auto found = cache_.find(id);
    if (found == cache_.end()) {
        // A full cache is emptied whole instead of tracking which block was used last. Lookups
        // that stay close together, as along an outline, soon refill it.
        if (cache_.size() >= capacity_) cache_.clear();
        typed_image<float> block;
        model.readRegion(0, bx * kBlock, by * kBlock, kBlock, kBlock, block, selection_);
        found = cache_.emplace(id, block).first;
    }
    return found->second.at(std::uint64_t(px - bx * kBlock), std::uint64_t(py - by * kBlock), 0);
}

Geometry shapeGeometryIn(const Shape& shape, const Elevation& elevation) {
    const Geometry geometry = shape.geometry();
    const auto shapes = shape.shapes();
    if (!shapes) return geometry;
    const OrthoProjection from = shapes->projection();
    const OrthoProjection to = elevation.projection();
    // Without two valid, different projections the coordinates are returned as they are, which
    // treats them as already being in the model's system.
    if (!from.isValid() || !to.isValid() || from.sameAs(to)) return geometry;
    return OrthoProjection::transformGeometry(geometry, from, to);
}

bool sampleGeometryHeights(Geometry& geometry, const ElevationSampler& sampler) {
    if (!sampler.elevation()) return false;
    const double nodata = sampler.elevation()->nodataValue();
    for (vector3<double>& p : geometry.coordinates()) {
        const double h = sampler.height({p.x, p.y});
        // Stops at the first point without a height. The points before it already have their new z
        // while the 3D flag is untouched, so a caller that gets false must not use the geometry's
        // heights.
        if (h == nodata) return false;
        p.z = h;
    }
    geometry.setIs3d(true);
    return true;
}

// Replaces the shared enforcer. An empty function switches the step off, since
// PatchBreakline::update() tests it before calling. Patches already updated keep their values
// until their next update.
void setBreaklineEnforcer(BreaklineEnforcer value) {
    std::lock_guard<std::mutex> lock(enforcerMutex());
    enforcer() = std::move(value);
}

// Averages the heights of a polygon's corners, taken from the shape if it is 3D and from the model
// otherwise. A missing model, frame or shape gives 0.0, while a corner without a height or a ring
// that is too short throws.
double meanShapeAltitude(std::int32_t shapeKey, const ElevationSampler& sampler) {
    const auto& model = sampler.elevation();
    if (!model) return 0.0;
    const auto owner = model->frame();
    if (!owner) return 0.0;
    const auto shapes = owner->shapes();
    const auto shape = shapes ? shapes->shape(shapeKey) : nullptr;
    if (!shape) return 0.0;
    Geometry geometry = shapeGeometryIn(*shape, *model);
    if (!geometry.is3d() && !sampleGeometryHeights(geometry, sampler))
        throw std::runtime_error("Failed to update shape altitude");
    const auto& points = geometry.coordinates();
    // A closed ring repeats its first point at the end, so even a triangle has four. The last
    // point is left out of the sum and the divisor, or the first corner would count twice: heights
    // 1, 2, 3, 1 give 6 / 3 = 2.
    if (points.size() < 4) throw std::runtime_error("Polygon is too short");
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) sum += points[i].z;
    return sum / double(points.size() - 1);
}

// ---- Regions.

Elevation::Patch::Region::Region()
    : bboxTest([](const bbox2<double>&) { return false; }), pointTest([](const vector2<double>&) { return false; }) {}

// Combines regions: a point belongs if some included region has it and no excluded one does. The
// bounds are the union of the included bounds and are not reduced by the exclusions. Both lists
// are captured by value, so the result does not depend on the arguments' lifetime.
Elevation::Patch::Region::Region(const std::vector<Region>& include, const std::vector<Region>& exclude) {
    for (const Region& r : include)
        if (!r.bounds.isEmpty())
            bounds = bounds.isEmpty() ? r.bounds
                                      : bbox2<double>(std::min(bounds.x0, r.bounds.x0), std::min(bounds.y0, r.bounds.y0),
                                                      std::max(bounds.x1, r.bounds.x1), std::max(bounds.y1, r.bounds.y1));
    pointTest = [include, exclude](const vector2<double>& p) {
        bool in = false;
        for (const Region& r : include) in = in || r.pointTest(p);
        if (!in) return false;
        for (const Region& r : exclude)
            if (r.pointTest(p)) return false;
        return true;
    };
    // Exclusions are ignored here, so a box lying wholly in a hole may still get true. True
    // therefore means only that the box may hold pixels of the region; pointTest decides for the
    // individual pixel.
    bboxTest = [include](const bbox2<double>& b) {
        for (const Region& r : include)
            if (r.bboxTest(b)) return true;
        return false;
    };
}

Elevation::Patch::Region Elevation::Patch::Region::invalidChecker() {
    return Region();
}

// Builds the region inside a polygon's outline in level-0 pixels. Other geometry types give the
// region that contains nothing.
Elevation::Patch::Region Elevation::Patch::Region::getRegionInterior(const Shape* shape, const Elevation* elevation) {
    if (!shape || !elevation || !elevation->frame() || shape->geometryType() != Geometry::PolygonType)
        return invalidChecker();
    const std::vector<vector2<double>> outline = pixelOutline(shape, elevation);
    Region region;
    for (const vector2<double>& p : outline)
        region.bounds = bbox2<double>(std::min(region.bounds.x0, p.x), std::min(region.bounds.y0, p.y),
                                      std::max(region.bounds.x1, p.x), std::max(region.bounds.y1, p.y));
    region.pointTest = [outline](const vector2<double>& p) { return !outline.empty() && insideOutline(outline, p); };
    region.bboxTest = [outline](const bbox2<double>& b) {
        if (outline.empty()) return false;
        const vector2<double> corners[4] = {{b.x0, b.y0}, {b.x1, b.y0}, {b.x1, b.y1}, {b.x0, b.y1}};
        const std::size_t n = outline.size();
        // Crossing edges are looked for first, because the two single-point tests afterwards are
        // conclusive only without them. Then either the whole box lies inside the outline, and any
        // corner shows it, or the outline lies inside the box, and any of its points shows it, or
        // they are apart.
        for (int e = 0; e < 4; ++e)
            for (std::size_t i = 0; i < n; ++i)
                if (segmentsIntersect(corners[e], corners[(e + 1) % 4], outline[i], outline[(i + 1) % n])) return true;
        if (insideOutline(outline, corners[0])) return true;
        return insideOutline(std::vector<vector2<double>>(corners, corners + 4), outline[0]);
    };
    return region;
}

// Builds a band of radius kRadius around the shape's line: one rectangle for each segment of
// non-zero length, plus a disc at each point to fill the gaps at bends and round the ends.
Elevation::Patch::Region Elevation::Patch::Region::getRegionBorder(const Shape* shape, const Elevation* elevation) {
    if (!shape || !elevation || !elevation->frame()) return invalidChecker();
    const std::vector<vector2<double>> points = pixelOutline(shape, elevation);
    constexpr double r = PatchBreakline::kRadius;
    struct Rectangle {
        vector2<double> centre;
        vector2<double> u;
        vector2<double> v;
        double length;
    };
    std::vector<Rectangle> rectangles;
    Region region;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const vector2<double> a = points[i], b = points[i + 1];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length != 0.0) {
            const vector2<double> u{(b.x - a.x) / length, (b.y - a.y) / length};
            // u is the unit vector along the segment and v the one across it. A segment of zero
            // length has no direction and would divide by zero, so it gets no rectangle; the discs
            // at its ends cover it.
            rectangles.push_back({{(a.x + b.x) / 2, (a.y + b.y) / 2}, u, {-u.y, u.x}, length});
        }
        for (const vector2<double>& p : {a, b})
            region.bounds = bbox2<double>(std::min(region.bounds.x0, p.x - r), std::min(region.bounds.y0, p.y - r),
                                          std::max(region.bounds.x1, p.x + r), std::max(region.bounds.y1, p.y + r));
    }
    // A single point makes no segment, so it gets no disc either, in keeping with the bounds,
    // which the loop above leaves empty in that case.
    std::vector<vector2<double>> discs = points.size() >= 2 ? points : std::vector<vector2<double>>();
    region.pointTest = [rectangles, discs](const vector2<double>& p) {
        for (const Rectangle& rect : rectangles) {
            const double dx = p.x - rect.centre.x, dy = p.y - rect.centre.y;
            // The offset from the centre is projected on the segment's own axes, so a rotated
            // rectangle is tested as simply as an upright one: half the length along, the radius
            // across.
            if (std::fabs(dx * rect.u.x + dy * rect.u.y) <= rect.length / 2 && std::fabs(dx * rect.v.x + dy * rect.v.y) <= r)
                return true;
        }
        for (const vector2<double>& q : discs)
            if ((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) < r * r) return true;
        return false;
    };
    // Uses the separating axis test: two convex shapes are apart exactly when their projections on
    // some axis do not meet, and for two rectangles their four side directions are enough. For the
    // segment (0,0)-(10,0) and a box with x from 12 to 14, the centres are 8 apart in x while the
    // half extents add up to 1 + 5 = 6, so they are separated.
    region.bboxTest = [rectangles, discs](const bbox2<double>& b) {
        const vector2<double> centre{(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2};
        const double hw = (b.x1 - b.x0) / 2, hh = (b.y1 - b.y0) / 2;
        for (const Rectangle& rect : rectangles) {
            const double dx = rect.centre.x - centre.x, dy = rect.centre.y - centre.y;
            const double ru = rect.length / 2, rv = r;
            bool separated = false;
            // The box's axes.
            separated = separated || std::fabs(dx) > hw + ru * std::fabs(rect.u.x) + rv * std::fabs(rect.v.x);
            separated = separated || std::fabs(dy) > hh + ru * std::fabs(rect.u.y) + rv * std::fabs(rect.v.y);
            // The rectangle's axes.
            separated = separated ||
                        std::fabs(dx * rect.u.x + dy * rect.u.y) > ru + hw * std::fabs(rect.u.x) + hh * std::fabs(rect.u.y);
            separated = separated ||
                        std::fabs(dx * rect.v.x + dy * rect.v.y) > rv + hw * std::fabs(rect.v.x) + hh * std::fabs(rect.v.y);
            if (!separated) return true;
        }
        for (const vector2<double>& q : discs) {
            // Distance from the disc's centre to the nearest point of the box, for each axis; it
            // is zero where the centre lies within the box's span. With q.x = 3 and b.x0 = 5, ex
            // is 2.
            const double ex = std::max({b.x0 - q.x, 0.0, q.x - b.x1}), ey = std::max({b.y0 - q.y, 0.0, q.y - b.y1});
            if (ex * ex + ey * ey < r * r) return true;
        }
        return false;
    };
    return region;
}

std::vector<vector2<std::int64_t>> Elevation::Patch::Region::pixels() const {
    std::vector<vector2<std::int64_t>> out;
    if (bounds.isEmpty()) return out;
    // The upper limits are exclusive, hence the added 1: bounds from 2.3 to 4.6 give rows 2, 3 and
    // 4.
    const std::int64_t r0 = static_cast<std::int64_t>(bounds.y0), r1 = static_cast<std::int64_t>(bounds.y1 + 1);
    const std::int64_t c0 = static_cast<std::int64_t>(bounds.x0), c1 = static_cast<std::int64_t>(bounds.x1 + 1);
    for (std::int64_t row = r0; row < r1; ++row)
        for (std::int64_t column = c0; column < c1; ++column)
            if (pointTest({double(column), double(row)})) out.push_back({column, row});
    return out;
}

// ---- Patch.

Elevation::Patch::~Patch() = default;

bool Elevation::Patch::covers(const Shape*, const Shape*, const Elevation*) const {
    return false;
}

// Uses stateMutex_ and not dataMutex because setChanged() is called with dataMutex held, and
// locking a std::mutex twice in one thread is undefined. Code that needs both must take dataMutex
// first.
bool Elevation::Patch::changed() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return changed_;
}

void Elevation::Patch::setChanged(bool value) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    changed_ = value;
}

bbox2<double> Elevation::Patch::lastBounds() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return lastBounds_;
}

void Elevation::Patch::setLastBounds(const bbox2<double>& bounds) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    lastBounds_ = bounds;
}

// Makes a patch from its XML element. The type is stored as the enum value plus one, matching
// save(). A missing or unknown type, or a failed load, gives null, and a half-loaded patch is
// thereby dropped.
Elevation::PatchPtr Elevation::Patch::fromXml(const DocNode& node) {
    const DocNode* type = node.findChild("type");
    if (!type) return nullptr;
    const int value = Variant(type->text()).toInt32();
    PatchPtr made;
    if (value == Fill + 1)
        made = std::make_shared<PatchFill>();
    else if (value == Breakline + 1)
        made = std::make_shared<PatchBreakline>();
    else
        return nullptr;
    return made->load(node) ? made : nullptr;
}

// ---- Fill.

Elevation::PatchFill::Parameters Elevation::PatchFill::parameters() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return parameters_;
}

std::vector<std::int32_t> Elevation::PatchFill::children() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return children_;
}

std::optional<std::array<double, 4>> Elevation::PatchFill::planeCoefficients() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return plane_;
}

std::vector<vector3<double>> Elevation::PatchFill::samples() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return samples_;
}

// Sharing the pointer without copying works because updateSamples() builds a new triangulation and
// swaps it in, leaving the one already handed out unchanged.
std::shared_ptr<const Elevation::PatchFill::Triangulation> Elevation::PatchFill::triangulation() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return triangulation_;
}

// The polygon's interior minus the interiors of the shapes listed in children_, so that the fill
// leaves nested polygons alone. Keys whose shape is gone and shapes that give no outline are
// passed over.
Elevation::Patch::Region Elevation::PatchFill::region(const Shape* shape, const Elevation* elevation) const {
    std::lock_guard<std::mutex> lock(dataMutex);
    const Region interior = Region::getRegionInterior(shape, elevation);
    if (!elevation || !shape) return interior;
    const auto shapes = shape->shapes();
    if (!shapes) return interior;
    std::vector<Region> excludes;
    for (std::int32_t key : children_)
        if (const auto child = shapes->shape(key)) {
            Region hole = Region::getRegionInterior(child.get(), elevation);
            if (!hole.bounds.isEmpty()) excludes.push_back(std::move(hole));
        }
    if (excludes.empty()) return interior;
    return Region({interior}, excludes);
}

// Builds the function that gives the surface height at a level-0 pixel position, or false where
// there is none. It reads members without locking, so the caller must hold dataMutex. What the
// function needs is captured by value or by shared pointer, so it does not refer back to the
// patch.
std::function<bool(const vector2<double>&, double&)> Elevation::PatchFill::getEvaluatorUnsafe() const {
    switch (parameters_.interpolationType) {
        case Plane: {
            // value() throws if no plane has been set; apply() catches that in the worker thread
            // and passes it on.
            const std::array<double, 4> c = plane_.value();
            return [c](const vector2<double>& p, double& out) {
                // setParameters() stores four zeros when no plane can be fitted, which means no
                // value here. Otherwise z is solved from the plane equation: coefficients 0.5, 0,
                // -1, 10 at x = 4 give -(2 + 10) / -1 = 12.
                if (c[2] == 0.0) return false;
                out = -(c[0] * p.x + c[1] * p.y + c[3]) / c[2];
                return true;
            };
        }
        case IDW: {
            const std::vector<vector3<double>> samples = samples_;
            const int power = parameters_.idwPower;
            return [samples, power](const vector2<double>& p, double& out) {
                if (samples.empty()) return false;
                double sum = 0.0, weighted = 0.0;
                for (const vector3<double>& s : samples) {
                    // Distances below one pixel count as one, which avoids an infinite weight on
                    // top of a sample. With power 2 and samples of height 10 at distance 1 and 20
                    // at distance 2, the weights are 1 and 0.25, and the result is 15 / 1.25 = 12.
                    const double d = std::max(1.0, std::hypot(p.x - s.x, p.y - s.y));
                    const double w = 1.0 / std::pow(d, power);
                    sum += w;
                    weighted += w * s.z;
                }
                if (sum == 0.0) return false;
                out = weighted / sum;
                return true;
            };
        }
        case NaturalNeighbour: {
            if (!triangulation_) return [](const vector2<double>&, double&) { return false; };
            const std::shared_ptr<const Triangulation> triangulation = triangulation_;
            const std::vector<vector3<double>> samples = samples_;
            // The interpolator is built on the triangulation, so the returned function also
            // captures the shared pointer to keep it alive. It holds the result of the latest
            // computeWeights() call, so one evaluator must not be shared between threads.
            auto interpolator = std::make_shared<geom::SibsonInterpolator<Triangulation>>(*triangulation);
            return [triangulation, samples, interpolator](const vector2<double>& p, double& out) {
                if (!interpolator->computeWeights({p.x, p.y})) return false;
                double sum = 0.0, weighted = 0.0;
                for (const auto& [vertex, weight] : interpolator->result()) {
                    const std::int64_t index = triangulation->vertices()[vertex].index;
                    // Negative indices mark the four frame corners added by updateSamples(), which
                    // have no height. Their weight is left out of both sums, so the division by
                    // sum spreads it over the real samples.
                    if (index < 0 || std::size_t(index) >= samples.size()) continue;
                    sum += weight;
                    weighted += weight * samples[std::size_t(index)].z;
                }
                if (sum == 0.0) return false;
                out = weighted / sum;
                return true;
            };
        }
        case Constant: {
            const double value = parameters_.fillValue;
            return [value](const vector2<double>&, double& out) {
                out = value;
                return true;
            };
        }
        default:
            throw std::runtime_error("Unsupported interpolation type");
    }
}

void Elevation::PatchFill::apply(const Region& region, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                 std::int64_t y1, std::int64_t offsetX, std::int64_t offsetY, std::int64_t level,
                                 any_image& image) const {
    if (x1 <= x0 || y1 <= y0) return;
    // Held by the calling thread through the whole parallel part, so the workers can read the
    // members without locking and no update can change them meanwhile.
    std::lock_guard<std::mutex> lock(dataMutex);
    // Level-0 pixels per pixel of this level, a power of two: level 3 gives 8.
    const double s = std::ldexp(1.0, static_cast<int>(level));
    ParallelExceptionHolder failure;
    std::atomic<bool> failed{false};
#pragma omp parallel
    {
        // Each thread makes its own evaluator, because the natural neighbour one keeps working
        // state between calls.
        std::function<bool(const vector2<double>&, double&)> evaluate;
        try {
            evaluate = getEvaluatorUnsafe();
        } catch (...) {
            // An exception must not leave an OpenMP parallel region, so it is kept and rethrown
            // after the threads have joined. A thread that fails here still enters the loop below,
            // as OpenMP requires of the whole team, but skips its rows because failed is set.
            failure.capture(std::current_exception());
            failed = true;
        }
#pragma omp for schedule(static)
        for (std::int64_t y = y0; y < y1; ++y) {
            // OpenMP does not allow break in a shared loop, so the remaining rows are passed over
            // one by one.
            if (failed) continue;
            try {
                // Every y belongs to one thread and writes one image row, so the threads do not
                // need a lock for the image.
                patchRow(region, y, x0, x1, offsetX, offsetY, s, image, [&](const vector2<double>& c, float& out) {
                    double value = 0.0;
                    if (!evaluate(c, value)) return false;
                    out = static_cast<float>(value);
                    return true;
                });
            } catch (...) {
                failure.capture(std::current_exception());
                failed = true;
            }
        }
    }
    failure.rethrowIfFailed();
}

// Writes the parameters, the plane and the nested shapes' keys, but neither the samples nor the
// triangulation, which update() builds again. The plane has to be stored because update() does not
// refit it; only setParameters() does.
void Elevation::PatchFill::save(DocNode& node) const {
    std::lock_guard<std::mutex> lock(dataMutex);
    node.addChild("type", Variant(static_cast<std::int32_t>(Fill + 1)));
    node.addChild("interpolation_type", Variant(static_cast<std::int32_t>(parameters_.interpolationType)));
    if (parameters_.interpolationType != Constant)
        node.addChild("interpolate_from_edges", Variant(parameters_.interpolateFromEdges));
    if (parameters_.interpolationType == IDW) node.addChild("idw_power", Variant(static_cast<std::int32_t>(parameters_.idwPower)));
    if (plane_) node.addChild("plane_coefs", Variant(joinList({(*plane_)[0], (*plane_)[1], (*plane_)[2], (*plane_)[3]})));
    if (parameters_.interpolationType == Constant) node.addChild("bucket_fill_value", Variant(parameters_.fillValue));
    std::string list;
    for (std::size_t i = 0; i < children_.size(); ++i) list += (i ? ";" : "") + std::to_string(children_[i]);
    node.addChild("children", Variant(list));
    node.addChild("background", Variant(parameters_.background));
}

// The interpolation type, children and background are required; the other elements are optional
// and leave the current value when absent. Fields are set as they are read, so after a false
// return the patch may be partly changed and is to be dropped, as fromXml() does.
bool Elevation::PatchFill::load(const DocNode& node) {
    std::lock_guard<std::mutex> lock(dataMutex);
    const DocNode* type = node.findChild("interpolation_type");
    if (!type) return false;
    parameters_.interpolationType = Variant(type->text()).toInt32();
    if (const DocNode* child = node.findChild("interpolate_from_edges"))
        parameters_.interpolateFromEdges = doc_xml::boolText(child->text());
    if (const DocNode* child = node.findChild("idw_power")) parameters_.idwPower = Variant(child->text()).toInt32();
    if (const DocNode* child = node.findChild("plane_coefs")) {
        const std::vector<double> values = splitNumberList(child->text());
        // splitNumberList() drops empty items, so a list with a gap comes out short and is ignored
        // here instead of shifting the coefficients.
        if (values.size() == 4) plane_ = std::array<double, 4>{values[0], values[1], values[2], values[3]};
    }
    if (const DocNode* child = node.findChild("bucket_fill_value")) parameters_.fillValue = Variant(child->text()).toDouble();
    const DocNode* children = node.findChild("children");
    if (!children) return false;
    children_.clear();
    for (double key : splitNumberList(children->text())) children_.push_back(static_cast<std::int32_t>(key));
    const DocNode* background = node.findChild("background");
    if (!background) return false;
    parameters_.background = doc_xml::boolText(background->text());
    return true;
}

// Copies the data with a triangulation of its own. The changed flag and last bounds are not
// carried over. The new patch needs no lock, since no other thread can know of it yet.
Elevation::PatchPtr Elevation::PatchFill::copy() const {
    auto made = std::make_shared<PatchFill>();
    std::lock_guard<std::mutex> lock(dataMutex);
    made->parameters_ = parameters_;
    made->children_ = children_;
    made->plane_ = plane_;
    made->samples_ = samples_;
    if (triangulation_) made->triangulation_ = std::make_shared<Triangulation>(*triangulation_);
    return made;
}

void Elevation::PatchFill::update(const Shape* shape, const ElevationSampler* sampler) {
    std::lock_guard<std::mutex> data(dataMutex);
    updateSamples(shape, sampler);
}

// Collects the nested shapes again and rebuilds the samples and triangulation. The caller must
// hold dataMutex, which is not taken here because it cannot be locked twice. Without a shape or
// model it returns with the children cleared and the old samples in place.
void Elevation::PatchFill::updateSamples(const Shape* shape, const ElevationSampler* sampler) {
    setChanged(true);
    children_.clear();
    if (!shape || !sampler || !sampler->elevation()) return;
    const Elevation& model = *sampler->elevation();
    const auto shapes = shape->shapes();
    if (parameters_.background && shapes) {
        const bbox2<double> outer = Region::getRegionInterior(shape, &model).bounds;
        for (const auto& other : shapes->shapes()) {
            if (other->key() == shape->key() || other->geometryType() != Geometry::PolygonType) continue;
            // Nesting is judged by bounding boxes in pixels, not by the outlines themselves, so a
            // polygon beside a concave outline but within its box also counts.
            if (boundsWithin(Region::getRegionInterior(other.get(), &model).bounds, outer))
                children_.push_back(other->key());
        }
    }
    samples_.clear();
    if (parameters_.interpolationType != Constant && shapes) {
        Geometry geometry = shapeGeometryIn(*shape, model);
        bool heights = geometry.is3d();
        if (parameters_.interpolateFromEdges) {
            std::vector<vector3<double>> dense;
            const auto& outline = geometry.coordinates();
            if (outline.size() >= 2) {
                // The first corner is added once; each segment then skips its pixel 0, which is
                // the end of the segment before. Otherwise every corner would be sampled twice and
                // weigh more in the plane fit and the distance weighting.
                dense.push_back(outline.front());
                for (std::size_t i = 0; i + 1 < outline.size(); ++i) {
                    const auto a = truncated(model.worldToPixel({outline[i].x, outline[i].y}));
                    const auto b = truncated(model.worldToPixel({outline[i + 1].x, outline[i + 1].y}));
                    const auto pixels = segmentPixels(a, b);
                    for (std::size_t k = 1; k < pixels.size(); ++k) {
                        const vector2<double> w = model.pixelToWorld({double(pixels[k].x), double(pixels[k].y)});
                        dense.push_back({w.x, w.y, 0.0});
                    }
                }
            }
            geometry.setCoordinates(dense);
            // The points added on the grid carry no height of their own: all come from the model.
            heights = false;
        }
        if (!heights && !sampleGeometryHeights(geometry, *sampler)) {
            std::cerr << "Failed to update shape altitude" << std::endl;
            return;
        }
        for (const vector3<double>& p : geometry.coordinates()) {
            // Samples are kept in pixels because the evaluators are asked for pixel positions. A
            // sample's place in this list also serves as its vertex index in the triangulation.
            const vector2<double> pixel = model.worldToPixel({p.x, p.y});
            samples_.push_back({pixel.x, pixel.y, p.z});
        }
    }
    if (parameters_.interpolationType == NaturalNeighbour) {
        triangulation_.reset();
        if (samples_.size() > 2) {
            double minX = kBig, minY = kBig, maxX = -kBig, maxY = -kBig;
            for (const vector3<double>& s : samples_) {
                minX = std::min(minX, s.x);
                minY = std::min(minY, s.y);
                maxX = std::max(maxX, s.x);
                maxY = std::max(maxY, s.y);
            }
            // Widening by one pixel keeps w and h above zero even when the samples lie on one
            // horizontal or vertical line, so the frame corners stay distinct.
            maxX += 1;
            maxY += 1;
            const double w = maxX - minX, h = maxY - minY;
            auto made = std::make_shared<Triangulation>();
            // Four corners around the samples, half the extent beyond them on each side, so that
            // every sample falls inside the triangulated area. Samples from x = 0 to 9 give maxX =
            // 10 and w = 10, with corners at -5 and 15. Their negative indices tell them apart
            // from samples.
            made->insert({float(minX - w / 2), float(minY - h / 2), -1}, 0);
            made->insert({float(minX - w / 2), float(maxY + h / 2), -2}, 0);
            made->insert({float(maxX + w / 2), float(minY - h / 2), -3}, 0);
            made->insert({float(maxX + w / 2), float(maxY + h / 2), -4}, 0);
            for (std::size_t i = 0; i < samples_.size(); ++i) {
                // Samples follow the outline, so the newest triangle is probably near the next one
                // and makes a good place to start searching.
                const std::uint32_t hint =
                    made->triangles().empty() ? 0u : std::uint32_t(made->triangles().size() - 1);
                made->insert({float(samples_[i].x), float(samples_[i].y), std::int64_t(i)}, hint);
            }
            // Keeps the result only if it has a vertex besides the four frame corners; otherwise
            // the evaluator finds no triangulation and gives no values.
            if (made->vertices().size() >= 5) triangulation_ = made;
        }
    }
}

void Elevation::PatchFill::setParameters(const Parameters& parameters, const Shape* shape,
                                         const ElevationSampler* sampler) {
    std::lock_guard<std::mutex> data(dataMutex);
    setChanged(true);
    parameters_ = parameters;
    children_.clear();
    samples_.clear();
    plane_.reset();
    // An unset fill value is replaced by the mean height of the shape's corners. The number is
    // stored in the parameters, so it is saved with the patch and does not follow later changes of
    // the model.
    if (parameters_.interpolationType == Constant && parameters_.fillValue == kUnset && shape && sampler)
        parameters_.fillValue = meanShapeAltitude(shape->key(), *sampler);
    updateSamples(shape, sampler);
    if (parameters_.interpolationType == Plane) {
        // Least squares z = p x + q y + r, stored as p x + q y - z + r = 0.
        double normal[9] = {0}, right[3] = {0}, solution[3] = {0};
        // Adds up the normal equations over the rows (x, y, 1): normal is a symmetric 3 by 3
        // matrix in row order and right its product with the heights. updateSamples() must have
        // run before this.
        for (const vector3<double>& s : samples_) {
            const double row[3] = {s.x, s.y, 1.0};
            for (int i = 0; i < 3; ++i) {
                for (int j = 0; j < 3; ++j) normal[3 * i + j] += row[i] * row[j];
                right[i] += row[i] * s.z;
            }
        }
        // Fewer than three samples, or samples on one line, do not determine a plane. The zero
        // coefficients then stored make the evaluator give no value, where an empty plane_ would
        // make it throw.
        if (samples_.size() >= 3 && solveGauss(normal, right, solution, 3) && std::isfinite(solution[0]) &&
            std::isfinite(solution[1]) && std::isfinite(solution[2]))
            plane_ = std::array<double, 4>{solution[0], solution[1], -1.0, solution[2]};
        else
            plane_ = std::array<double, 4>{0.0, 0.0, 0.0, 0.0};
    }
}

// Tells whether this fill is the background of another shape. Known children answer at once; a
// shape not in the list is judged by the same bounding box rule as in updateSamples(), so one
// added since the last update is recognised too.
bool Elevation::PatchFill::covers(const Shape* ownShape, const Shape* otherShape, const Elevation* elevation) const {
    std::lock_guard<std::mutex> lock(dataMutex);
    if (!parameters_.background || !otherShape) return false;
    if (std::find(children_.begin(), children_.end(), otherShape->key()) != children_.end()) return true;
    if (!ownShape || !elevation) return false;
    return boundsWithin(Region::getRegionInterior(otherShape, elevation).bounds,
                        Region::getRegionInterior(ownShape, elevation).bounds);
}

// ---- Breakline.

Elevation::PatchBreakline::Values Elevation::PatchBreakline::values() const {
    std::lock_guard<std::mutex> lock(dataMutex);
    return values_;
}

// Depends on the shape and model alone and reads no member, so it takes no lock.
Elevation::Patch::Region Elevation::PatchBreakline::region(const Shape* shape, const Elevation* elevation) const {
    return Region::getRegionBorder(shape, elevation);
}

void Elevation::PatchBreakline::apply(const Region& region, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                                      std::int64_t y1, std::int64_t offsetX, std::int64_t offsetY, std::int64_t level,
                                      any_image& image) const {
    std::lock_guard<std::mutex> lock(dataMutex);
    const double s = std::ldexp(1.0, static_cast<int>(level));
    for (std::int64_t y = y0; y < y1; ++y)
        patchRow(region, y, x0, x1, offsetX, offsetY, s, image, [&](const vector2<double>& c, float& out) {
            // The keys are level-0 pixels, so the cast takes 6.5 back to pixel 6. At coarser
            // levels only some of the stored pixels are looked up. A pixel without an entry, for
            // instance where the model had no data, is left as it is.
            const auto it = values_.find({static_cast<int>(c.x), static_cast<int>(c.y)});
            if (it == values_.end()) return false;
            out = it->second;
            return true;
        });
}

// The type alone is stored, as the heights come from the shape and the model when update() runs.
void Elevation::PatchBreakline::save(DocNode& node) const {
    node.addChild("type", Variant(static_cast<std::int32_t>(Breakline + 1)));
}

Elevation::PatchPtr Elevation::PatchBreakline::copy() const {
    auto made = std::make_shared<PatchBreakline>();
    std::lock_guard<std::mutex> lock(dataMutex);
    made->values_ = values_;
    return made;
}

// Samples the model in the band around the line, then lets the enforcer adjust the heights. A null
// sampler changes nothing at all, while a missing model or shape marks the patch changed but keeps
// the old values.
void Elevation::PatchBreakline::update(const Shape* shape, const ElevationSampler* sampler) {
    std::lock_guard<std::mutex> data(dataMutex);
    if (!sampler) return;
    setChanged(true);
    if (!sampler->elevation() || !shape || !shape->shapes()) return;
    const Elevation& model = *sampler->elevation();
    const Region band = Region::getRegionBorder(shape, &model);
    values_.clear();
    for (const auto& pixel : band.pixels()) {
        const vector2<double> world = model.pixelToWorld({double(pixel.x), double(pixel.y)});
        const double h = sampler->height(world);
        // Pixels without data get no entry, so apply() does not write the nodata value over the
        // image there.
        if (h == double(model.nodataValue())) continue;
        values_[{static_cast<int>(pixel.x), static_cast<int>(pixel.y)}] = static_cast<float>(h);
    }
    std::vector<vector2<std::int64_t>> polyline;
    const Geometry line = shapeGeometryIn(*shape, model);
    // The line goes to the enforcer in whole level-0 pixels, the same coordinates as the keys of
    // values_.
    for (const vector3<double>& p : line.coordinates())
        polyline.push_back(truncated(model.worldToPixel({p.x, p.y})));
    BreaklineEnforcer enforce;
    {
        // The function is copied under the lock and called after it is released, so a slow
        // enforcer does not hold up other patches. This patch's dataMutex is still held during the
        // call, so the enforcer must not call methods of the same patch that lock it.
        std::lock_guard<std::mutex> lock(enforcerMutex());
        enforce = enforcer();
    }
    if (enforce) enforce(values_, polyline, model.nodataValue());
}
