/*
 * Builds the grid images of a scan from its octree, cleans them up, and stores rendered images as
 * a multi-page TIFF. Points, intensity and colour share one grid, so each step that thins, crops
 * or flips the positions does the same to the other two when they are present. Building ends with
 * thinning and then cropping and orienting, in that order. Saving needs a depth image, which
 * building does not make. The remaining functions recognise such files, derive the vertical
 * resolution from the grid, and give the station pose and plane slopes.
 */
#include "image/scan/scan_image_set.h"

#include <algorithm>
#include <atomic>
#include <typeinfo>
#include <unistd.h>
#include <cmath>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <omp.h>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/omp_toggle.h"
#include "core/parallel_exception_holder.h"
#include "core/utf8_fstream.h"
#include "image/formats/image_tags.h"
#include "image/formats/scan_image_pages.h"
#include "image/formats/tiff_compressor.h"
#include "image/formats/tiff_stream.h"
#include "image/metadata/photo_tags.h"
#include "image/metadata/xmp_packet_writer.h"
#include "image/scan/scan_hole_filling.h"

namespace {

// Written as the Software tag of each page and compared exactly by isScanImage, so changing it
// makes files already saved unrecognisable.
const char* const kSoftware = "Tavisol Corvantis";

// A position of exactly (0, 0, 0) is the mark of an empty cell throughout these functions.
bool validCell(const float* p) { return !(p[0] == 0 && p[1] == 0 && p[2] == 0); }

// The grid must hold three floats per cell; neither the type nor the bounds are checked here.
const float* pointAt(const any_image& points, uint64_t x, uint64_t y) {
    return static_cast<const float*>(points.rowAddress(y)) + 3 * x;
}

// Clears row by row through rowAddress, so it does not depend on the rows being contiguous in
// memory.
any_image zeroImage(uint64_t width, uint64_t height, uint64_t channels, DataType type) {
    any_image image(width, height, channels, type);
    for (uint64_t y = 0; y < height; ++y)
        std::memset(image.rowAddress(y), 0, width * channels * image.elem_size);
    return image;
}

// A new image holding the region (x, y, width, height) of the source.
any_image subImage(const any_image& source, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    // The region has to lie wholly inside the source; it is not trimmed to fit.
    if (x + width > source.width || y + height > source.height)
        throw std::runtime_error("Out of bounds image region");
    any_image out(width, height, source.channels, source.type);
    out.setLayout(source.layout());
    const uint64_t pixel = source.channels * source.elem_size;
    for (uint64_t r = 0; r < height; ++r)
        std::memcpy(out.rowAddress(r), static_cast<const uint8_t*>(source.rowAddress(y + r)) + x * pixel, width * pixel);
    return out;
}

// Moves whole pixels, so the channel order inside a pixel stays. With mirror and a width of 5,
// column 0 takes column 4; both flags together turn the image by 180 degrees.
any_image flippedImage(const any_image& source, bool mirror, bool upsideDown) {
    any_image out(source.width, source.height, source.channels, source.type);
    out.setLayout(source.layout());
    const uint64_t pixel = source.channels * source.elem_size;
    for (uint64_t r = 0; r < source.height; ++r) {
        const uint8_t* in = static_cast<const uint8_t*>(source.rowAddress(upsideDown ? source.height - 1 - r : r));
        uint8_t* o = static_cast<uint8_t*>(out.rowAddress(r));
        for (uint64_t c = 0; c < source.width; ++c)
            std::memcpy(o + c * pixel, in + (mirror ? source.width - 1 - c : c) * pixel, pixel);
    }
    return out;
}

uint16_t sampleFormatOf(DataType type) {
    switch (type) {
    case DT_INT8: case DT_INT16: case DT_INT32: case DT_INT64: return SAMPLEFORMAT_INT;
    case DT_FLOAT16: case DT_FLOAT32: case DT_FLOAT64: return SAMPLEFORMAT_IEEEFP;
    default: return SAMPLEFORMAT_UINT;
    }
}

// One tiled, Deflate-compressed page; tiles are compressed on all cores and written in order.
void writePage(TIFF* tiff, TiffStream& binding, const any_image& image, int bitsPerSample, int predictor,
               const MetaData& pageMeta) {
    // The page tags must all be set before the first tile is written, and they must describe the
    // same sample size, predictor and tile size that the compressor is given below.
    const uint64_t tile = 256;
    const uint16_t channels = uint16_t(image.channels);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(tile));
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(tile));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bitsPerSample));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, sampleFormatOf(image.type));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, uint16_t(predictor));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const ChannelLayout layout = image.layout();
    // RGB needs the three roles in channels 0, 1 and 2. In any other layout channel 0 is written
    // as grey and the rest become extra samples.
    const bool rgb = channels >= 3 && layout.role(ChannelRole::R) == 0 && layout.role(ChannelRole::G) == 1 &&
                     layout.role(ChannelRole::B) == 2;
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, rgb ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    const uint16_t colourSamples = rgb ? 3 : 1;
    if (channels > colourSamples) {
        // The list starts after the colour samples: for RGBA, alpha is channel 3 and lands in
        // extra[0]; for grey with alpha it is channel 1 and also lands in extra[0].
        std::vector<uint16_t> extra(channels - colourSamples, EXTRASAMPLE_UNSPECIFIED);
        if (layout.has(ChannelRole::A) && layout.role(ChannelRole::A) >= colourSamples)
            extra[size_t(layout.role(ChannelRole::A) - colourSamples)] = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(extra.size()), extra.data());
    }
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, kSoftware);
    const std::string xmp = makeXmpPacket(pageMeta);
    TIFFSetField(tiff, TIFFTAG_XMLPACKET, uint32_t(xmp.size()), xmp.data());

    // Rounded up so that partial tiles at the right and bottom count: an image of 600 by 300 has 3
    // across and 2 down.
    const uint64_t across = (image.width + tile - 1) / tile, down = (image.height + tile - 1) / tile;
    const int64_t tiles = int64_t(across * down);
    // Holds the whole compressed page, which lets the threads finish tiles in any order while the
    // file is still written in tile order.
    std::vector<std::string> compressed(static_cast<size_t>(tiles));
    // An exception must not leave an OpenMP region, so it is captured here and thrown again after
    // the region; once one is held, the remaining tiles are skipped.
    ParallelExceptionHolder failure;
