/*
 * Turns intermediate images into 8-bit pictures a person can look at and saves them under one
 * debug folder. Path and picture are separate steps: debugImagePath creates the folders and builds
 * a name, and the dump functions convert a float, half or label image until saveDebugImage can
 * write it. The per-pixel conversions run their rows in parallel through forEachRow, which brings
 * an error from a worker thread back to the caller. Label colours are the one state that outlives
 * a call: they sit in process-wide tables, guarded by a named critical section.
 */
#include "gpu/tvk/debug_dumps.h"

#include <Imath/half.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "core/parallel_exception_holder.h"
#include "image/image_io.h"

namespace tvk::debug {

namespace {

const char* const kRoot = "texture_renderer2";

// The second look at the disk decides, not the outcome of the creation: a folder that another
// process made in between counts as success, as long as createDirectory does not throw.
void ensureFolder(const std::string& path) {
    if (filesystem::isDirectory(path)) return;
    filesystem::createDirectory(path);
    if (!filesystem::isDirectory(path)) throwAssertionError("isDirectory " + path, __LINE__);
}

// The underscore belongs to the prefix, so camera 7 gives "7_" and no camera gives an empty
// string. Camera 0 is a real key and gives "0_".
std::string keyPrefix(std::optional<uint32_t> camera) {
    if (!camera) return "";
    char text[16];
    std::snprintf(text, sizeof(text), "%u", *camera);
    return std::string(text) + "_";
}

// Runs body(y) for every row on the threads and rethrows the first error.
template <class Body>
void forEachRow(uint64_t height, Body&& body) {
    // An exception that leaves an OpenMP region terminates the program, so the error is parked
    // here and rethrown once the threads have joined.
    ParallelExceptionHolder holder;
#pragma omp parallel for schedule(static)
    for (int64_t y = 0; y < int64_t(height); ++y) {
        // An OpenMP loop cannot be left with break, so after a failure the remaining rows are
        // passed over without work.
        if (holder.failed()) continue;
        try {
            body(uint64_t(y));
        } catch (...) {
            holder.capture(std::current_exception());
        }
    }
    holder.rethrowIfFailed();
}

// Marsaglia's xorshift with three words, as the label colours draw from it.
struct XorShift {
    // The three words must not all be zero, since shifts and xors of zeros would yield zero for
    // ever.
    uint32_t x = 2391232222u, y = 362436069u, z = 521288629u;
    uint32_t next() {
        uint32_t t = x ^ (x << 16);
        t ^= t >> 5;
        t ^= t << 1;
        x = y;
        y = z;
        // x and y already hold the former y and z here, so the new word mixes the scrambled old x
        // with both.
        z = t ^ x ^ y;
        return z;
    }
};

// Gives a label its colour on first sight and remembers it. The colour depends on how many labels
// came before, three draws for each, and not on the label's number.
template <class Label>
struct LabelColours {
    std::map<Label, std::array<uint8_t, 3>> table;
    XorShift generator;

