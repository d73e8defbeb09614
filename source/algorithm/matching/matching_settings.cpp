/*
 * Completes the matching settings from a frame, moves part of them through a binary stream or
 * file, and stamps tie points with their descriptor format. The stream holds only the colour
 * format, band names, image area limit and laser scan resolution, in a fixed order without tags or
 * a version. Writer and reader must therefore change together. Loading and saving are all or
 * nothing: a failed load leaves the object as it was, and a failed save does not touch the target
 * file. The stamp set on new tie points is what a later run compares before it adds keypoints.
 */
#include "algorithm/matching/matching_settings.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/exceptions.h"
#include "core/timer.h"
#include "document/asset_container.h"
#include "document/camera.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/sensor.h"
#include "document/tie_points.h"

namespace {

// Metadata keys of the stamp. If they change, stamps already stored are no longer found and the
// defaults of the getters apply.
const char* const kTypeKey = "MatchPhotos/descriptor_type";
const char* const kVersionKey = "MatchPhotos/descriptor_version";

std::string stampType(bool binary) { return binary ? "binary" : "vector"; }
// Raising a version makes every keypoint list stamped with the old one incompatible.
std::string stampVersion(bool binary) { return binary ? "1.1.0" : "1.0.0"; }

// Bytes left between the stream's position and its end; -1 when the stream cannot tell.
std::int64_t remainingBytes(std::istream& in) {
    const auto here = in.tellg();
    if (here < 0) return -1;
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    // Returns to the old position; otherwise the caller's next read would start at the end.
    in.seekg(here);
    if (end < 0 || !in) return -1;
    return std::int64_t(end - here);
}

// Copies raw bytes, so the format has the byte order and type sizes of the machine, and T must be
// trivially copyable. Returns false when the stream ends too early.
template <class T>
bool readValue(std::istream& in, T& value) {
    in.read(reinterpret_cast<char*>(&value), sizeof(T));
    return bool(in);
}

template <class T>
void writeValue(std::ostream& out, const T& value) {
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

}  // namespace

// Reads up to four numbers separated by dots; a part that is no number or too large becomes 0.
// "2.x" gives 2 and 0, and the parts not reached keep their defaults.
DescriptorVersion parseDescriptorVersion(const std::string& text) {
    DescriptorVersion v;
    if (text.empty()) return v;
    std::size_t start = 0;
    for (int i = 0; i < 4 && start <= text.size(); ++i) {
        const std::size_t dot = text.find('.', start);
        const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        try {
            v.parts[std::size_t(i)] = std::stoi(part);
        } catch (const std::exception&) {
            v.parts[std::size_t(i)] = 0;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return v;
}

// Writes at most three parts and stops at the first negative one: 1, 1, 0 gives "1.1.0", while 2,
// -1 gives "2". A fourth part is not written.
std::string formatDescriptorVersion(const DescriptorVersion& version) {
    std::string text = std::to_string(version.parts[0]);
    for (std::size_t i = 1; i < 3; ++i) {
        if (version.parts[i] < 0) break;
        text += "." + std::to_string(version.parts[i]);
    }
    return text;
}

std::string descriptorType(const TiePoints& tiePoints) { return tiePoints.meta().value(kTypeKey, "binary"); }

DescriptorVersion descriptorVersion(const TiePoints& tiePoints) {
    return parseDescriptorVersion(tiePoints.meta().value(kVersionKey, "1.0.0"));
}

void setDescriptorType(TiePoints& tiePoints, const std::string& type) { tiePoints.setMetaValue(kTypeKey, type); }

void setDescriptorVersion(TiePoints& tiePoints, const DescriptorVersion& version) {
    tiePoints.setMetaValue(kVersionKey, formatDescriptorVersion(version));
}

MatchingSettings::MatchingSettings() = default;

// Masking works either on keypoints or on tie points. With tie point masking the preselection
// reduction is switched off whatever was asked: (true, true, true) sets both fields to false,
// (true, false, true) sets both to true.
void MatchingSettings::setMaskOptions(bool filterMask, bool maskTiepoints, bool preselectionReduce) {
    maskKeypoints = filterMask && !maskTiepoints;
    genericPreselectionReduce = (filterMask && maskTiepoints) ? false : preselectionReduce;
}

void MatchingSettings::setMatchLaserScans(bool match) {
    matchLaserScans = match;
    // The kind is part of every keypoint key, so laser scan runs and photo runs do not find each
    // other's keypoints.
    kind = match ? 2 : 1;
}

void MatchingSettings::prepare(const Frame& frame) {
    std::vector<std::shared_ptr<Camera>> cameras;
    for (const auto& camera : frame.cameras())
        if (camera && camera->photo()) cameras.push_back(camera);

    const auto tiePoints = frame.tiePoints();
    const auto tracks = tiePoints ? tiePoints->tracks() : nullptr;
    // Existing tracks dictate the colour format and band names. Only without tracks is the format
    // taken from a camera.
    if (tracks && tracks->trackCount() > 0) {
        colorLayout = tracks->colors.layout();
        colorDataType = int32_t(tracks->colors.type);
        bandNames = tiePoints->bands();
    } else {
        // Stays in effect when no camera with a photo is enabled.
        colorLayout = ChannelLayout::fromFormat(ChannelLayout::RGB);
        colorDataType = DT_UINT8;
        for (const auto& camera : cameras) {
            if (!camera->cameraBase()->enabled()) continue;
            const auto sensor = camera->cameraBase()->sensor();
            if (!sensor) throw null_sensor();
            ChannelLayout layout;
            DataType type = DT_UINT8;
            camera->imageFormat(layout, type);
            if (camera->planes().size() <= 1) {
                colorLayout = layout;
                colorDataType = int32_t(type);
                const auto bands = sensor->bands();
                if (!bands.empty()) bandNames = bands;
            } else {
                // A camera with several planes gets a single grey channel but keeps its own data
                // type.
                colorLayout = ChannelLayout::fromFormat(ChannelLayout::Gray);
                colorDataType = int32_t(type);
            }
            // There must be one name per channel. Four sensor bands with a three-channel layout,
            // for instance, are replaced by the layout's own names.
            if (bandNames.size() != colorLayout.count) bandNames = bandNamesOfLayout(colorLayout);
            // Only the first enabled camera decides; later ones are not compared with it.
            break;
        }
    }

    double area = 0;
    for (const auto& camera : cameras)
        area = std::max(area, double(camera->width()) * double(camera->height()));
    // The limit comes from the largest photo. For 6000 x 4000, a downscale of 2 gives 24 million /
    // 4 = 6 million pixels, and 0 gives 96 million, twice the size along each side.
    maxImageArea = downscale != 0 ? area / (double(downscale) * double(downscale)) : area * 4;

    if (matchLaserScans && laserScansResolution <= 0) {
        // The document does not report the point spacing of laser scans yet: no scan narrows the bound.
        std::cout << "Warning: no laser scan with a known point spacing" << std::endl;
        laserScansResolution = std::numeric_limits<double>::max();
    }
}

// Field order and widths must match those in read. Each string is stored as a 64-bit length
// followed by its bytes.
void MatchingSettings::write(std::ostream& out) const {
    writeValue(out, int32_t(colorLayout.count));
    for (int i = 0; i < kChannelRoleCount; ++i) writeValue(out, int32_t(colorLayout.roles[i]));
    for (int i = 0; i < kChannelRoleCount; ++i) writeValue(out, int32_t(colorLayout.overrides[i]));
    writeValue(out, uint64_t(bandNames.size()));
    for (const auto& name : bandNames) {
        writeValue(out, uint64_t(name.size()));
        out.write(name.data(), std::streamsize(name.size()));
    }
    writeValue(out, colorDataType);
    writeValue(out, maxImageArea);
    writeValue(out, laserScansResolution);
}

// Everything is read into locals and assigned only at the end, so a short or damaged stream leaves
// the settings unchanged.
bool MatchingSettings::read(std::istream& in) {
    int32_t values[1 + 2 * kChannelRoleCount];
    for (auto& v : values)
        if (!readValue(in, v)) return false;
    uint64_t n = 0;
    if (!readValue(in, n)) return false;
    // Every name takes at least its 8-byte length, and the three values after the names 20 bytes.
    const std::int64_t left = remainingBytes(in);
    // Stops a damaged count before memory is reserved for it. With 36 bytes left, n = 2 needs 2 *
    // 8 + 20 = 36 and passes, while n = 3 fails. The division comes first so that n * 8 cannot
    // overflow. A stream that cannot report its size skips this check.
    if (left >= 0 && (n > uint64_t(left) / 8 || n * 8 + 20 > uint64_t(left))) {
        in.setstate(std::ios::failbit);
        return false;
    }
    std::vector<std::string> names;
    names.reserve(std::size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t length = 0;
        if (!readValue(in, length)) return false;
        const std::int64_t rest = remainingBytes(in);
        // Same idea for a single name: the length is compared with the bytes left before the
        // string is allocated.
        if (rest >= 0 && length > uint64_t(rest)) {
            in.setstate(std::ios::failbit);
            return false;
        }
        std::string name(std::size_t(length), '\0');
        in.read(name.data(), std::streamsize(length));
        if (!in) return false;
        names.push_back(std::move(name));
    }
    int32_t type = 0;
    double area = 0, resolution = 0;
    if (!readValue(in, type) || !readValue(in, area) || !readValue(in, resolution)) return false;

    colorLayout.count = uint64_t(int64_t(values[0]));
    for (int i = 0; i < kChannelRoleCount; ++i) {
        colorLayout.roles[i] = values[1 + i];
        colorLayout.overrides[i] = values[1 + kChannelRoleCount + i];
    }
    bandNames = std::move(names);
    colorDataType = type;
    maxImageArea = area;
    laserScansResolution = resolution;
    return !in.fail() && !in.bad();
}

bool MatchingSettings::readIfGood(std::istream& in) {
    if (in.fail()) return false;
    return read(in);
}

void MatchingSettings::save(const std::string& path) const {
    Timer timer;
    timer.start();
    // The data goes to a neighbouring file that is renamed at the end, so a failed write leaves
    // the earlier file in place.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw file_io_error("Can't create file: " + path, errno, std::system_category());
        write(out);
        // Closing flushes the buffer, so an error such as a full disk may show only now. The check
        // has to follow it.
        out.close();
        if (out.fail() || out.bad()) {
            std::remove(temporary.c_str());
            throw file_io_error("Can't save matching data: " + path);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw file_io_error("Can't save matching data: " + path);
    }
    std::cout << "saved matching data in " << timer.elapsed() << " sec" << std::endl;
}

void MatchingSettings::load(const std::string& path) {
    Timer timer;
    timer.start();
    std::ifstream in(path, std::ios::binary);
    // The file holds only some of the fields. Starting from a copy of this object keeps the
    // others, such as the descriptor choice.
    MatchingSettings copy = *this;
    if (!in || !copy.read(in)) throw file_io_error("Can't load matching data: " + path);
    *this = std::move(copy);
    std::cout << "loaded matching data in " << timer.elapsed() << " sec" << std::endl;
}

std::shared_ptr<TiePoints> MatchingSettings::createTiePoints() const {
    auto tiePoints = std::make_shared<TiePoints>();
    MetaData meta = tiePoints->meta();
    meta.merge(taskMeta);
    // Set after the merge, so that task metadata with the same keys cannot replace the stamp.
    meta.setValue(kTypeKey, stampType(binaryFeatures));
    meta.setValue(kVersionKey, stampVersion(binaryFeatures));
    tiePoints->setMeta(meta);
    tiePoints->setBands(bandNames);
    tiePoints->setDataType(DataType(colorDataType));
    return tiePoints;
}

// A list without keypoints fits any run. An unstamped list reads as "binary" 1.0.0, which matches
// neither the current binary stamp 1.1.0 nor the type "vector", so it counts as incompatible in
// both cases.
bool MatchingSettings::incompatibleKeypoints(const std::shared_ptr<TiePoints>& existing) const {
    if (!existing || existing->keypointBlocksEmpty()) return false;
    if (descriptorType(*existing) != stampType(binaryFeatures)) return true;
    return descriptorVersion(*existing) != parseDescriptorVersion(stampVersion(binaryFeatures));
}
