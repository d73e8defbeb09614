// The information rows of depth maps and elevation models.

#include <cmath>
#include <string>

#include "core/number_text.h"
#include "crs/display_text.h"
#include "document/depth_maps.h"
#include "document/elevation.h"
#include "document/info_sheets.h"
#include "document/information.h"

namespace {

// Builds the rows for depth maps and elevation models, and holds the length formatter that the
// other sheets use as well. Both row functions ignore a null object, put figures read from the
// object first, then parameter groups made from its migrated metadata, and end with the rows
// shared by other assets.
std::string info(const char* text) {
    return translateText("Information", text);
}

}  // namespace

// A distance in metres with the unit its magnitude calls for, three significant digits.
std::string lengthText(double metres) {
    // The unit is picked by absolute value while the sign stays in the number: 1234 gives 1.23 km,
    // 0.25 gives 25 cm and 0.004 gives 4 mm.
    const double size = std::fabs(metres);
    if (size >= 1000.0) return formatNumber(metres / 1000.0, 'g', 3) + " " + translateText("Units", "km");
    // Zero is caught here, since it would otherwise fall through to the last line and read as
    // millimetres.
    if (size >= 1.0 || size == 0.0) return formatNumber(metres, 'g', 3) + " " + translateText("Units", "m");
    if (size >= 0.01) return formatNumber(metres * 100.0, 'g', 3) + " " + translateText("Units", "cm");
    return formatNumber(metres * 1000.0, 'g', 3) + " " + translateText("Units", "mm");
}

void depthMapsInfoRows(const std::shared_ptr<DepthMaps>& depthMaps, Information::Sheet& sheet) {
    if (!depthMaps) return;
    sheet.emplace_back(info("Count"), toStringULong(depthMaps->cameraKeys().size()));
    depthMapsParameterRows(depthMaps->migratedMeta(), sheet);
    assetCommonInfoRows(*depthMaps, sheet);
}

void elevationInfoRows(const std::shared_ptr<Elevation>& elevation, Information::Sheet& sheet) {
    if (!elevation) return;
    // Negative sizes are clamped before the unsigned cast, which would turn -1 into an enormous
    // number.
    sheet.emplace_back(info("Size"), formatGrouped(std::uint64_t(std::max<std::int64_t>(0, elevation->width(0)))) +
                                         " x " +
                                         formatGrouped(std::uint64_t(std::max<std::int64_t>(0, elevation->height(0)))));
    sheet.emplace_back(info("Resolution"), lengthText(elevation->resolution()));
    sheet.emplace_back(info("Coordinate system"), projectionDisplayName(elevation->projection()));
    const MetaData meta = elevation->migratedMeta();
    // Code 6 is "Depth maps" in dataSourceName. A model built from another source gets no depth
    // maps group, even if its metadata holds such keys.
    if (meta.contains("BuildDem/source_data") && std::atoi(meta.value("BuildDem/source_data").c_str()) == 6)
        depthMapsParameterRows(meta, sheet);
    // The flag comes from the raster's geometry, not from metadata; -1 makes
    // elevationParameterRows leave the row out.
    const int northUp =
        offersNorthUp(elevation->projection()) ? (elevation->farCorner(0).y > elevation->origin().y ? 1 : 0) : -1;
    elevationParameterRows(meta, northUp, sheet);
    assetCommonInfoRows(*elevation, sheet);
}
