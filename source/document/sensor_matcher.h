#pragma once

// The sensors of new photos, for one add-photos operation or project load: photos whose layers show the
// same cameras share one sensor per layer; a new camera gets new sensors in the chunk, set up from the
// photo's metadata and bound into a rig when the photo has several layers. One thread per matcher.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "document/sensor_identity.h"
#include "image/formats/image_info.h"
#include "image/metadata/meta_data.h"

class Camera;
class Chunk;
class Sensor;

class SensorMatcher {
public:
    using SensorList = std::vector<std::shared_ptr<Sensor>>;

    SensorMatcher(bool loadXmpCalibration, bool loadXmpAntenna)
        : loadXmpCalibration(loadXmpCalibration), loadXmpAntenna(loadXmpAntenna) {}
    SensorMatcher(const SensorMatcher&) = delete;
    SensorMatcher& operator=(const SensorMatcher&) = delete;

    // Apply camera model, projection and lens distortion metadata.
    bool loadXmpCalibration;
    // Apply GNSS/INS offset metadata.
    bool loadXmpAntenna;

    // Forgets every registration and registers the rigs of the chunk's cameras in its active frame.
    void reset(const std::shared_ptr<Chunk>& chunk);
    // Empty when the list is not registered.
    SensorList findSensors(const std::vector<SensorIdentity>& identities) const;
    void registerSensors(const std::vector<SensorIdentity>& identities, const SensorList& sensors);

    // One sensor per layer; the registered ones when the photo's cameras were seen before, else new
    // ones created in the chunk ("Null chunk" without one).
    SensorList sensorsForLayers(const std::vector<ImageInfo>& layers);
    std::shared_ptr<Sensor> sensorForLayer(const ImageInfo& layer);

    // Everything the metadata says about a new sensor. Never fails; unusable values are left out.
    void setupSensor(Sensor& sensor, const MetaData& meta, const std::string& suffix) const;
    // For a photo loaded into a camera whose sensor has no image size yet.
    void setupSensorFromLayer(Sensor& sensor, const ImageInfo& layer) const;

private:
    struct ListLess {
        bool operator()(const std::vector<SensorIdentity>& a, const std::vector<SensorIdentity>& b) const {
            return a < b;
        }
    };

    std::map<std::vector<SensorIdentity>, SensorList, ListLess> sensors_;
    std::shared_ptr<Chunk> chunk_;
};

// The identities of the rig of a frame's camera; empty when a rig camera has no photo or no metadata.
std::vector<SensorIdentity> cameraIdentities(const Camera& camera);
// The identities of a sensor's rig from the sensors' own values.
std::vector<SensorIdentity> sensorIdentities(const Sensor& sensor);
// One identity per layer, band names taken from the layout and the metadata.
std::vector<SensorIdentity> layerIdentities(const std::vector<ImageInfo>& layers);
// Deals a flat list of names over the identities' bands when the total counts agree.
void redistributeBandNames(std::vector<SensorIdentity>& identities, const std::vector<std::string>& names);
// Sensors with equal band lists share a layer index; distinct lists count up from 0.
void assignLayerIndices(const std::vector<std::shared_ptr<Sensor>>& sensors);