#pragma omp parallel if (OMPToggle::use_omp_)
    {
        // Declared inside the region so that each thread has a compressor of its own.
        TiffCompressor compressor;
        compressor.setBitsPerSample(bitsPerSample);
        compressor.setPredictor(predictor);
        compressor.setTileSize(tile, tile);
#pragma omp for schedule(dynamic)
        for (int64_t t = 0; t < tiles; ++t)
            try {
                if (failure.failed())
                    continue;
                // Tiles run left to right, then down. In the 600 by 300 image, tile 4 starts at x
                // = 256, y = 256 and covers 256 by 44 pixels.
                const uint64_t tx = uint64_t(t) % across * tile, ty = uint64_t(t) / across * tile;
                const uint64_t w = std::min(tile, image.width - tx), h = std::min(tile, image.height - ty);
                uint8_t* origin = static_cast<uint8_t*>(image.rowAddress(ty)) + tx * image.channels * image.elem_size;
                // Describes the tile inside the page's own memory by using the image's stride, so
                // no pixels are copied and the image must outlive the loop.
                const any_image region(image.type, origin, w, h, image.channels, image.stride);
                compressed[size_t(t)] = compressor.compress(region);
            } catch (...) {
                failure.capture(std::current_exception());
            }
    }
    failure.rethrowIfFailed();
    for (int64_t t = 0; t < tiles; ++t) {
        std::string& bytes = compressed[size_t(t)];
        // Raw writing bypasses libtiff's own codec: the bytes go out as they are, and readers
        // decode them by the tags set above.
        if (TIFFWriteRawTile(tiff, uint32_t(t), bytes.data(), tmsize_t(bytes.size())) < 0) {
            // An error held by the stream says more than the general one, so it gets the chance to
            // be thrown first.
            binding.rethrowError();
            throw std::runtime_error("TIFFWriteRawTile");
        }
        // Swapping with an empty string gives the memory back at once, where clear could keep the
        // capacity.
        std::string().swap(bytes);
    }
    // Finishes this page; tags set afterwards belong to the next one.
    if (!TIFFWriteDirectory(tiff)) {
        binding.rethrowError();
        throw std::runtime_error("TIFFWriteDirectory");
    }
}

}  // namespace

