#pragma once

// The "chunk" element: its sensors, components, cameras with their groups, markers, scale bars, the
// chunk-level asset lists, the frames list and the chunk's settings (transform, coordinate systems, angle
// convention, region, accuracies, metadata). The same element is the body of camera and marker documents,
// which restrict the kinds through the dump's filter.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/doc_node.h"

struct Antenna;
class Chunk;
class ProjectDump;
class Sensor;

namespace doc_xml {

// `basePath` is the container the element will be stored in; frame paths are written relative to its folder
// (none for an empty base path).
bool writeChunkContents(ProjectDump& dump, DocNode& element, const std::shared_ptr<Chunk>& chunk,
                        const std::string& basePath);
// Frame paths resolve against the folder of `basePath` and must lie inside `projectFolder` (any place when it
// is empty).
bool readChunkContents(ProjectDump& dump, const DocNode& element, const std::shared_ptr<Chunk>& chunk,
                       const std::string& basePath, const std::string& projectFolder);

// Fiducial marks that older documents kept on film camera sensors, by sensor key; they become fiducial
// markers once the chunk's own markers are read.
struct FiducialMark {
    std::string label;
    double x = 0, y = 0;
};
using PendingFiducials = std::map<int, std::vector<FiducialMark>>;

// The content of a "sensor" (or rig "plane") element after its "id" and "label": type, resolution,
// properties, bands, data type, calibrations, parameter masks, plane offsets, reference, covariance,
// vignetting, levels and metadata, in the form of the dump's target version.
void writeSensorElement(ProjectDump& dump, DocNode& node, const Sensor& sensor);
void readSensorElement(ProjectDump& dump, const DocNode& node, Sensor& sensor, PendingFiducials& fiducials);
// A master sensor's "antenna" child; nothing when every offset is zero and fixed.
void writeAntennaElement(DocNode& node, const Antenna& antenna);
Antenna readAntennaElement(const DocNode& element);
void createSensorFiducialMarkers(Chunk& chunk, const PendingFiducials& fiducials);

// The chunk's list of asset entries of one type ("mask_sets", "depth_map_sets", "trajectories",
// "dense_clouds", "models", ...): keys, labels, groups, components, transforms. A null list on reading
// removes every entry of the type. Types without such a list are ignored.
void writeAssetGroups(ProjectDump& dump, DocNode& element, Chunk& chunk, int typeId);
void readAssetGroups(ProjectDump& dump, const DocNode* list, Chunk& chunk, int typeId);
// The list's element name; null for a type without one.
const char* assetGroupsElementName(int typeId);

// "camera_tracks": tracks are found by key or created, tracks the list no longer names are removed; a null
// list leaves the tracks alone.
void writeChunkCameraTracks(ProjectDump& dump, DocNode& element, Chunk& chunk);
void readChunkCameraTracks(ProjectDump& dump, const DocNode* list, Chunk& chunk);

// Gives every aligned regular camera without a component the active one (created once when there is none).
void assignAlignedCamerasToComponent(Chunk& chunk);

}  // namespace doc_xml
