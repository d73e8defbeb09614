/*
 * Builds the texts that name a document, its chunks and their products from labels, counts,
 * transforms and build metadata. Most captions take the same path: a null object gives an empty
 * string, the counts and quality names are gathered as translated parts, and withSummary joins
 * those that aren't empty in parentheses behind the label. Chunks and components then get the
 * transform mark after the parentheses. Raster captions are put together on their own, because
 * reading a raster's size or resolution can throw and the label must still come out.
 */
#include "document/workspace_captions.h"

#include "core/number_text.h"
#include "core/text_utils.h"
#include "core/exceptions.h"
#include "crs/display_text.h"
#include "crs/display_units.h"
#include "crs/unit.h"
#include "document/asset.h"
#include "document/asset_base.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/elevation.h"
#include "document/mesh_model.h"
#include "document/orthomosaic.h"
#include "document/tiled_model.h"
#include "document/point_cloud.h"
#include "document/sensor.h"
#include "document/shape.h"
#include "document/tie_points.h"
#include "document/transform.h"
#include "document/workspace.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// Master cameras that are neither keyframes nor part of a laser scan: the images a user counts.
constexpr int kImageCameras = camera_filter::Master | camera_filter::Regular | camera_filter::NoLaserScan;
// The same number that assetBaseCaption names "Point Cloud"; laser scans are counted as assets of
// this type with an extra filter.
constexpr int kPointCloudType = 22;

std::string strings(const std::string& source) { return translateText("Strings", source); }

// The count is capped before the cast to int, so 3,000,000,000 is passed as 2,147,483,647 and
// can't turn negative.
std::string countText(const std::string& source, std::uint64_t count) {
    return translateText("Strings", source, std::string(), static_cast<int>(std::min<std::uint64_t>(count, INT_MAX)));
}

// A count of zero adds nothing, so a chunk without markers doesn't mention them. Callers that want
// the zero shown push countText themselves.
void addCount(std::vector<std::string>& parts, const std::string& source, std::uint64_t count) {
    if (count != 0) parts.push_back(countText(source, count));
}

// Null for a chunk without frames; callers have to test the result before they use it.
std::shared_ptr<Frame> activeFrame(const std::shared_ptr<Chunk>& chunk) {
    if (chunk->frameCount() == 0) return nullptr;
    return chunk->frameByKey(chunk->activeFrameKey());
}

// Without a component this counts the points of the whole frame, with one just the records stored
// for that component. A missing frame, missing tie points or a component without points all count
// as 0.
std::uint64_t tiePointCount(const std::shared_ptr<Frame>& frame, const std::shared_ptr<Component>& component) {
    if (!frame) return 0;
    const std::shared_ptr<TiePoints> tiePoints = frame->tiePoints();
    if (!tiePoints) return 0;
    if (!component) return tiePoints->pointCount();
    const TiePoints::PointsPtr points = tiePoints->componentPoints(component->key());
    return points ? points->recordCount() : 0;
}

// Fills "%1".."%9" in one pass, so that a label holding "%2" stays as it is.
std::string fill(const std::string& format, const std::vector<std::string>& values) {
    std::string text;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // At the last character there is nothing to look ahead to, so '\0' stands in and a
        // trailing '%' is copied as it is.
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        // A character below '1' wraps round to a huge index, which the tests in the next line
        // reject. A placeholder without a value, such as "%3" with two values, stays in the text.
        const std::size_t index = static_cast<std::size_t>(next - '1');
        if (format[i] == '%' && next >= '1' && next <= '9' && index < values.size()) {
            text += values[index];
            // Steps over the digit, which has been used up along with the '%'.
            ++i;
        } else {
            text += format[i];
        }
    }
    return text;
}

}  // namespace

// Empty parts are skipped, so callers may pass a qualityName result without testing it: "Model"
// with "" and "High quality" gives "Model (High quality)". An empty caption leaves a leading
// space, which shapeCountsText cuts off.
std::string withSummary(const std::string& caption, const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text.empty() ? caption : caption + " (" + text + ")";
}

