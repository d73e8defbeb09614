/*
 * Implements a keypoint set whose points are stored grouped by class: classSizes holds the lengths
 * of consecutive runs, and descriptors and colours run parallel to the points, with dimension
 * bytes and one pixel for each. select and append rebuild these arrays together. Conversion from
 * FeaturePoints fills the points in parallel, quantizes float descriptors to bytes and then calls
 * groupByClass to form the runs. toFeaturePoints goes the other way, turning runs into class_id
 * and bytes into normalized float rows.
 */
#include "algorithm/features/keypoints.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algorithm/features/feature_points.h"
#include "core/omp_toggle.h"

namespace {

uint64_t colorPixelBytes(const any_image& image) { return image.channels * image.elem_size; }

// Gives `image` the shape of a one-row colour image of `width` pixels in the format of `like`, roles included.
void shapeColors(any_image& image, uint64_t width, const any_image& like) {
    if (!(image.width == width && image.height == 1 && image.channels == like.channels && image.type == like.type))
        image.create(width, 1, like.channels, like.type);
    if (like.channels != image.channels) throw std::runtime_error("Unexpected channel count");
    // The cast turns a role of -1 into a huge number, so unset roles and roles beyond the channel
    // count both end up as -1.
    for (int r = 0; r < kChannelRoleCount; ++r)
        image.roles[r] = uint64_t(like.roles[r]) < image.channels ? like.roles[r] : -1;
}

bool sameColorFormat(const any_image& a, const any_image& b) {
    return a.channels == b.channels && a.type == b.type && a.elem_size == b.elem_size;
}

}  // namespace

// Orders by size, response, position and value in turn. The later fields settle ties, which gives
// the selection a fixed order for points with equal size and response. Descriptors and class take
// no part.
bool keypointRecordLess(const KeypointRecord& a, const KeypointRecord& b) {
    int c = compareField(a.size, b.size);
    if (c == 0) c = compareField(a.response, b.response);
    if (c == 0) c = compareField(a.x, b.x);
    if (c == 0) c = compareField(a.y, b.y);
    if (c == 0) c = compareField(a.z, b.z);
    if (c == 0) c = compareField(a.value, b.value);
    return c < 0;
}

void resetImage(any_image& image) {
    image.storage = shared_buffer();
    image.data = nullptr;
    image.width = image.height = image.channels = image.stride = 0;
    // A typed image keeps its element type and size through the reset.
    if (!image.typed) {
        image.type = DT_UNDEFINED;
        image.elem_size = 0;
    }
    for (int64_t& r : image.roles) r = -1;
}

Keypoints::Keypoints() { clear(); }

void Keypoints::clear() {
    points.clear();
    descriptors.clear();
    classSizes.clear();
    resetImage(colors);
    width = height = dimension = 0;
    distanceType = kEuclidean;
    hasZ = hasValue = false;
}

void Keypoints::swap(Keypoints& other) {
    // The colours go first: a typed image refusing the other's type leaves both sets untouched.
    any_image mine = colors;
    colors = other.colors;
    other.colors = mine;
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(dimension, other.dimension);
    std::swap(distanceType, other.distanceType);
    std::swap(hasZ, other.hasZ);
    std::swap(hasValue, other.hasValue);
    points.swap(other.points);
    descriptors.swap(other.descriptors);
    classSizes.swap(other.classSizes);
}

void Keypoints::checkDimension(uint64_t d) const {
    if (dimension != d) throw std::runtime_error("Incompatible keypoints dimension");
}

void Keypoints::checkDistanceType(int32_t t) const {
    if (distanceType != t) throw std::runtime_error("Incompatible keypoints distance type");
}

// Leaves points, descriptors, classSizes and colors alone, so the caller has to bring descriptors
// in line with the new dimension.
void Keypoints::copyHeader(const Keypoints& from) {
    width = from.width;
    height = from.height;
    distanceType = from.distanceType;
    dimension = from.dimension;
    hasZ = from.hasZ;
    hasValue = from.hasValue;
}

// Expands the runs: classSizes 2, 0, 3 give 0 0 2 2 2. Sizes that reach past the points are
// clipped, and points past the last run keep class 0.
void Keypoints::classIds(std::vector<int32_t>& out) const {
    out.assign(points.size(), 0);
    uint64_t at = 0;
    for (size_t k = 0; k < classSizes.size() && at < out.size(); ++k) {
        const uint64_t n = std::min<uint64_t>(classSizes[k], out.size() - at);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), n, static_cast<int32_t>(k));
        at += n;
    }
}