// ---- Grid building

bool ScanImageSet::buildFromScan(ScanPointSource& cloud, const std::set<int>& classes, const ProgressFunction& progress) {
    // Walks the octree, puts the points of each leaf into the grid cells they name, then thins and
    // orients the result. Returns false for a cloud without a grid, but cropAndOrient throws when
    // no valid position is left.
    const uint64_t W = cloud.gridWidth(), H = cloud.gridHeight();
    if (W == 0 || H == 0)
        return false;
    any_image grid = zeroImage(W, H, 3, DT_FLOAT32);
    typed_image<float> inten;
    if (cloud.hasIntensity())
        inten = typed_image<float>(zeroImage(W, H, 1, DT_FLOAT32));
    any_image colour;
    if (cloud.hasColor()) {
        colour = zeroImage(W, H, 3, DT_UINT8);
        colour.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    }
    bool keep[256] = {};
    for (int c : classes)
        if (c >= 0 && c < 256)
            keep[c] = true;
    // Depends on the set as given: one that holds just numbers outside 0 to 255 still turns the
    // filter on and drops all points.
    const bool filter = !classes.empty();

    const std::vector<std::array<int64_t, 8>> nodes = cloud.nodes();
    // Counted ahead of the walk for the progress percentage alone.
    uint64_t leaves = 0;
    for (const auto& n : nodes)
        leaves += std::all_of(n.begin(), n.end(), [](int64_t c) { return c < 0; }) ? 1 : 0;
    uint64_t done = 0, duplicates = 0;
    bool anyIntensity = false, anyColour = false;
    struct Pending {
        int64_t node;
        bbox3<double> box;
    };
    // An explicit stack replaces recursion. It starts at node 0 with the box of the whole cloud,
    // and each entry carries its own box because the nodes store just child indices.
    std::vector<Pending> stack;
    if (!nodes.empty())
        stack.push_back({0, cloud.box()});
    ScanNodeData data;
    while (!stack.empty()) {
        const Pending p = stack.back();
        stack.pop_back();
        const auto& children = nodes[size_t(p.node)];
        const bool leaf = std::all_of(children.begin(), children.end(), [](int64_t c) { return c < 0; });
        if (!leaf) {
            // Pushed from 7 down to 0 so that child 0 is popped first. The order matters, since
            // the first position to reach a cell keeps it.
            for (int k = 7; k >= 0; --k)
                if (children[size_t(k)] >= 0 && uint64_t(children[size_t(k)]) < nodes.size()) {
                    bbox3<double> b = p.box;
                    // Bits 0, 1 and 2 of the child number choose the upper half in x, y and z. For
                    // a box from 0 to 8 on each axis, child 5 gets x 4 to 8, y 0 to 4 and z 4 to
                    // 8.
                    const vector3<double> mid((b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2);
                    (k & 1 ? b.min.x : b.max.x) = mid.x;
                    (k & 2 ? b.min.y : b.max.y) = mid.y;
                    (k & 4 ? b.min.z : b.max.z) = mid.z;
                    stack.push_back({children[size_t(k)], b});
                }
            continue;
        }
        // Cleared for each leaf so that no points of the last one remain. Positions are decoded
        // with the box that readNode leaves in data, not with the one passed in.
        data = ScanNodeData();
        cloud.readNode(uint64_t(p.node), p.box, data);
        const bbox3<double>& b = data.box;
        // At least 1, as the box sides are divided by it.
        const double L = double(std::max<uint32_t>(data.levels, 1));
        const double dx = b.max.x - b.min.x, dy = b.max.y - b.min.y, dz = b.max.z - b.min.z;
        // The diagonal of one quantisation cell, which is the finest distance the stored positions
        // can resolve.
        const double step = std::sqrt(dx * dx + dy * dy + dz * dz) / L;
        for (const ScanPoint& point : data.points) {
            if (point.flags & 0x80)
                continue;
            if (filter && !keep[point.flags & 0x7F])
                continue;
            // The half step puts the point at the centre of its quantisation cell: a side from 0
            // to 10 with 100 levels and q = 3 gives 0.35.
            float pos[3] = {float(b.min.x + dx / L * (point.q[0] + 0.5)), float(b.min.y + dy / L * (point.q[1] + 0.5)),
                            float(b.min.z + dz / L * (point.q[2] + 0.5))};
            const double r2 = double(pos[0]) * pos[0] + double(pos[1]) * pos[1] + double(pos[2]) * pos[2];
            // A point this close to the origin can't be told from the origin itself, so its
            // position becomes the empty mark.
            if (r2 < step * step)
                pos[0] = pos[1] = pos[2] = 0;
            // Row and column come from the cloud and index memory directly below, so points
            // outside the grid are dropped.
            if (point.row >= H || point.column >= W)
                continue;
            float* cell = static_cast<float*>(grid.rowAddress(point.row)) + 3 * point.column;
            if (!validCell(cell))
                std::memcpy(cell, pos, sizeof pos);
            else
                ++duplicates;
            if (!inten.empty()) {
                inten.at(point.column, point.row, 0) = float(point.intensity);
                anyIntensity = anyIntensity || point.intensity != 0;
            }
            if (!colour.empty()) {
                std::memcpy(static_cast<uint8_t*>(colour.rowAddress(point.row)) + 3 * point.column, point.rgb, 3);
                anyColour = anyColour || point.rgb[0] || point.rgb[1] || point.rgb[2];
            }
        }
        ++done;
        if (progress && leaves)
            progress(100.0 * double(done) / double(leaves));
    }
    // A channel that is zero everywhere is dropped, so later steps treat it as absent.
    if (!anyIntensity)
        inten = typed_image<float>();
    if (!anyColour)
        colour = any_image(0, 0, 3, DT_UINT8);
    if (duplicates)
        std::cerr << duplicates << " duplicate points found" << std::endl;
    points = grid;
    intensity = inten;
    color = colour;
    meta = MetaData();
    downsampleByDensity();
    cropAndOrient();
    return true;
}

// Estimates the point spacing from the fill of 10 by 10 blocks and merges cells when the grid is
// at least 1.5 times finer than that.
void ScanImageSet::downsampleByDensity() {
    if (points.empty())
        return;
    const uint64_t W = points.width, H = points.height;
    const uint64_t cw = (W + 9) / 10, ch = (H + 9) / 10;
    std::vector<uint32_t> counts(cw * ch, 0);
    for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c)
            if (validCell(pointAt(points, c, r)))
                ++counts[(r / 10) * cw + c / 10];
    double sum = 0;
    uint64_t cells = 0;
    // Takes just inner blocks whose four direct neighbours also hold points, so the outline of the
    // data and cut-off blocks at the grid edge don't lower the mean.
    for (uint64_t y = 1; y + 1 < ch; ++y)
        for (uint64_t x = 1; x + 1 < cw; ++x) {
            const uint32_t n = counts[y * cw + x];
            if (n && counts[y * cw + x - 1] && counts[y * cw + x + 1] && counts[(y - 1) * cw + x] &&
                counts[(y + 1) * cw + x])
                sum += n, ++cells;
        }
    if (cells == 0)
        return;
    // The square root turns a fill per area into a spacing per axis. A full block of 100 gives 1;
    // a mean of 25 gives 2; a mean of 50 gives about 1.41 and leaves the grid as it is.
    const double s = 10.0 / std::sqrt(sum / double(cells));
    if (s < 1.5)
        return;
    const uint64_t k = uint64_t(std::ceil(s));
    if (k <= 1)
        return;
    // Rounded up so the last partial group keeps a cell: 1001 columns with k = 2 become 501.
    const uint64_t W2 = (W + k - 1) / k, H2 = (H + k - 1) / k;
    any_image grid = zeroImage(W2, H2, 3, DT_FLOAT32);
    any_image inten, colour;
    if (!intensity.empty()) {
        inten = zeroImage(W2, H2, intensity.channels, DT_FLOAT32);
        inten.setLayout(intensity.layout());
    }
    if (!color.empty()) {
        colour = zeroImage(W2, H2, color.channels, color.type);
        colour.setLayout(color.layout());
    }
    for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c) {
            // When several points fall into one coarse cell, the last in row order wins. Position,
            // intensity and colour are copied from the same source cell, so they stay together.
            const float* p = pointAt(points, c, r);
            if (!validCell(p))
                continue;
            std::memcpy(static_cast<float*>(grid.rowAddress(r / k)) + 3 * (c / k), p, 3 * sizeof(float));
            if (!inten.empty())
                static_cast<float*>(inten.rowAddress(r / k))[(c / k) * inten.channels] =
                    static_cast<const float*>(intensity.rowAddress(r))[c * intensity.channels];
            if (!colour.empty()) {
                const uint64_t pixel = color.channels * color.elem_size;
                std::memcpy(static_cast<uint8_t*>(colour.rowAddress(r / k)) + (c / k) * pixel,
                            static_cast<const uint8_t*>(color.rowAddress(r)) + c * pixel, pixel);
            }
        }
    points = grid;
    if (!inten.empty())
        intensity = typed_image<float>(inten);
    if (!colour.empty())
        color = colour;
}

