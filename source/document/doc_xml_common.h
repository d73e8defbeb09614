#pragma once

// Text forms shared by the elements of the project containers: numbers and flags of attributes, key
// references, metadata, number lists, the transform, matrix and region elements, the calibration element
// with its covariance and vignetting, and the reference elements of cameras, sensors, markers and scale bars.
// Readers never throw on malformed values: a number that does not read is 0, an absent attribute takes the
// default the caller gives.

#include <cstdint>
#include <string>
#include <vector>

#include "camera/calibration.h"
#include "camera/calibration_elements.h"
#include "camera/vignetting.h"
#include "core/doc_node.h"
#include "core/version_number.h"
#include "crs/coordinate_system.h"
#include "document/camera_base.h"
#include "document/marker_base.h"
#include "document/scalebar_base.h"
#include "document/sensor.h"
#include "document/transform.h"
#include "geom/matrix.h"
#include "geom/oriented_bbox.h"
#include "image/metadata/meta_data.h"

class ProjectDump;

namespace doc_xml {

// ---- Versions.
VersionNumber version(int major, int minor, int patch);
// The version the dump writes in (or was read from) is older than major.minor.patch.
bool targetOlderThan(const ProjectDump& dump, int major, int minor, int patch);
void requireVersion(ProjectDump& dump, int major, int minor, int patch);
// The kind filter: empty accepts every kind.
bool accepts(const ProjectDump& dump, int kind);

// ---- Attribute values.
std::string numberText(double value);
std::string floatText(float value);
std::int64_t intAttribute(const DocNode& node, const std::string& name, std::int64_t defaultValue);
double doubleAttribute(const DocNode& node, const std::string& name, double defaultValue);
bool boolAttribute(const DocNode& node, const std::string& name, bool defaultValue);
bool boolText(const std::string& text);
// A key attribute: the reader's -1 when absent; a value outside 32 bits reads as none (-1).
int keyAttribute(const DocNode& node, const std::string& name);
std::string keyText(int key);

// ---- Metadata.
DocNode* writeMeta(DocNode& parent, const MetaData& meta);
MetaData readMeta(const DocNode* element);

// ---- Number lists: values separated by one blank, all of them required on reading.
std::string numbersText(const double* values, std::size_t count);
bool readNumbers(const std::string& text, double* values, std::size_t count);
std::string matrixText(const matrix3x3<double>& m);
bool readMatrix(const std::string& text, matrix3x3<double>& m);
std::string vectorText(const vector3<double>& v);
bool readVector(const std::string& text, vector3<double>& v);
bool isZero(const matrix3x3<double>& m);

// ---- "transform" with the 16 numbers of a 4x4 matrix, and the chunk's parted transform.
DocNode* writeMatrixTransform(DocNode& parent, const matrix4x4<double>& m);
// A malformed text gives the zero matrix.
matrix4x4<double> readMatrixTransform(const DocNode& element);
DocNode* writeTransformElement(DocNode& parent, const Transform& transform);
Transform readTransformElement(const DocNode* element);
DocNode* writeRegionElement(DocNode& parent, const oriented_bbox3<double>& region);
oriented_bbox3<double> readRegionElement(const DocNode* element);

// ---- Calibration: the element around the parameter children of the camera library.
std::string calibrationParamMaskText(int mask);
bool parseCalibrationParamMask(const std::string& text, int& mask);
std::string calibrationParamNamesText(const std::vector<int>& params);
bool parseCalibrationParamNames(const std::string& text, std::vector<int>& params);
DocNode* writeCalibration(DocNode& parent, const Calibration& calibration, const VersionNumber& format);
Calibration readCalibration(const DocNode* element);
DocNode* writeCovariance(DocNode& parent, const Calibration::Covariance& covariance);
Calibration::Covariance readCovariance(const DocNode& element);
DocNode* writeVignetting(DocNode& parent, const Vignetting& vignetting);
Vignetting readVignetting(const DocNode& element);

// ---- Reference elements. Angle convention 1 writes yaw, pitch and roll; any other value "rotation".
DocNode* writeCameraReference(DocNode& parent, const CameraBase::Reference& reference, int eulerAngles);
CameraBase::Reference readCameraReference(const DocNode& element, int eulerAngles);
DocNode* writeSensorReference(DocNode& parent, const Sensor::Reference& reference);
Sensor::Reference readSensorReference(const DocNode& element);
DocNode* writeMarkerReference(DocNode& parent, const MarkerBase::Reference& reference);
MarkerBase::Reference readMarkerReference(const DocNode& element);
DocNode* writeScalebarReference(DocNode& parent, const ScalebarBase::Reference& reference);
ScalebarBase::Reference readScalebarReference(const DocNode& element);
// One number for all three components, or three fields split at "/" (an empty field repeats the one before).
bool parseAccuracyText(const std::string& text, vector3<double>& values);

// ---- Coordinate systems.
CoordinateSystem defaultGlobalCrs(const CoordinateSystem& crs);
// A coordinate system from the text of an element; invalid for an empty or unusable text.
CoordinateSystem crsFromText(const std::string& text);

}  // namespace doc_xml