// With classSizes 2, 0, 3 the running ends are 2, 2, 5, so point 2 belongs to class 2 and the
// empty class is passed over. Unlike in classIds, a point past the last run throws.
int32_t Keypoints::classOf(uint64_t i) const {
    uint64_t end = 0;
    for (size_t k = 0; k < classSizes.size(); ++k) {
        end += classSizes[k];
        if (i < end) return static_cast<int32_t>(k);
    }
    throw std::runtime_error("failed to get class");
}

// Sums the sizes of the classes before each one: 2, 0, 3 give 0, 2, 2, so an empty class shares
// its start with the next.
std::vector<uint64_t> Keypoints::classStarts() const {
    std::vector<uint64_t> starts(classSizes.size());
    uint64_t at = 0;
    for (size_t k = 0; k < classSizes.size(); ++k) {
        starts[k] = at;
        at += classSizes[k];
    }
    return starts;
}

// A stable counting sort by class. The ids 1, -1, 0, 1 give classSizes 1, 2 and starts 0, 1: point
// 2 goes first, then points 0 and 3, and point 1 is dropped for its negative id. An empty set or
// an ids vector of another length changes nothing.
void Keypoints::groupByClass(const std::vector<int32_t>& ids) {
    if (points.empty() || ids.size() != points.size()) return;
    int32_t lo = INT32_MAX, hi = -1;
    for (int32_t id : ids)
        if (id >= 0) {
            lo = std::min(lo, id);
            hi = std::max(hi, id);
        }
    // No point has a class, so the whole set is cleared, header fields included.
    if (hi < 0) {
        clear();
        return;
    }
    classSizes.assign(static_cast<size_t>(hi) + 1, 0);
    for (int32_t id : ids)
        if (id >= 0) ++classSizes[static_cast<size_t>(id)];
    std::vector<uint64_t> start(classSizes.size(), 0);
    uint64_t kept = 0;
    for (size_t k = 0; k < classSizes.size(); ++k) {
        start[k] = kept;
        kept += classSizes[k];
    }
    std::vector<KeypointRecord> newPoints(kept);
    std::vector<uint8_t> newDescriptors(kept * dimension);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) continue;
        // The start moves on with each point placed, which keeps the input order within a class.
        const uint64_t to = start[static_cast<size_t>(ids[i])]++;
        newPoints[to] = points[i];
        // Points without a complete stored descriptor keep the zeros that newDescriptors was
        // created with.
        if (dimension != 0 && descriptors.size() >= (i + 1) * dimension)
            std::memcpy(newDescriptors.data() + to * dimension, descriptors.data() + i * dimension, dimension);
    }
    points.swap(newPoints);
    descriptors.swap(newDescriptors);
}

std::vector<uint64_t> Keypoints::select(const uint8_t* mask, Keypoints& out) const {
    const uint64_t n = points.size();
    uint64_t k = 0;
    for (uint64_t i = 0; i < n; ++i) k += mask[i] != 0 ? 1 : 0;
    out.points.resize(k);
    out.descriptors.resize(k * dimension);
    out.classSizes.assign(classSizes.size(), 0);
    std::vector<uint64_t> indices(k);
    out.copyHeader(*this);

    uint64_t i = 0, j = 0;
    for (size_t c = 0; c < classSizes.size(); ++c) {
        const uint64_t end = std::min<uint64_t>(n, i + classSizes[c]);
        for (; i < end; ++i) {
            if (mask[i] == 0) continue;
            out.points[j] = points[i];
            indices[j] = i;
            if (dimension != 0) std::memcpy(out.descriptors.data() + j * dimension, descriptors.data() + i * dimension, dimension);
            ++out.classSizes[c];
            ++j;
        }
    }
    // Points beyond the classes (an inconsistent set) are not reached by the class walk; the output keeps
    // only what was copied.
    out.points.resize(j);
    out.descriptors.resize(j * dimension);
    indices.resize(j);

    if (!colors.empty()) {
        shapeColors(out.colors, j, colors);
        const uint64_t px = colorPixelBytes(colors);
        const uint8_t* from = static_cast<const uint8_t*>(colors.data);
        uint8_t* to = static_cast<uint8_t*>(out.colors.data);
        for (uint64_t m = 0; m < j; ++m)
            if (indices[m] < colors.width) std::memcpy(to + m * px, from + indices[m] * px, px);
    }
    return indices;
}

