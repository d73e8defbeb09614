#pragma once

// Information sheets: the rows of labelled text that describe a document object when the user asks for
// information about it (the information dialog, the workspace pane's preview, the frame summary). A sheet
// is built from the live document each time it is shown and never stored; builders only read.
//
// Labels and fixed values are translated (translateText) in the context of the sheet ("Information"), of
// the shared vocabulary ("Strings") or of the dialog whose control chose a processing parameter, so a row
// carries exactly the wording of that control.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/data_type.h"
#include "image/metadata/meta_data.h"

class Asset;
class AssetBase;
class Frame;
class Marker;
class DepthMaps;
class Elevation;
class Masks;
class Object;
class Orthomosaic;
class OrthoProjection;
class ProgressCallback;
class Shapes;
class TiePoints;
class TiledModel;
class Trajectory;
class Workspace;

class Information {
public:
    struct Item {
        std::string name;
        std::string value;
        std::vector<Item> children;

        Item() = default;
        // One trailing ':' of the name is dropped ("Points:" becomes "Points"); the value stays as given.
        Item(const std::string& name, const std::string& value);
        Item(const std::string& name, const char* value) : Item(name, std::string(value)) {}
        Item(const std::string& name, const std::string& value, std::vector<Item> children);
        // "Yes" or "No".
        Item(const std::string& name, bool value);

        Item& addChild(const std::string& label, const std::string& value);
        Item& addChild(const std::string& label, const char* value) { return addChild(label, std::string(value)); }
        void addFlag(const std::string& label, bool value);
        // These four add nothing for an empty text; text that is no number counts as 0.
        void addNumber(const std::string& label, const std::string& text);
        void addDuration(const std::string& label, const std::string& seconds);
        void addByteSize(const std::string& label, const std::string& bytes);
        // The data source's name, or its number when it has none.
        void addDataSource(const std::string& label, const std::string& code);

        bool operator==(const Item&) const = default;
    };

    using Sheet = std::vector<Item>;
};

// The name of a point class: the predefined classes by name, user classes by their code.
std::string pointClassName(int code);
// Data source codes 0 to 12 ("Tie points", "Point cloud", ... "Block model"); empty for others.
std::string dataSourceName(int code);
// "None" without bands, else "<n> bands, <type>" ("3 bands, uint8").
std::string bandsSummary(const std::vector<std::string>& bands, DataType type);

// "Date created" (the stored UTC time shown in local time, or the stored text when it is no such time) and
// "Software version", each only when recorded.
void provenanceInfoRows(const Object& object, Information::Sheet& sheet);
// The provenance rows, then "File size" when the asset reports a size.
void assetCommonInfoRows(const Asset& asset, Information::Sheet& sheet);
void referenceCrsInfoRows(const std::shared_ptr<AssetBase>& asset, Information::Sheet& sheet);

// ---- Processing parameter groups, from the metadata the tasks record in their products.
void modelParameterRows(const MetaData& meta, Information::Sheet& sheet);
void depthMapsParameterRows(const MetaData& meta, Information::Sheet& sheet);
void pointCloudParameterRows(const MetaData& meta, Information::Sheet& sheet);
// Over the tiled model's upgraded metadata.
void tiledModelParameterRows(const MetaData& meta, Information::Sheet& sheet);
// `northUp` is 1 or 0 for a DEM in a plain projected system with a north-up choice, -1 when the row does not
// apply; the owners of the DEM and the orthomosaic work it out from their rasters.
void elevationParameterRows(const MetaData& meta, int northUp, Information::Sheet& sheet);
// A raster in a plain projected system of one of the two methods the build dialogs offer north-up for.
bool offersNorthUp(const OrthoProjection& projection);
void orthomosaicParameterRows(const MetaData& meta, int blendingMode, int holeFilling, int northUp,
                              Information::Sheet& sheet);
// Tie point metadata with the chunk's alignment and optimization entries already copied in.
void alignmentParameterRows(const MetaData& meta, Information::Sheet& sheet);
void optimizationParameterRows(const MetaData& meta, Information::Sheet& sheet);
// "Waypoints", "Reference altitude" and the mission plan group of a camera track's metadata.
void cameraTrackInfoRows(std::uint64_t keyframeCount, const MetaData& meta, Information::Sheet& sheet);

// ---- Object sheets.
void documentInfoRows(const std::shared_ptr<Workspace>& document, Information::Sheet& sheet);
// Describes the frame's chunk; "Null frame" or "Null chunk" when either is missing.
void chunkInfoRows(const std::shared_ptr<Frame>& frame, bool detailed, Information::Sheet& sheet);
void tiePointsInfoRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet);
void tiledModelInfoRows(const std::shared_ptr<TiledModel>& model, Information::Sheet& sheet);
void shapesInfoRows(const std::shared_ptr<Shapes>& shapes, Information::Sheet& sheet);
void trajectoryInfoRows(const std::shared_ptr<Trajectory>& trajectory, Information::Sheet& sheet);
void masksInfoRows(const std::shared_ptr<Masks>& masks, Information::Sheet& sheet);
void orthomosaicInfoRows(const std::shared_ptr<Orthomosaic>& orthomosaic, Information::Sheet& sheet);
void depthMapsInfoRows(const std::shared_ptr<DepthMaps>& depthMaps, Information::Sheet& sheet);
void elevationInfoRows(const std::shared_ptr<Elevation>& elevation, Information::Sheet& sheet);

// The number of a marker's projections that the marker statistics of the processing library count (valid
// ones on aligned cameras that reproject); that library registers it at start-up.
using MarkerProjectionCountRoutine = std::function<int(const Marker&)>;
void setMarkerProjectionCountRoutine(MarkerProjectionCountRoutine routine);
// "Projections"; std::runtime_error when no routine is registered.
void markerInfoRows(const std::shared_ptr<Marker>& marker, Information::Sheet& sheet);

// Reprojection error statistics over the projections of valid points in aligned cameras. The bundle
// adjustment library computes them and registers its routine at start-up.
struct TiePointStatistics {
    double rmsPixels = 0;
    double maxPixels = 0;
    // The errors divided by the key point sizes (raised to the size exponent of the settings).
    double rmsScaled = 0;
    double maxScaled = 0;
    double meanKeypointSize = 0;
};
using TiePointStatisticsRoutine = std::function<TiePointStatistics(TiePoints&, const ProgressCallback&)>;
void setTiePointStatisticsRoutine(TiePointStatisticsRoutine routine);
// The reprojection error rows; std::runtime_error when no routine is registered.
void tiePointStatisticsRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet,
                            const ProgressCallback& progress);
// The information dialog's tie point sheet: the asset rows, then the statistics where placeholders stood
// while they were computed.
void tiePointSheetRows(const std::shared_ptr<TiePoints>& tiePoints, Information::Sheet& sheet,
                       const ProgressCallback& progress);