// One pass finds the bounds of the valid cells and gathers votes on the orientation. A majority
// vote keeps single noisy cells from turning the image.
void ScanImageSet::cropAndOrient() {
    const uint64_t W = points.width, H = points.height;
    uint64_t rmin = UINT64_MAX, rmax = 0, cmin = UINT64_MAX, cmax = 0;
    int64_t turn = 0, hand = 0;
    for (uint64_t r = 0; r < H; ++r)
        for (uint64_t c = 0; c < W; ++c) {
            const float* p = pointAt(points, c, r);
            if (!validCell(p))
                continue;
            rmin = std::min(rmin, r), rmax = std::max(rmax, r);
            cmin = std::min(cmin, c), cmax = std::max(cmax, c);
            // Votes come from every eighth row and column, and need a neighbour to the right and
            // one below.
            if (r % 8 || c % 8 || c + 1 >= W || r + 1 >= H)
                continue;
            const float* R = pointAt(points, c + 1, r);
            const float* D = pointAt(points, c, r + 1);
            if (!validCell(R) || !validCell(D))
                continue;
            const double px = p[0], py = p[1], pz = p[2];
            // Positive when the step to the right turns clockwise seen from above z: p = (1, 0, 0)
            // and R = (1, -0.1, 0) give 0.1, a vote of +1.
            turn += py * (R[0] - px) - px * (R[1] - py) > 0 ? 1 : -1;
            const double a[3] = {R[0] - px, R[1] - py, R[2] - pz}, b[3] = {D[0] - px, D[1] - py, D[2] - pz};
            // The triple product of the position, the step right and the step down. Continuing the
            // example, a step down of (0, 0, -0.1) gives 0.01, so an upright grid votes +1 in both
            // counts.
            const double det = px * (a[1] * b[2] - a[2] * b[1]) - py * (a[0] * b[2] - a[2] * b[0]) +
                               pz * (a[0] * b[1] - a[1] * b[0]);
            hand += det > 0 ? 1 : -1;
        }
    // The start value survives only when no cell is valid, and then there is no region to crop to.
    if (rmin == UINT64_MAX)
        throw std::runtime_error("Out of bounds image region");
    // Both bounds are inclusive, hence the + 1.
    const uint64_t cropW = cmax - cmin + 1, cropH = rmax - rmin + 1;
    if (cropW != W || cropH != H) {
        points = subImage(points, cmin, rmin, cropW, cropH);
        if (!intensity.empty())
            intensity = typed_image<float>(subImage(intensity, cmin, rmin, cropW, cropH));
        if (!color.empty())
            color = subImage(color, cmin, rmin, cropW, cropH);
    }
    const bool mirror = turn < 0;
    // Mirroring alone already reverses the handedness. With both votes negative the mirror is
    // enough; with just one of them negative the rows must be reversed as well.
    const bool upsideDown = mirror != (hand < 0);
    if (mirror || upsideDown) {
        points = flippedImage(points, mirror, upsideDown);
        if (!intensity.empty())
            intensity = typed_image<float>(flippedImage(intensity, mirror, upsideDown));
        if (!color.empty())
            color = flippedImage(color, mirror, upsideDown);
    }
}