std::string groupedCountText(const std::string& source, std::uint64_t count) {
    // The number passed here serves to pick the plural form and fits an int for every count:
    // 12,345 passes 345. The full count goes in through "%L1" afterwards.
    const std::string form = translateText("Strings", source, std::string(), static_cast<int>(count % 1000));
    return replaceAllCopy(form, "%L1", formatGrouped(count));
}

std::string assetBaseCaption(const std::shared_ptr<AssetBase>& assetBase) {
    if (!assetBase) return {};
    const std::string label = assetBase->label();
    if (!label.empty()) return label;
    // A kind that isn't listed has no type name, so without a label its caption is empty.
    switch (assetBase->kind()) {
    case 19: return strings("Shapes");
    case 21: return strings("Tie Points");
    case 22: return strings("Point Cloud");
    case 23: return strings("Model");
    case 25: return strings("Tiled Model");
    case 26: return strings("DEM");
    case 27: return strings("Orthomosaic");
    case 29: return strings("Masks");
    case 30: return strings("Depth Maps");
    case 36: return strings("Trajectory");
    default: return {};
    }
}

std::string assetCaption(const std::shared_ptr<Asset>& asset) {
    return asset ? assetBaseCaption(asset->assetBase()) : std::string();
}

// The captions of models and point clouds feed this from atoi, which gives 0 for text that doesn't
// start with a number. That falls to the default, and withSummary then drops the empty result.
std::string qualityName(int downscale) {
    const char* name = nullptr;
    switch (downscale) {
    case 1: name = "Ultra high quality"; break;
    case 2: name = "High quality"; break;
    case 4: name = "Medium quality"; break;
    case 8: name = "Low quality"; break;
    case 16: name = "Lowest quality"; break;
    default: return {};
    }
    return translateText("WorkspacePane", name);
}

// The tests run from the strictest to the loosest, and the first match wins. With all three parts
// set and locked the mark is [R]; with all three set but just the scale locked it is [S]; with a
// rotation alone it is [T].
std::string transformMark(const Transform& t) {
    if (t.hasTranslation && t.hasRotation && t.hasScale && t.translationLocked && t.rotationLocked && t.scaleLocked)
        return " [R]";
    if (t.hasScale && t.scaleLocked) return " [S]";
    if (t.hasTranslation || t.hasRotation || t.hasScale) return " [T]";
    return {};
}

std::string workspaceCaption(const std::shared_ptr<Workspace>& document) {
    if (!document) return {};
    const std::string caption = strings("Workspace");
    // Asking for the chunks would load them, so a document that isn't loaded shows its plain name
    // instead of being read for the sake of a caption.
    if (!document->isLoaded()) return caption;
    const auto chunks = document->chunks();
    std::uint64_t images = 0, scans = 0;
    for (const auto& chunk : chunks) {
        images += chunk->cameraCount(kImageCameras);
        // Counts scans at chunk level, over the asset bases, whereas chunkCaption counts those of
        // the active frame. The two can differ for a chunk with several frames.
        scans += chunk->assetBaseCount(kPointCloudType, asset_filter::LaserScan);
    }
    // Pushed without addCount, so an empty document still states its zero chunks.
    std::vector<std::string> parts{countText("%Ln chunks", chunks.size())};
    addCount(parts, "%Ln images", images);
    addCount(parts, "%Ln laser scans", scans);
    return withSummary(caption, parts);
}

