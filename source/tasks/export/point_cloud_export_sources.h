#pragma once

// Which point clouds a point cloud export covers, and the coordinate system it writes when none is given.
// The export dialog uses both too, so that what it offers matches what the export does.

#include <memory>
#include <vector>

#include "crs/coordinate_system.h"
#include "tasks/framework/task_enums.h"
#include "tasks/framework/task_param_sets.h"

class Chunk;
class Frame;
class PointCloud;

// The frame's point clouds named by the keys, in the frame's order; without keys the frame's default point
// cloud. Empty when nothing matches.
std::vector<std::shared_ptr<PointCloud>> selectExportPointClouds(const std::shared_ptr<Frame>& frame,
                                                                 const TaskExportPointCloudParams& params);
// The first selected point cloud's system (its own, else its chunk's) for a point cloud source, else the
// chunk's system when the chunk is referenced; invalid otherwise. Always reads the chunk's active frame.
CoordinateSystem defaultPointCloudExportCrs(const std::shared_ptr<Chunk>& chunk, const ParamKeySet& keys,
                                            DataSource source);