void Keypoints::append(const Keypoints& other) {
    if (other.points.empty()) return;
    // An empty set skips the comparison and takes over the other's dimension, distance type and
    // flags at the end. Otherwise a different dimension throws, while a difference in the other
    // three fields returns with this set unchanged.
    if (!points.empty()) {
        if (dimension != other.dimension) throw std::runtime_error("Incompatible dimensions");
        if (distanceType != other.distanceType || hasZ != other.hasZ || hasValue != other.hasValue) return;
    }
    const uint64_t total = points.size() + other.points.size();
    const size_t classes = std::max(classSizes.size(), other.classSizes.size());
    const uint64_t dim = other.dimension;
    std::vector<KeypointRecord> newPoints;
    newPoints.reserve(total);
    std::vector<uint8_t> newDescriptors;
    newDescriptors.reserve(total * dim);
    std::vector<uint32_t> newSizes(classes, 0);

    // This set's colour format takes precedence. The merged row starts zeroed, so points from a
    // set without colours or with another format get zero bytes.
    const any_image* format = !colors.empty() ? &colors : (!other.colors.empty() ? &other.colors : nullptr);
    any_image merged;
    uint64_t px = 0;
    if (format != nullptr) {
        shapeColors(merged, total, *format);
        px = colorPixelBytes(merged);
        std::memset(merged.data, 0, total * px);
    }
    auto copyClass = [&](const Keypoints& from, uint64_t begin, uint64_t count) {
        const uint64_t at = newPoints.size();
        newPoints.insert(newPoints.end(), from.points.begin() + static_cast<std::ptrdiff_t>(begin),
                         from.points.begin() + static_cast<std::ptrdiff_t>(begin + count));
        newDescriptors.insert(newDescriptors.end(), from.descriptors.begin() + static_cast<std::ptrdiff_t>(begin * dim),
                              from.descriptors.begin() + static_cast<std::ptrdiff_t>((begin + count) * dim));
        if (format != nullptr && !from.colors.empty() && sameColorFormat(from.colors, merged) &&
            begin + count <= from.colors.width)
            std::memcpy(static_cast<uint8_t*>(merged.data) + at * px,
                        static_cast<const uint8_t*>(from.colors.data) + begin * px, count * px);
    };
    // Interleaves by class: sizes 2, 1 and 1, 3 give two points of this set and one of the other
    // for class 0, then one and three for class 1, so the new sizes are 3 and 4. Members stay
    // untouched until the swaps, so other may be this set itself.
    uint64_t mine = 0, theirs = 0;
    for (size_t c = 0; c < classes; ++c) {
        const uint64_t a = c < classSizes.size() ? std::min<uint64_t>(classSizes[c], points.size() - mine) : 0;
        const uint64_t b = c < other.classSizes.size() ? std::min<uint64_t>(other.classSizes[c], other.points.size() - theirs) : 0;
        copyClass(*this, mine, a);
        copyClass(other, theirs, b);
        mine += a;
        theirs += b;
        newSizes[c] = static_cast<uint32_t>(a + b);
    }
    points.swap(newPoints);
    descriptors.swap(newDescriptors);
    classSizes.swap(newSizes);
    if (format != nullptr) colors = merged;
    dimension = other.dimension;
    distanceType = other.distanceType;
    hasZ = other.hasZ;
    hasValue = other.hasValue;
}