void ScanImageSet::fillHoles() {
    // The images are changed in place, up to 8 pixels from their data. Depth is left alone, so its
    // holes stay holes.
    if (!color.empty())
        fillHolesPullPush(color, 8);
    if (!intensity.empty())
        fillHolesPullPush(intensity, 8);
}

// These are the two values that save writes, so the three places must change together.
bool isScanCameraType(const MetaData& meta) {
    const std::string type = meta.value("Camera/CameraType");
    return type == "tls" || type == "depth_sensor";
}

// The Software tag is compared first, which spares parsing the metadata of files from other
// programs.
bool isScanImage(const ImageTagMap& tags) {
    const auto software = tags.find(ImageTag::Software);
    if (software == tags.end() || software->second.toString() != kSoftware)
        return false;
    MetaData meta;
    applyImageTags(meta, tags, true);
    return isScanCameraType(meta);
}

// ---- Scan image files

void ScanImageSet::save(const std::string& path) const {
    // Both checks come before any file is created, so a refused image leaves nothing on disk.
    if (depth.empty())
        throw empty_image("Empty image");
    if (depth.channels != 1)
        throw std::runtime_error("Not a depth image. Expected 1 channel, found: " + std::to_string(depth.channels));
    // Works on a copy, so saving does not alter the set's own metadata.
    MetaData common = meta;
    if (sensorKind == 0) {
        common.setValue("Camera/CameraType", "tls");
        common.setValue("Camera/ProjectionType", "equirectangular");
    } else {
        common.setValue("Camera/CameraType", "depth_sensor");
    }
    common.setValue("Camera/GPSINSOffsetYaw", "90");
    common.setValue("Camera/GPSINSOffsetPitch", "0");
    common.setValue("Camera/GPSINSOffsetRoll", "-90");
    // writePage builds a new packet for each page, so the one held in the metadata is dropped
    // first.
    common.remove("Exif/XMLPacket");
    // The image type is the sole difference between the pages' metadata, and it is what tells the
    // pages apart.
    auto pageMeta = [&](const char* kind) {
        MetaData page = common;
        page.setValue("Camera/ImageType", kind);
        return page;
    };

    // The pages go to a name beside the target first: a failure leaves an earlier file as it was.
    static std::atomic<uint64_t> counter{0};
    // The process id separates processes and the counter separates saves within one, so two saves
    // to the same path don't share a temporary file.
    const std::string temporary = path + ".saving-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        // The inner scope ends the life of the stream and its TIFF binding before the file is
        // renamed.
        utf8::fstream file(temporary, std::ios_base::in | std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
        if (!file.is_open())
            throw std::runtime_error("Can't create file: " + path);
        ensureTiffHandlers();
        TiffStream binding;
        binding.attachInOut(file);
        TIFF* tiff = binding.open("");
        if (!tiff)
            throw std::runtime_error("Can't create file: " + path);
        try {
            // Colour keeps its sample size and uses horizontal differencing. Intensity and depth
            // use the floating-point predictor and 24-bit samples, so their 32-bit values lose
            // some precision in the file.
            if (!color.empty())
                writePage(tiff, binding, color, int(8 * color.elem_size), 2, pageMeta("color"));
            if (!intensity.empty())
                writePage(tiff, binding, intensity, 24, 3, pageMeta("intensity"));
            writePage(tiff, binding, depth, 24, 3, pageMeta("depth"));
        } catch (...) {
            // The handle is closed on this path too, while the stream and binding it writes
            // through still exist.
            TIFFClose(tiff);
            throw;
        }
        // Closing can still write, but returns no status, so an error from it shows only through
        // the binding afterwards.
        TIFFClose(tiff);
        binding.rethrowError();
        // Forces buffered bytes out, so a full disk is noticed here and not after the target has
        // been replaced.
        file.flush();
        if (!file)
            throw std::runtime_error("Can't write file: " + path);
        file.close();
    }
    try {
        filesystem::rename(temporary, path);
    } catch (...) {
        // A target that can't be replaced must not leave the temporary file behind.
        filesystem::removeFile(temporary);
        throw;
    }
}

