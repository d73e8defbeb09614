#pragma once

// The captions of the workspace tree: a label (or a type name) followed by a short summary in parentheses
// and, for chunks and components, a mark of how their transform is set. Dialogs, menus and reports name
// chunks and products with the same texts. Everything is read only and translated through translateText.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Asset;
class AssetBase;
class Chunk;
class Component;
class Elevation;
class MeshModel;
class Orthomosaic;
class TiledModel;
class PointCloud;
class Shape;
class Workspace;
struct Transform;

// The data source captions are information.h's dataSourceName.
// The asset's label, or the name of its type when it has none.
std::string assetBaseCaption(const std::shared_ptr<AssetBase>& assetBase);
// The caption of a frame asset's chunk-level entry.
std::string assetCaption(const std::shared_ptr<Asset>& asset);
// "Ultra high quality" for 1 down to "Lowest quality" for 16; empty for other downscale factors.
std::string qualityName(int downscale);
// " [R]", " [S]", " [T]" or nothing.
std::string transformMark(const Transform& transform);

std::string workspaceCaption(const std::shared_ptr<Workspace>& document);
std::string chunkCaption(const std::shared_ptr<Chunk>& chunk);
std::string componentCaption(const std::shared_ptr<Component>& component);
std::string modelCaption(const std::shared_ptr<MeshModel>& model);
std::string pointCloudCaption(const std::shared_ptr<PointCloud>& pointCloud);
// Levels and the ground resolution (in chunk units scaled by the chunk transform).
std::string tiledModelCaption(const std::shared_ptr<TiledModel>& tiledModel);
// The raster size at full resolution and the ground resolution ("DEM (4000x3000, 5 cm/pix)").
std::string elevationCaption(const std::shared_ptr<Elevation>& elevation);
std::string orthomosaicCaption(const std::shared_ptr<Orthomosaic>& orthomosaic);
// A length per pixel with three significant digits and a unit chosen from its size ("2.5 cm/pix").
std::string resolutionText(double metresPerPixel);

// One count per geometry type 0 to 7: "(3 Point, 1,200 Polygon)"; empty when all are 0.
std::string shapeCountsText(const std::array<std::uint64_t, 8>& counts);
std::string shapeGroupCaption(const std::string& label, const std::array<std::uint64_t, 8>& counts);
std::string shapeCaption(const std::shared_ptr<Shape>& shape);
// "All" for the standard fixed set, "None" for none, else the parameter names ("f, k1").
std::string calibrationParamsCaption(std::uint32_t mask);

// The caption with its summary parts joined by ", " in " (...)"; the caption alone without parts.
std::string withSummary(const std::string& caption, const std::vector<std::string>& parts);
// The translated "%L1 ..." text of a count: the plural form follows the count modulo 1000, and the number
// is written with thousands separators.
std::string groupedCountText(const std::string& source, std::uint64_t count);
