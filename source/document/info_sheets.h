#pragma once

// The sheets of a photo and the parameter groups of texturing and classification, on the row machinery of
// information.h.

#include <cstdint>
#include <memory>
#include <string>

#include "document/information.h"

class Asset;
class AssetGroup;
class ProgressCallback;
class CameraBase;
class Frame;
class MeshModel;
class PointCloud;

std::string toStringUShort(std::uint16_t value);
// A length in metres, three significant digits, in the unit its magnitude calls for (km, m, cm or mm).
std::string lengthText(double metres);

// "Texturing parameters", only when the metadata holds keys of "BuildUV", "BuildTexture" or "atlas".
void appendTexturingParameters(const MetaData& meta, Information::Sheet& sheet);
// "Points classification parameters" and "Ground points classification parameters", each only when its
// task recorded something.
void appendClassificationParameters(const MetaData& meta, Information::Sheet& sheet);

// One group per frame and sensor plane in which the camera has a photo.
void cameraInformation(const std::shared_ptr<CameraBase>& camera, Information::Sheet& sheet);

// Faces, vertices, colours, texture layout and the parameters of every step that led to the model.
void modelInformation(const std::shared_ptr<MeshModel>& model, Information::Sheet& sheet);
// Totals over the frame's models that belong to the group, and the properties on which all of them agree.
void blockModelInformation(const std::shared_ptr<AssetGroup>& group, const std::shared_ptr<Frame>& frame,
                           Information::Sheet& sheet);

// Points, coordinate system and precision, the point attributes with their ranges, the points per class
// and the parameters of the steps that built the cloud; flat, nothing for a null cloud.
void pointCloudInformation(const std::shared_ptr<PointCloud>& cloud, Information::Sheet& sheet);

// The chunk sheet of a frame: one section group per object the frame has. The tie point statistics come
// last and slowly: "updating..." rows stand in for them until they are known, so a caller that shows
// snapshots at each progress report shows a complete sheet early. "Null frame" or "Null chunk" when either
// is missing.
void frameInformation(const std::shared_ptr<Frame>& frame, Information::Sheet& sheet,
                      const ProgressCallback& progress);
// The sheet of an asset by its kind, flat; kinds without a sheet give no rows.
void assetInformation(const std::shared_ptr<Asset>& asset, Information::Sheet& sheet);