    std::array<uint8_t, 3> colour(Label label) {
        // An empty table restarts the sequence from the fixed seeds, so the first label met gets
        // the first three draws.
        if (table.empty()) generator = XorShift();
        auto found = table.find(label);
        if (found == table.end()) {
            std::array<uint8_t, 3> c{};
            for (auto& channel : c) channel = uint8_t(70 + generator.next() % 187);
            found = table.emplace(label, c).first;
        }
        return found->second;
    }
};

// One table per label type, alive until the program ends: a label keeps its colour from one
// picture to the next, while label 5 as int32_t and as uint32_t may differ.
template <class Label>
LabelColours<Label>& coloursOf() {
    static LabelColours<Label> colours;
    return colours;
}

template <class Label>
any_image colorize(const any_image& labels, int64_t background, int64_t lower_bound) {
    any_image out(labels.width, labels.height, 3, DT_UINT8);
    forEachRow(labels.height, [&](uint64_t y) {
        const Label* row = static_cast<const Label*>(labels.rowAddress(y));
        uint8_t* target = static_cast<uint8_t*>(out.rowAddress(y));
        for (uint64_t x = 0; x < labels.width; ++x) {
            // Widening to 64 bits keeps both label types comparable with the signed bounds: an
            // unsigned 4294967295 stays that number and does not match a background of -1. Only
            // the first channel of a pixel is read.
            const int64_t label = int64_t(row[x * labels.channels]);
            std::array<uint8_t, 3> c{0, 0, 0};
            // The background is tested first because it may itself lie below the bound: with -1
            // and 0, label -1 stays black and -2 turns red.
            if (label == background) {
            } else if (label < lower_bound) {
                c = {255, 0, 0};
            } else {
#pragma omp critical(tvk_debug_label_colours)
                // A lookup may insert into the map and advance the generator, both shared by the
                // row threads, so finding and copying the colour happen under the lock.
                c = coloursOf<Label>().colour(row[x * labels.channels]);
            }
            std::memcpy(target + 3 * x, c.data(), 3);
        }
    });
    return out;
}

}  // namespace

// Folders are made from the outside in, since each lies in the one before. Folder "maps", camera 7
// and "a.png" give "texture_renderer2/maps/7_a.png".
std::string debugImagePath(const std::string& folder, std::optional<uint32_t> camera, const std::string& file_name) {
    ensureFolder(kRoot);
    const std::string dir = std::string(kRoot) + "/" + folder;
    ensureFolder(dir);
    return dir + "/" + keyPrefix(camera) + file_name;
}

std::string debugImagePath(const std::string& folder, const std::string& subfolder, std::optional<uint32_t> camera,
                           const std::string& file_name) {
    ensureFolder(kRoot);
    const std::string dir = std::string(kRoot) + "/" + folder;
    ensureFolder(dir);
    ensureFolder(dir + "/" + subfolder);
    return dir + "/" + subfolder + "/" + keyPrefix(camera) + file_name;
}

// The image is taken by value because its channel layout is set before saving. Emptiness is tested
// before the channel count, so an empty image returns false whatever its channels.
bool saveDebugImage(any_image image, const std::string& path) {
    if (image.empty()) return false;
    ChannelLayout layout;
    if (image.channels == 1)
        layout = ChannelLayout::fromFormat(ChannelLayout::Gray);
    else if (image.channels == 3)
        layout = ChannelLayout::fromFormat(ChannelLayout::RGB);
    else
        throw std::runtime_error("Unexpected channel count");
    image.setLayout(layout);
    saveImage(path, image);
    return true;
}

bool saveDebugFloatImage(const any_image& image, const std::string& path, bool mark_zeros) {
    if (image.empty()) return false;
    if (image.type != DT_FLOAT32 || image.channels != 1) throwAssertionError("one-channel float image", __LINE__);
    // Starting from the inverted infinities lets the first number replace both. NaN pixels fail
    // the comparisons inside min and max and so leave the range alone.
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (uint64_t y = 0; y < image.height; ++y) {
        const float* row = static_cast<const float*>(image.rowAddress(y));
        for (uint64_t x = 0; x < image.width; ++x) {
            lo = std::min(lo, row[x]);
            hi = std::max(hi, row[x]);
        }
    }
    // A constant image, or one of NaNs only, has no positive range; dividing by 1 instead of 0
    // makes a constant image come out black.
    const float range = hi > lo ? hi - lo : 1.0f;
    any_image picture(image.width, image.height, mark_zeros ? 3 : 1, DT_UINT8);
    forEachRow(image.height, [&](uint64_t y) {
        const float* row = static_cast<const float*>(image.rowAddress(y));
        uint8_t* target = static_cast<uint8_t*>(picture.rowAddress(y));
        for (uint64_t x = 0; x < image.width; ++x) {
            // With lo 2 and hi 6, a pixel of 3 gives 0.25 * 255 + 0.5 = 64.25 and is stored as 64.
            // The added half rounds to nearest, and the clamp keeps the sum at 255.5 or less.
            const float scaled = std::clamp((row[x] - lo) / range, 0.0f, 1.0f) * 255.0f + 0.5f;
            // Clamp passes NaN through, and converting NaN to an integer is undefined, so it is
            // caught before the cast.
            const uint8_t grey = std::isnan(scaled) ? 0 : uint8_t(scaled);
            if (!mark_zeros) {
                target[x] = grey;
            } else if (row[x] == 0.0f) {
                target[3 * x] = 255, target[3 * x + 1] = 0, target[3 * x + 2] = 0;
            } else {
                target[3 * x] = target[3 * x + 1] = target[3 * x + 2] = grey;
            }
        }
    });
    return saveDebugImage(picture, path);
}

bool dumpImage(const std::string& path, const any_image& image) {
    return saveDebugImage(image, path);
}

bool dumpFloatImage(const std::string& path, const any_image& image, bool mark_zeros) {
    return saveDebugFloatImage(replaceValue(image, std::numeric_limits<float>::max(), 0.0f), path, mark_zeros);
}

bool dumpHalfImage(const std::string& path, const any_image& image, bool mark_zeros) {
    const any_image floats = convertHalfToFloat(image);
    return mark_zeros ? dumpFloatImage(path, floats, true) : saveDebugFloatImage(floats, path, false);
}

// The bounds follow the signedness: no unsigned label lies below 1 except the background 0, so red
// can appear only in signed pictures.
bool dumpLabels(const std::string& path, const any_image& labels) {
    if (labels.type == DT_INT32) return saveDebugImage(colorizeLabels(labels, -1, 0), path);
    if (labels.type == DT_UINT32) return saveDebugImage(colorizeLabels(labels, 0, 1), path);
    throwAssertionError("label image type", __LINE__, int(labels.type));
}

// What stays coloured are the labels that reach the ratio. A label is an index into both vectors;
// one past the end of either throws from at(), and the error arrives through forEachRow before
// anything is saved.
bool dumpLabelsAboveRatio(const std::string& path, const any_image& labels, const std::vector<float>& values,
                          const std::vector<float>& references, float ratio) {
    any_image picture = colorizeLabels(labels, -1, 0);
    forEachRow(labels.height, [&](uint64_t y) {
        const int32_t* row = static_cast<const int32_t*>(labels.rowAddress(y));
        uint8_t* target = static_cast<uint8_t*>(picture.rowAddress(y));
        for (uint64_t x = 0; x < labels.width; ++x) {
            const int32_t l = row[x];
            if (l == -1) continue;
            if (l < -1) throwAssertionError("label >= -1", __LINE__, l);
            // The comparison is strict: with reference 2 and ratio 0.5, a value of 0.9 is blacked
            // out and 1.0 keeps its colour.
            if (values.at(size_t(l)) < ratio * references.at(size_t(l))) std::memset(target + 3 * x, 0, 3);
        }
    });
    return saveDebugImage(picture, path);
}

// Matching is exact float equality over all channels, so a NaN as old_value matches nothing and
// NaN pixels pass through unchanged.
any_image replaceValue(const any_image& image, float old_value, float new_value) {
    if (image.type != DT_FLOAT32) throwAssertionError("float image", __LINE__);
    any_image out(image.width, image.height, image.channels, DT_FLOAT32);
    forEachRow(image.height, [&](uint64_t y) {
        const float* row = static_cast<const float*>(image.rowAddress(y));
        float* target = static_cast<float*>(out.rowAddress(y));
        for (uint64_t i = 0; i < image.width * image.channels; ++i)
            target[i] = row[i] == old_value ? new_value : row[i];
    });
    return out;
}

any_image convertHalfToFloat(const any_image& image) {
    if (image.channels != 1) throwAssertionError("one-channel half image", __LINE__, image.channels);
    if (image.type != DT_FLOAT16) throwAssertionError("half image", __LINE__);
    any_image out(image.width, image.height, 1, DT_FLOAT32);
    forEachRow(image.height, [&](uint64_t y) {
        const uint16_t* row = static_cast<const uint16_t*>(image.rowAddress(y));
        float* target = static_cast<float*>(out.rowAddress(y));
        for (uint64_t x = 0; x < image.width; ++x) {
            Imath::half h;
            // The pixel is a raw bit pattern, not a number to convert: 0x3C00 must become 1.0, not
            // 15360.
            h.setBits(row[x]);
            target[x] = float(h);
        }
    });
    return out;
}

any_image colorizeLabels(const any_image& labels, int64_t background, int64_t lower_bound) {
    if (labels.type == DT_INT32) return colorize<int32_t>(labels, background, lower_bound);
    if (labels.type == DT_UINT32) return colorize<uint32_t>(labels, background, lower_bound);
    throwAssertionError("label image type", __LINE__, int(labels.type));
}

// The labels are read as one int32_t per pixel. When a label occurs twice in the pairs, the later
// value wins.
any_image labelsToValues(const any_image& labels, const std::vector<std::pair<int32_t, float>>& pairs,
                         size_t table_size) {
    std::vector<float> table(table_size, 0.0f);
    for (const auto& [label, value] : pairs) {
        if (label < 0 || size_t(label) >= table_size) throwAssertionError("label in table", __LINE__, label);
        table[size_t(label)] = value;
    }
    any_image out(labels.width, labels.height, 1, DT_FLOAT32);
    // Pixels labelled -1 are skipped below, so their zeros have to be in place beforehand.
    std::memset(out.data, 0, out.width * out.height * sizeof(float));
    forEachRow(labels.height, [&](uint64_t y) {
        const int32_t* row = static_cast<const int32_t*>(labels.rowAddress(y));
        float* target = static_cast<float*>(out.rowAddress(y));
        for (uint64_t x = 0; x < labels.width; ++x) {
            const int32_t l = row[x];
            if (l == -1) continue;
            // The negative test has to come first, because the cast to size_t would turn a
            // negative label into a huge index.
            if (l < -1 || size_t(l) >= table_size) throwAssertionError("label in table", __LINE__, l);
            target[x] = table[size_t(l)];
        }
    });
    return out;
}

}  // namespace tvk::debug
