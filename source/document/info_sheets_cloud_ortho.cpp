// The information sheet of an orthomosaic: its size, ground resolution, projection, colours, orthophotos
// and the parameters it was built with.

#include <cmath>
#include <cstdio>

#include "core/file_system.h"
#include "core/number_text.h"
#include "crs/display_text.h"
#include "crs/matrix_ops.h"
#include "document/asset_container.h"
#include "document/info_sheets.h"
#include "document/information.h"
#include "document/orthomosaic.h"

namespace {

// Fills a sheet with what an orthomosaic knows about itself, then the parameters recorded when it
// was built, then the rows shared by other assets. The projection is fetched once and drives three
// things: the ground resolution, the coordinate system row and the north-up choice made by
// offersNorthUp. Rows are appended in display order, and a null orthomosaic adds none.
std::string info(const char* text) { return translateText("Information", text); }

}  // namespace

// The elevation sheet asks the same question, so a change here alters both sheets. Validity is
// checked before the system is asked for its kind or method.
bool offersNorthUp(const OrthoProjection& projection) {
    if (!projection.isIdentity() || !projection.crs.isValid() || !projection.crs.isProjected()) return false;
    const int method = projection.crs.projectionMethod();
    return method == 14 || method == 20;
}

void orthomosaicInfoRows(const std::shared_ptr<Orthomosaic>& ortho, Information::Sheet& sheet) {
    if (!ortho) return;
    sheet.emplace_back(info("Size"), formatGrouped(ortho->width(0)) + " x " + formatGrouped(ortho->height(0)));
    const OrthoProjection projection = ortho->crs();
    const vector2<double> o = ortho->origin(0), f = ortho->farCorner(0);
    // The unit scale is taken at the centre of the extent, as one value standing for the whole
    // raster.
    const vector2<double> scale = projection.unitScale2(vector2<double>{(o.x + f.x) / 2, (o.y + f.y) / 2});
    // With corners 500 units apart in x, a width of 1000 and a scale of 1 this gives 0.5, shown as
    // 50 cm. A zero width gives 0 instead of a division by zero.
    const double xResolution = ortho->width(0) ? scale.x * std::fabs(o.x - f.x) / static_cast<double>(ortho->width(0)) : 0;
    sheet.emplace_back(info("Resolution"), lengthText(xResolution));
    sheet.emplace_back(info("Coordinate system"), projectionDisplayName(projection));
    sheet.emplace_back(info("Colors"), bandsSummary(bandNamesOfLayout(ortho->tileBands()), static_cast<DataType>(ortho->dataType)));
    const std::vector<std::string> blocks = ortho->orthophotoBlocks();
    if (blocks.empty()) {
        sheet.emplace_back(info("Orthophotos"), info("No"));
    } else {
        std::uint64_t bytes = 0;
        for (const std::string& block : blocks) {
            FileInfo file;
            // A block whose file information cannot be read adds nothing, so the total covers just
            // the files found.
            if (filesystem::fileInfo(block, file)) bytes += static_cast<std::uint64_t>(file.size);
        }
        sheet.emplace_back(info("Orthophotos"), formatSize(bytes));
    }
    // Three states: -1 leaves the row out, 1 means y grows from the origin to the far corner, 0
    // the opposite.
    const int northUp = offersNorthUp(projection) ? (f.y > o.y ? 1 : 0) : -1;
    orthomosaicParameterRows(ortho->buildMeta(), ortho->blendingMode, ortho->holeFillingDepth, northUp, sheet);
    assetCommonInfoRows(*ortho, sheet);
}