// Replaces just the kinds that are asked for and found; for the others the image and its info keep
// their earlier values. The kinds load one after another, so an exception leaves those already
// read in place.
void ScanImageSet::load(const std::string& path, int kinds, const ImageRegion& region) {
    if (kinds & scan_image_kind::Color) {
        const any_image page = readScanPage(path, scan_image_kind::Color, region);
        if (!page.empty()) {
            color = page;
            colorInfo = readScanPageInfo(path, scan_image_kind::Color);
        }
    }
    if (kinds & scan_image_kind::Intensity) {
        const any_image page = readScanPage(path, scan_image_kind::Intensity, region);
        if (!page.empty()) {
            // The member is a float image, so a page of another type is refused before anything is
            // assigned.
            if (page.type != DT_FLOAT32)
                throw std::bad_cast();
            intensity = typed_image<float>(page);
            intensityInfo = readScanPageInfo(path, scan_image_kind::Intensity);
        }
    }
    if (kinds & scan_image_kind::Depth) {
        const any_image page = readScanPage(path, scan_image_kind::Depth, region);
        if (!page.empty()) {
            if (page.type != DT_FLOAT32)
                throw std::bad_cast();
            depth = typed_image<float>(page);
            depthInfo = readScanPageInfo(path, scan_image_kind::Depth);
        }
    }
}

