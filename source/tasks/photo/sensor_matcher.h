#pragma once

// Finds the sensor that serves the planes of a new camera: an existing sensor of the chunk whose photos describe
// the same camera model (make, model, serial number, image size, focal length, pixel size, bands), or new
// sensors made from the photos' headers (the first plane's sensor the master of the others).

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "image/formats/image_info.h"
#include "image/metadata/meta_data.h"

class Chunk;
class Sensor;

struct SensorDescription {
    std::string make;
    std::string model;
    std::string serial;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    double focalLength = 0;  // millimetres
    double pixelWidth = 0;   // millimetres
    double pixelHeight = 0;
    std::string bands;

    auto tie() const { return std::tie(make, model, serial, width, height, focalLength, pixelWidth, pixelHeight, bands); }
    bool operator<(const SensorDescription& other) const { return tie() < other.tie(); }
    bool operator==(const SensorDescription& other) const { return tie() == other.tie(); }
};

SensorDescription describeSensor(const MetaData& meta);
// One description per plane header, in plane order.
std::vector<SensorDescription> describeSensors(const std::vector<ImageInfo>& headers);
// The shorter list first, then description by description.
bool sensorDescriptionListLess(const std::vector<SensorDescription>& a, const std::vector<SensorDescription>& b);

class SensorMatcher {
public:
    // Indexes the sensors of the regular cameras of the chunk's active frame.
    void init(const std::shared_ptr<Chunk>& chunk, bool loadXmpCalibration, bool loadXmpAntenna);
    // One sensor per plane header.
    std::vector<std::shared_ptr<Sensor>> match(const std::vector<ImageInfo>& headers);

private:
    struct ListLess {
        bool operator()(const std::vector<SensorDescription>& a, const std::vector<SensorDescription>& b) const {
            return sensorDescriptionListLess(a, b);
        }
    };
    std::shared_ptr<Sensor> createSensor(const ImageInfo& header, const SensorDescription& description);

    std::shared_ptr<Chunk> chunk_;
    bool loadXmpCalibration_ = true;
    bool loadXmpAntenna_ = true;
    std::map<std::vector<SensorDescription>, std::vector<std::shared_ptr<Sensor>>, ListLess> index_;
};