std::string chunkCaption(const std::shared_ptr<Chunk>& chunk) {
    if (!chunk) return {};
    std::vector<std::string> parts;
    addCount(parts, "%Ln images", chunk->cameraCount(kImageCameras));
    const std::shared_ptr<Frame> frame = activeFrame(chunk);
    addCount(parts, "%Ln laser scans", frame ? frame->assets(kPointCloudType, asset_filter::LaserScan).size() : 0);
    addCount(parts, "%Ln markers", chunk->markerCount(marker_filter::Regular));
    // The tie points describe one frame, so they are shown when the chunk has exactly one.
    // Otherwise the number of frames takes their place, even when it is 0.
    if (chunk->frameCount() == 1)
        addCount(parts, "%Ln tie points", tiePointCount(frame, nullptr));
    else
        parts.push_back(countText("%Ln frames", chunk->frameCount()));
    return withSummary(chunk->label(), parts) + transformMark(chunk->transform());
}

std::string componentCaption(const std::shared_ptr<Component>& component) {
    if (!component) return {};
    std::vector<std::string> parts;
    // A component that no longer has a chunk shows its label and mark without counts.
    if (const std::shared_ptr<Chunk> chunk = component->chunk()) {
        std::uint64_t cameras = 0;
        // Compares the pointers, so a camera counts if it refers to this very component object and
        // not merely to one with an equal label.
        for (const auto& camera : chunk->cameras(kImageCameras))
            if (camera->component() == component) ++cameras;
        addCount(parts, "%Ln cameras", cameras);
        addCount(parts, "%Ln point clouds", chunk->assetBaseKeysOfComponent(kPointCloudType, component).size());
        addCount(parts, "%Ln tie points", tiePointCount(activeFrame(chunk), component));
    }
    return withSummary(component->label(), parts) + transformMark(component->transform());
}

std::string modelCaption(const std::shared_ptr<MeshModel>& model) {
    if (!model) return {};
    const std::shared_ptr<AssetBase> base = model->assetBase();
    const std::string label = base ? base->label() : std::string();
    std::vector<std::string> parts;
    if (const std::uint64_t faces = model->faceCount()) parts.push_back(groupedCountText("%L1 faces", faces));
    parts.push_back(qualityName(std::atoi(model->buildMeta().value("BuildDepthMaps/downscale").c_str())));
    // Falls back to "3D Model", not to the "Model" that assetBaseCaption gives for an unlabelled
    // asset.
    return withSummary(label.empty() ? strings("3D Model") : label, parts);
}

std::string pointCloudCaption(const std::shared_ptr<PointCloud>& pointCloud) {
    if (!pointCloud) return {};
    std::vector<std::string> parts;
    if (const std::uint64_t points = pointCloud->pointCount()) parts.push_back(groupedCountText("%L1 points", points));
    parts.push_back(qualityName(std::atoi(pointCloud->buildMeta().value("BuildDepthMaps/downscale").c_str())));
    return withSummary(assetCaption(pointCloud), parts);
}

std::string resolutionText(double metresPerPixel) {
    Unit unit = chooseLengthUnit(metresPerPixel);
    char number[64];
    // The factor is the length of the unit in metres: 0.025 with a factor of 0.01 prints as "2.5".
    // A factor of 0 would divide by zero, so the value is then printed unscaled.
    std::snprintf(number, sizeof number, "%.3g", unit.factor != 0 ? metresPerPixel / unit.factor : metresPerPixel);
    const std::string symbol = resolutionSymbol(unit);
    return symbol.empty() ? std::string(number) : std::string(number) + " " + symbol;
}

std::string tiledModelCaption(const std::shared_ptr<TiledModel>& tiledModel) {
    if (!tiledModel) return {};
    const MetaData meta = tiledModel->upgradedMeta();
    const int levels = std::atoi(meta.value("BuildTiledModel/nlevels").c_str());
    double resolution = std::strtod(meta.value("BuildTiledModel/resolution").c_str(), nullptr);
    // The stored resolution is in chunk units: 0.5 with a chunk scale of 0.1 becomes 0.05 metres
    // per pixel. Without a chunk it is used as stored.
    if (const std::shared_ptr<Chunk> chunk = tiledModel->chunk()) resolution *= chunk->transform().scale();
    std::vector<std::string> parts;
    // A negative level count is taken as 0 before the unsigned cast, which would otherwise make it
    // enormous, and is then left out.
    addCount(parts, "%Ln levels", levels > 0 ? static_cast<std::uint64_t>(levels) : 0);
    if (resolution != 0) parts.push_back(resolutionText(resolution));
    return withSummary(assetCaption(tiledModel), parts);
}