// ---- Resolution and station frame

bool ScanImageSet::angularResolution(size_t& rows) const {
    // Takes the median angle between cells above each other, as seen from the origin, and divides
    // 180 degrees by it.
    if (points.empty() || points.channels != 3)
        return false;
    const uint64_t W = points.width, H = points.height;
    // On tall grids the compared cells lie further apart, so the angle is not lost in rounding:
    // 5000 rows give a step of 5.
    const uint64_t s = H >= 1000 ? H / 1000 : 1;
    uint64_t N = 32;
    // Small grids are sampled more densely: 640 cells use every 20th pair, and fewer than 64 cells
    // use all pairs.
    if (W * H < 1024)
        N = W * H > 63 ? W * H / 32 : 1;
    std::vector<double> cosines;
    uint64_t pair = 0;
    auto unit = [](const float* p, double out[3]) {
        const double l = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
        // A vector too short to normalise becomes zero instead of causing a division by zero.
        for (int i = 0; i < 3; ++i)
            out[i] = l < 1e-20 ? 0 : p[i] / l;
    };
    for (uint64_t r = 0; r + s < H; ++r)
        for (uint64_t c = 0; c < W; ++c) {
            const float* p = pointAt(points, c, r);
            const float* q = pointAt(points, c, r + s);
            // Equal positions would add an angle of 0 and pull the median down.
            if (!validCell(p) || !validCell(q) || (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]))
                continue;
            // Counts usable pairs only, so the first one is always taken and one valid pair is
            // enough for a result.
            if (pair++ % N != 0)
                continue;
            double a[3], b[3];
            unit(p, a);
            unit(q, b);
            cosines.push_back(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
        }
    if (cosines.empty())
        return false;
    const size_t middle = cosines.size() / 2;
    // Puts the middle value in place without sorting the rest; for an even count this is the upper
    // of the two.
    std::nth_element(cosines.begin(), cosines.begin() + std::ptrdiff_t(middle), cosines.end());
    // Rounding can lift the product of two unit vectors just above 1, where acos would return NaN.
    const double angle = std::acos(std::clamp(cosines[middle], -1.0, 1.0));
    const double spanned = M_PI / (angle / double(s));
    // An angle of 0 makes the quotient infinite, which becomes 0 rows and a return of false.
    uint64_t n = std::isfinite(spanned) ? uint64_t(spanned) : 0;
    if (n > 40) {
        // Rounds to a multiple of 2m, with m a power of two that grows with n, so the change stays
        // within 2.5 percent. For n = 3141, m is 64 and the result is 3200.
        uint64_t m = 1;
        while (80 * m < n)
            m *= 2;
        n = (n + m) / (2 * m) * (2 * m);
    }
    rows = size_t(n);
    return n != 0;
}

