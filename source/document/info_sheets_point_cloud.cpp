// The information sheet of a point cloud: point count, coordinate system and precision, the attributes
// the points carry with the range of each, the points per class and the parameters the cloud was built with.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/number_text.h"
#include "crs/display_text.h"
#include "crs/point_classes.h"
#include "document/info_sheets.h"
#include "document/information.h"
#include "document/point_cloud.h"
#include "document/point_cloud_statistics.h"
#include "document/point_cloud_store.h"
#include "image/metadata/meta_data.h"

namespace {

std::string info(const char* text) { return translateText("Information", text); }

// The smallest and largest value seen; a range that saw nothing keeps its start values, minimum above
// maximum, and shows as an empty text.
template <class T>
struct Range {
    T low = std::numeric_limits<T>::max();
    T high = std::numeric_limits<T>::lowest();

    void add(T value) {
        low = std::min(low, value);
        high = std::max(high, value);
    }
    template <class Format>
    std::string text(Format format) const {
        if (low > high) return std::string();
        return format(low) + " - " + format(high);
    }
};

struct AttributeRanges {
    Range<int> confidence;
    Range<int> returnIndex;
    Range<int> returnCount;
    Range<float> scanAngle;
};

// Over every point, with the cloud's pending edits applied, so the sheet describes what the user sees.
AttributeRanges attributeRanges(const std::shared_ptr<PointCloud>& cloud, const PointCloudStatistics& stats) {
    AttributeRanges ranges;
    if (!stats.hasPointConfidence && !stats.hasPointReturnIndex && !stats.hasPointReturnCount && !stats.hasPointScanAngle)
        return ranges;
    if (!cloud->firstTile()) return ranges;
    const auto editor = PointCloudEditor::open(cloud, true);
    PointCloudIndex::NodeData node;
    for (const std::uint32_t leaf : editor->leavesByOffset()) {
        editor->readNode(leaf, node, true);
        for (std::size_t i = 0; i < node.points.size(); ++i) {
            const PointCloudPoint& point = node.points[i];
            // Points an edit removed carry the deleted mark and count for nothing.
            if (point.classByte & 0x80) continue;
            ranges.confidence.add(point.confidence);
            if (i < node.returnNumber.size() && node.returnNumber.size() == node.points.size())
                ranges.returnIndex.add(node.returnNumber[i]);
            if (i < node.returnCount.size() && node.returnCount.size() == node.points.size())
                ranges.returnCount.add(node.returnCount[i]);
            if (i < node.scanAngle.size() && node.scanAngle.size() == node.points.size())
                ranges.scanAngle.add(node.scanAngle[i]);
        }
    }
    return ranges;
}

// The stored quantisation step in world units: the step times the root mean square of the world
// transform's linear part, which is the scale of a similarity.
double worldPrecision(double step, const matrix4x4<double>& toWorld) {
    double sum = 0;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column) sum += toWorld.m[row * 4 + column] * toWorld.m[row * 4 + column];
    return step * std::sqrt(sum / 3);
}

}  // namespace

void pointCloudInformation(const std::shared_ptr<PointCloud>& cloud, Information::Sheet& sheet) {
    if (!cloud) return;
    const MetaData meta = cloud->buildMeta();
    const PointCloudStatistics stats = cloud->statisticsCopy();
    sheet.emplace_back(info("Points"), formatGrouped(stats.validCount));
    if (const CoordinateSystem crs = cloud->crs(); crs.isValid())
        sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
    if (const double precision = worldPrecision(stats.coordinatePrecision, cloud->toWorld()); precision != 0)
        sheet.emplace_back(info("Coordinate precision"), lengthText(precision));

    const AttributeRanges ranges = attributeRanges(cloud, stats);
    const auto integer = [](int value) { return toStringInt(value); };
    Information::Item attributes(info("Point attributes"), std::string());
    if (stats.hasPointColors)
        attributes.children.emplace_back(info("Color"),
                                         bandsSummary(cloud->bands(), static_cast<DataType>(cloud->dataType())));
    // Intensities, source ids, timestamps and grid indices are not read back from the store yet: their rows
    // show that the cloud has them, without a range.
    if (stats.hasPointIntensity) attributes.children.emplace_back(info("Intensity"), std::string());
    if (stats.hasPointNormals) attributes.children.emplace_back(info("Normal"), std::string());
    if (stats.hasPointReturnIndex) attributes.children.emplace_back(info("Return index"), ranges.returnIndex.text(integer));
    if (stats.hasPointReturnCount) attributes.children.emplace_back(info("Return count"), ranges.returnCount.text(integer));
    if (stats.hasPointScanAngle)
        attributes.children.emplace_back(info("Scan angle"),
                                         ranges.scanAngle.text([](float value) { return toStringFloat(value); }));
    if (stats.hasPointSourceId) attributes.children.emplace_back(info("Source ID"), std::string());
    if (stats.hasPointConfidence) attributes.children.emplace_back(info("Confidence"), ranges.confidence.text(integer));
    if (stats.hasPointTimestamp) attributes.children.emplace_back(info("Timestamp"), std::string());
    if (stats.hasPointRowIndex) attributes.children.emplace_back(info("Row index"), std::string());
    if (stats.hasPointColumnIndex) attributes.children.emplace_back(info("Column index"), std::string());
    sheet.push_back(std::move(attributes));

    Information::Item classes(info("Point classes"), std::string());
    for (int code = 0; code < static_cast<int>(stats.classCounts.size()); ++code) {
        if (stats.classCounts[code] == 0) continue;
        const std::string name = pointClassName(static_cast<std::uint32_t>(code));
        if (!name.empty()) classes.children.emplace_back(name, formatGrouped(stats.classCounts[code]));
    }
    if (!classes.children.empty()) sheet.push_back(std::move(classes));

    depthMapsParameterRows(meta, sheet);
    pointCloudParameterRows(meta, sheet);
    appendClassificationParameters(meta, sheet);
    assetCommonInfoRows(*cloud, sheet);
}