namespace {

// "caption (W x H, resolution)"; a failure to describe the raster leaves the caption alone.
template <class Raster>
std::string rasterCaption(const std::shared_ptr<Raster>& raster, const std::function<double()>& resolution) {
    // Read before the try block so that the handler still has it to return.
    const std::string caption = assetCaption(raster);
    try {
        // The resolution comes in as a function and is called here, inside the try block, so an
        // exception from it is caught just like one from the width or height.
        return caption + " (" + std::to_string(raster->width(0)) + "x" + std::to_string(raster->height(0)) + ", " +
               resolutionText(resolution()) + ")";
    } catch (const std::exception& e) {
        printException(e);
        return caption;
    }
}

}  // namespace

std::string elevationCaption(const std::shared_ptr<Elevation>& elevation) {
    if (!elevation) return {};
    return rasterCaption(elevation, [&] {
        const vector2<double> r = elevation->resolutionAt(0);
        // The two axes may differ, so their mean is shown: 0.04 and 0.06 give 0.05.
        return (r.x + r.y) / 2;
    });
}

std::string orthomosaicCaption(const std::shared_ptr<Orthomosaic>& orthomosaic) {
    if (!orthomosaic) return {};
    return rasterCaption(orthomosaic, [&] { return orthomosaic->resolution(0); });
}

std::string shapeCountsText(const std::array<std::uint64_t, 8>& counts) {
    std::vector<std::string> parts;
    for (int type = 0; type < 8; ++type)
        if (counts[type] != 0) parts.push_back(formatGrouped(counts[type]) + " " + geometryTypeName(type));
    const std::string text = withSummary(std::string(), parts);
    // With an empty caption withSummary returns " (3 Point)"; the first character is the space
    // that would have followed the caption.
    return text.empty() ? text : text.substr(1);
}

std::string shapeGroupCaption(const std::string& label, const std::array<std::uint64_t, 8>& counts) {
    const std::string counted = shapeCountsText(counts);
    return counted.empty() ? label : label + " " + counted;
}

std::string shapeCaption(const std::shared_ptr<Shape>& shape) {
    if (!shape) return {};
    std::string label = shape->label();
    if (label.empty()) label = strings("Unnamed");
    const Geometry geometry = shape->geometry();
    const std::string type = geometryTypeName(geometry.type());
    // Geometry type 1 is captioned with its label and type alone, while the other types add their
    // vertex count.
    if (geometry.type() == 1) return fill(strings("%1 (%2)"), {label, type});
    const std::string vertices = fill(strings("%1 vertices"), {std::to_string(geometry.countVertices())});
    return fill(strings("%1 (%2, %3)"), {label, type, vertices});
}

std::string calibrationParamsCaption(std::uint32_t mask) {
    // Needs an exact match: a mask with one bit more or less is spelled out by name.
    if (mask == static_cast<std::uint32_t>(Sensor::kFixedCalibrationMask)) return strings("All");
    static const char* const names[] = {"f",  "cx", "cy", "b1", "b2", "b3", "k1", "k2", "k3",
                                        "k4", "p1", "p2", "p3", "p4", "s1", "s2", "s3", "s4"};
    std::string text;
    for (int bit = 0; bit < 20; ++bit) {
        // Bits beyond the name table are passed over, so a mask holding no other bits reads
        // "None". Bits 0 and 6 together give "f, k1".
        if (!(mask & (1u << bit)) || bit >= static_cast<int>(std::size(names))) continue;
        if (!text.empty()) text += ", ";
        text += names[bit];
    }
    return text.empty() ? strings("None") : text;
}
