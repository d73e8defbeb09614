#pragma once

// The binary PLY members of the tie point and trajectory containers: track colours, the points of one
// component, the projections of one camera or point cloud, the combined tracks-and-points file of
// one-document projects, and trajectory positions. Writers write binary little-endian files with one
// "vertex" element and fail by exception; readers accept any PLY variant the header layer reads, take
// properties by name, and return false for data they cannot read (a count beyond the data included), so
// that their callers can name the member in the error.

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

#include "core/progress_callback.h"
#include "document/tie_points.h"
#include "document/trajectory_data.h"

// "Null tie point tracks"; "tracks_export_ply(): incorrect color type" for colours PLY cannot hold.
void tracks_export_ply(const TiePoints::Tracks* tracks, const ProgressCallback& progress, std::ostream& out);
bool tracks_import_ply(TiePoints::Tracks* tracks, const ProgressCallback& progress, std::istream& in);

// Only valid records are written; "Null tie point points".
void points_export_ply(const TiePoints::Points* points, const ProgressCallback& progress, std::ostream& out);
// Every record read is valid and unselected.
bool points_import_ply(TiePoints::Points* points, const ProgressCallback& progress, std::istream& in);

// "Null tie point projections".
void projections_export_ply(const TiePoints::Projections* projections, std::ostream& out, bool withKeypoints);
bool projections_import_ply(TiePoints::Projections* projections, std::istream& in);

// One record per track: the track's point (when the points are in track order), its colour (three uint8
// channels), the frame list entry when a list is given, and a valid flag.
void combined_tracks_export_ply(const TiePoints::Tracks* tracks, const std::vector<TiePoints::Point>* points,
                                const ProgressCallback& progress, std::ostream& out,
                                const std::vector<std::uint32_t>* frames);
// Installs the points as the component's and the tracks as the asset's.
bool combined_tracks_import_ply(TiePoints* asset, const ProgressCallback& progress, std::istream& in,
                                std::uint32_t componentKey, std::vector<std::int32_t>* frames);

// "Null trajectory points".
void trajectory_export_ply(const TrajectoryData* data, const ProgressCallback& progress, std::ostream& out);
bool trajectory_import_ply(TrajectoryData* data, const ProgressCallback& progress, std::istream& in);
