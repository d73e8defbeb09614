#pragma once

// Which camera took an image layer: the values of a photo's metadata that tell two cameras apart. Photos
// whose layers have equivalent identities share their sensors; the order below decides equivalence.

#include <cstdint>
#include <string>
#include <vector>

#include "image/formats/image_info.h"
#include "image/metadata/meta_data.h"

class Sensor;

struct SensorIdentity {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::string make;
    std::string model;
    // Not compared: one camera body with two lens texts is still one camera.
    std::string lensModel;
    // Of an existing sensor; never read from metadata.
    std::string label;
    std::string bodySerial;
    std::string lensSerial;
    std::string dewarpData;
    // Millimetres.
    double focalLength = 0.0;
    double pixelWidth = 0.0;
    double pixelHeight = 0.0;
    bool hasDepth = false;
    bool hasIntensity = false;
    std::vector<std::string> bands;
    std::int32_t dataType = 0;

    SensorIdentity() = default;
    explicit SensorIdentity(const MetaData& meta);
    // From the layer's basic metadata (no XMP keys), its channel names and its data type.
    explicit SensorIdentity(const ImageInfo& layer);

    // Overwrites everything but label, bands and data type. Numbers that do not read as finite values
    // read as 0.
    static void read(SensorIdentity& identity, const MetaData& meta);

    bool operator<(const SensorIdentity& other) const;
};

bool operator<(const std::vector<SensorIdentity>& a, const std::vector<SensorIdentity>& b);

// Model, lens and suffix joined by ", ", followed by the focal length as " (4.5mm)".
std::string sensorLabel(const SensorIdentity& identity, const std::string& suffix);
// Size, focal length, pixel size and the depth flags; the label only when the sensor has none yet.
void applySensorIdentity(Sensor& sensor, const SensorIdentity& identity, const std::string& suffix);
// The DJI lens description applies only when the photo says it was not applied already (flag "0").
bool isDjiDewarpApplicable(const MetaData& meta);

// For counting distinct cameras regardless of orientation and zoom.
void orientLandscape(std::vector<SensorIdentity>& identities);
void clearFocalLength(std::vector<SensorIdentity>& identities);

// A metadata number, 0 unless it is finite.
double finiteMetaNumber(const std::string& text);
// One name per channel of the layer's layout, alpha left out as the sensors leave it out.
std::vector<std::string> layerBandNames(const ImageInfo& layer);
