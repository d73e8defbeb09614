// The information sheet of a point cloud: point count, coordinate system and precision, the attributes
// the points carry with the range of each, the points per class and the parameters the cloud was built with.

#include <cmath>
#include <cstdint>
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

// Builds the sheet of a point cloud from two sources: a copy of its statistics, which says which
// attributes exist and how many points each class has, and the attribute ranges, which are
// computed through an editor on the cloud. The ranges are gathered once, before the attribute rows
// that print them. Rows with children are filled first and then moved into the sheet, and the
// parameter groups from the build metadata follow.
std::string info(const char* text) { return translateText("Information", text); }

// The formatter is a parameter because the attributes differ in value type. An empty range gives
// empty text, so the attribute still gets its row but without numbers.
template <class T, class Format>
std::string rangeText(const PointCloudValueRange<T>& range, Format format) {
    if (range.empty()) return std::string();
    return format(range.low) + " - " + format(range.high);
}

// Over every point, with the cloud's pending edits applied, so the sheet describes what the user sees.
PointCloudAttributeRanges attributeRanges(const std::shared_ptr<PointCloud>& cloud, const PointCloudStatistics& stats) {
    // Computing ranges runs over the points, so it is skipped when no attribute with a range is
    // present. Colours and normals are not tested because their rows show no range. A new
    // attribute with a range must be added to this test, or its row may stay without numbers.
    if (!stats.hasPointConfidence && !stats.hasPointReturnIndex && !stats.hasPointReturnCount &&
        !stats.hasPointScanAngle && !stats.hasPointIntensity && !stats.hasPointSourceId && !stats.hasPointTimestamp &&
        !stats.hasPointRowIndex && !stats.hasPointColumnIndex)
        return {};
    // A cloud without a first tile returns default ranges and opens no editor.
    if (!cloud->firstTile()) return {};
    return PointCloudEditor::open(cloud, true)->attributeRanges();
}

// The first timestamp and the span after it.
std::string timestampText(const PointCloudValueRange<double>& range) {
    if (range.empty()) return std::string();
    // A range from 100 to 160 reads as 100.0 / + followed by the duration of 60 seconds.
    return formatNumber(range.low, 'f', 1) + " / +" + formatDuration(range.high - range.low);
}

// The stored quantisation step in world units: the step times the root mean square of the world
// transform's linear part, which is the scale of a similarity.
double worldPrecision(double step, const matrix4x4<double>& toWorld) {
    // The indices row * 4 + column cover the upper left 3x3 block, so the translation does not
    // affect the result. For a uniform scale of 2 the squares add up to 12, 12 / 3 is 4 and the
    // root is 2, so a step of 0.001 becomes 0.002.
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
    // Without a valid coordinate system the row is left out rather than shown empty.
    if (const CoordinateSystem crs = cloud->crs(); crs.isValid())
        sheet.emplace_back(info("Coordinate system"), crsDisplayName(crs));
    // A precision of exactly zero carries no information and gets no row.
    if (const double precision = worldPrecision(stats.coordinatePrecision, cloud->toWorld()); precision != 0)
        sheet.emplace_back(info("Coordinate precision"), lengthText(precision));

    const PointCloudAttributeRanges ranges = attributeRanges(cloud, stats);
    const auto integer = [](int value) { return toStringInt(value); };
    const auto unsignedShort = [](std::uint16_t value) { return toStringUShort(value); };
    const auto unsignedInt = [](std::uint32_t value) { return std::to_string(value); };
    // This group is pushed below without a check for children, so the heading shows even for a
    // cloud with no extra attributes. The class group is treated differently and needs at least
    // one child.
    Information::Item attributes(info("Point attributes"), std::string());
    if (stats.hasPointColors)
        attributes.children.emplace_back(info("Color"),
                                         bandsSummary(cloud->bands(), static_cast<DataType>(cloud->dataType())));
    if (stats.hasPointIntensity)
        attributes.children.emplace_back(info("Intensity"), rangeText(ranges.intensity, unsignedShort));
    // Presence is all there is to report for normals, hence the empty value.
    if (stats.hasPointNormals) attributes.children.emplace_back(info("Normal"), std::string());
    if (stats.hasPointReturnIndex)
        attributes.children.emplace_back(info("Return index"), rangeText(ranges.returnIndex, integer));
    if (stats.hasPointReturnCount)
        attributes.children.emplace_back(info("Return count"), rangeText(ranges.returnCount, integer));
    if (stats.hasPointScanAngle)
        attributes.children.emplace_back(info("Scan angle"),
                                         rangeText(ranges.scanAngle, [](float value) { return toStringFloat(value); }));
    if (stats.hasPointSourceId)
        attributes.children.emplace_back(info("Source ID"), rangeText(ranges.sourceId, unsignedShort));
    if (stats.hasPointConfidence)
        attributes.children.emplace_back(info("Confidence"), rangeText(ranges.confidence, integer));
    if (stats.hasPointTimestamp) attributes.children.emplace_back(info("Timestamp"), timestampText(ranges.timestamp));
    if (stats.hasPointRowIndex)
        attributes.children.emplace_back(info("Row index"), rangeText(ranges.rowIndex, unsignedInt));
    if (stats.hasPointColumnIndex)
        attributes.children.emplace_back(info("Column index"), rangeText(ranges.columnIndex, unsignedInt));
    sheet.push_back(std::move(attributes));

    Information::Item classes(info("Point classes"), std::string());
    // The index into classCounts is the class code itself, so rows come out in ascending code
    // order.
    for (int code = 0; code < static_cast<int>(stats.classCounts.size()); ++code) {
        if (stats.classCounts[code] == 0) continue;
        const std::string name = pointClassName(static_cast<std::uint32_t>(code));
        // A class without a name gets no row, so the listed counts need not add up to the number
        // of points.
        if (!name.empty()) classes.children.emplace_back(name, formatGrouped(stats.classCounts[code]));
    }
    if (!classes.children.empty()) sheet.push_back(std::move(classes));

    // The groups follow the order of the work: depth maps, then the cloud, then classification.
    // The first two add nothing when the metadata lacks their task's keys.
    depthMapsParameterRows(meta, sheet);
    pointCloudParameterRows(meta, sheet);
    appendClassificationParameters(meta, sheet);
    assetCommonInfoRows(*cloud, sheet);
}