matrix3x3<double> scanStationRotation() {
    // This is the cosine of 90 degrees as a double, so the matrix is a rotation by right angles.
    // Applied to a column vector, it sends x to -z, y to +x and z to -y, apart from that tiny
    // remainder.
    const double c = 6.123233995736766e-17;
    matrix3x3<double> r;
    const double values[9] = {c, 1, 0, 0, 0, -1, -1, c, 0};
    for (int i = 0; i < 9; ++i)
        r(size_t(i / 3), size_t(i % 3)) = values[i];
    return r;
}

matrix4x4<double> scanStationPose() {
    const matrix3x3<double> r = scanStationRotation();
    matrix4x4<double> pose = matrix4x4<double>::identity();
    // Copies the transpose, which is the inverse of a rotation. The translation stays zero, so the
    // station sits at the origin.
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j)
            pose(i, j) = r(j, i);
    return pose;
}

// The count must be above 0, as the centre is divided by it.
void fitPlaneSlopes(const float* points, size_t count, float centre[3], float slopes[2]) {
    float sum[3] = {0, 0, 0};
    for (size_t i = 0; i < count; ++i)
        for (int k = 0; k < 3; ++k)
            sum[k] += points[3 * i + k];
    for (int k = 0; k < 3; ++k)
        centre[k] = sum[k] / float(count);
    // Fits x and y separately, without their cross term, so the slopes match a least-squares plane
    // when the x and y offsets are uncorrelated, as on a symmetric window. Points at x = -1, 0, 1
    // with z = 4, 5, 6 give sxz = 2, sxx = 2 and a slope of 1.
    float sxz = 0, syz = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < count; ++i) {
        const float* p = points + 3 * i;
        if (p[2] == 0)
            continue;
        const float dx = p[0] - centre[0], dy = p[1] - centre[1], dz = p[2] - centre[2];
        sxz += dx * dz, syz += dy * dz, sxx += dx * dx, syy += dy * dy;
    }
    // Without any spread along an axis the slope can't be determined and is set to 0.
    slopes[0] = sxx > 0 ? sxz / sxx : 0;
    slopes[1] = syy > 0 ? syz / syy : 0;
}
