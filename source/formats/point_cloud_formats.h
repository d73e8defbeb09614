#pragma once

// The point cloud format of a path and the writer of a format.

#include <memory>
#include <string>

#include "formats/points_writer.h"
#include "tasks/framework/task_enums.h"

// From the lower-case extension of the file name, looking through a final ".gz" or ".bz2";
// PointCloudFormatNone when nothing matches.
PointCloudFormat pointCloudFormatFromPath(const std::string& path);
// The extension of the file name from its last '.', in lower case; empty without one.
std::string lowerCaseExtension(const std::string& path);
// The short name users know the format by ("PLY", "LAS"); "Unknown" for a value without one.
std::string pointCloudFormatName(PointCloudFormat format);
// Whether the format is written through a points writer at all (import-only formats and containers are not).
bool hasPointsWriter(PointCloudFormat format);
// A new writer of the format; null for formats without one. A format that has a writer in the format list
// but whose writer this program does not carry yet throws "Saving point clouds in <name> format is not
// supported yet".
std::unique_ptr<PointsWriter> createPointsWriter(PointCloudFormat format);