// Scales the row so that its largest value becomes 255 and rounds to the nearest byte: 0.25, 0.5,
// 0.125 give 128, 255, 64. The original magnitude is lost. destination.descriptors must already
// have room for row i.
void quantizeDescriptor(const FeaturePoints& source, Keypoints& destination, uint64_t i) {
    const uint64_t dim = source.dimension();
    const float* row = source.descriptor(i);
    uint8_t* out = destination.descriptors.data() + i * dim;
    float m = 0;
    for (uint64_t j = 0; j < dim; ++j)
        if (row[j] > m) m = row[j];
    // m starts at 0, so this means that no component is positive; the division below would then be
    // by 0.
    if (m == 0) {
        std::memset(out, 0, dim);
        return;
    }
    const float q = 255.0f / m;
    for (uint64_t j = 0; j < dim; ++j) {
        const float p = row[j] * q;
        const int32_t v = static_cast<int32_t>(static_cast<double>(p) + 0.5);
        out[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
}

namespace {

// The arrays get their size before the parallel loop, where each iteration writes only the slots
// of its own point. Grouping has to follow the loop because it needs the complete ids. It drops
// points with a negative class_id, so destination can end up smaller than source.
void convertFeaturePoints(const FeaturePoints& source, Keypoints& destination, bool mapToImage) {
    const uint64_t n = source.size();
    destination.dimension = source.dimension();
    destination.points.assign(n, KeypointRecord());
    destination.descriptors.resize(n * source.dimension());
    std::vector<int32_t> ids(n);
    const KeyPoint* records = source.points();
    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const uint64_t i = static_cast<uint64_t>(k);
        const KeyPoint& p = records[i];
        KeypointRecord& r = destination.points[i];
        if (mapToImage) {
            const float d = octaveScale(p.octave, source.baseScale);
            // Maps octave coordinates to image pixels, with the same half-pixel shift that the
            // selection uses for x and y.
            r.x = (p.x - 0.5f) * d + 0.5f;
            r.y = (p.y - 0.5f) * d + 0.5f;
            r.z = (p.z - 0.5f) * d + 0.5f;
            r.size = p.size * d;
        } else {
            r.x = p.x;
            r.y = p.y;
            r.z = p.z;
            r.size = p.size;
        }
        r.response = p.response;
        r.value = source.values.size() > i ? source.values[i] : 0.0;
        ids[i] = p.class_id;
        if (source.dimension() != 0) quantizeDescriptor(source, destination, i);
    }
    destination.groupByClass(ids);
}

}  // namespace

void Keypoints::fromFeaturePoints(const FeaturePoints& source, Keypoints& destination) {
    convertFeaturePoints(source, destination, true);
    // Set after the conversion, because groupByClass clears these fields when no point has a
    // class.
    destination.width = source.width;
    destination.height = source.height;
    destination.hasValue = !source.values.empty();
}

void Keypoints::fromFeaturePoints3d(const FeaturePoints& source, Keypoints& destination) {
    // Zero width and height mark a set without a photo, for which the selection uses a 3D box
    // grid.
    destination.width = destination.height = 0;
    destination.distanceType = kEuclidean;
    destination.hasZ = true;
    destination.hasValue = !source.values.empty();
    convertFeaturePoints(source, destination, false);
}

void Keypoints::toFeaturePoints(const Keypoints& source, FeaturePoints& destination) {
    const uint64_t n = source.points.size();
    const uint64_t dim = source.dimension;
    destination.resize(n, dim);
    // Values are carried over only if at least one differs from 0; the negated test counts NaN as
    // different.
    bool anyValue = false;
    for (const KeypointRecord& r : source.points)
        if (!(r.value == 0)) {
            anyValue = true;
            break;
        }
    if (anyValue) {
        destination.values.resize(n);
        for (uint64_t i = 0; i < n; ++i) destination.values[i] = source.points[i].value;
    } else {
        destination.values.clear();
    }
    KeyPoint* out = destination.points();
    const int threads = OMPToggle::use_omp_ ? omp_get_max_threads() : 1;
#pragma omp parallel for schedule(static) num_threads(threads)
    for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) {
        const uint64_t i = static_cast<uint64_t>(k);
        const KeypointRecord& r = source.points[i];
        out[i] = KeyPoint{r.x, r.y, r.z, r.size, 0.0f, r.response, 0, 0, 0};
        if (dim == 0) continue;
        const uint8_t* bytes = source.descriptors.data() + i * dim;
        double sum = 0;
        // Divides the row by its Euclidean length: bytes 3, 4 give a sum of 25, a scale of 0.2 and
        // the floats 0.6, 0.8. The length a descriptor had before quantizeDescriptor is not
        // restored.
        for (uint64_t j = 0; j < dim; ++j) sum += double(bytes[j]) * double(bytes[j]);
        const double scale = 1.0 / std::sqrt(sum);
        float* row = destination.descriptor(i);
        for (uint64_t j = 0; j < dim; ++j) row[j] = static_cast<float>(bytes[j] * scale);
    }
    uint64_t at = 0;
    // Turns the runs back into class ids, the reverse of groupByClass; the walk stops at n if the
    // sizes claim more points.
    for (size_t c = 0; c < source.classSizes.size() && at < n; ++c) {
        const uint64_t end = std::min<uint64_t>(n, at + source.classSizes[c]);
        for (; at < end; ++at) out[at].class_id = static_cast<int32_t>(c);
    }
    destination.width = source.width;
    destination.height = source.height;
}
