/*
 * Reuses a chunk's sensors for new photos whose headers describe the same device, and makes
 * sensors where none match. init builds an index from a camera's plane descriptions to its
 * sensors, and match looks up a list built from headers; both sides go through describeSensor, so
 * a field changed there changes both. Sets of sensors made by match enter the index too, so the
 * next photos with equal headers share them. init must have stored a chunk before match has to
 * create a sensor.
 */
#include "tasks/photo/sensor_matcher.h"

#include <sstream>

#include "document/camera.h"
#include "document/camera_base.h"
#include "document/chunk.h"
#include "document/frame.h"
#include "document/photo.h"
#include "document/sensor.h"
#include "image/metadata/photo_bands.h"
#include "image/metadata/photo_geometry.h"

SensorDescription describeSensor(const MetaData& meta) {
    SensorDescription d;
    d.make = meta.value("Exif/Make");
    d.model = meta.value("Exif/Model");
    d.serial = meta.value("Exif/BodySerialNumber");
    d.width = photoImageWidth(meta);
    d.height = photoImageHeight(meta);
    d.focalLength = photoFocalLength(meta);
    const std::pair<double, double> pixel = photoPixelSize(meta);
    d.pixelWidth = pixel.first;
    d.pixelHeight = pixel.second;
    // Each name is closed by ";", so "Red" and "Green" give "Red;Green;" and the order of the
    // bands counts in comparisons.
    for (const std::string& band : photoBandNames(meta)) d.bands += band + ";";
    return d;
}

std::vector<SensorDescription> describeSensors(const std::vector<ImageInfo>& headers) {
    std::vector<SensorDescription> result;
    result.reserve(headers.size());
    for (const ImageInfo& header : headers) {
        MetaData meta;
        meta.setImageInfo(header, false);
        result.push_back(describeSensor(meta));
    }
    return result;
}

bool sensorDescriptionListLess(const std::vector<SensorDescription>& a, const std::vector<SensorDescription>& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Both directions are tested: if neither is less, the descriptions are equal and the next
        // plane decides. Equal lists give false, as the map's ordering requires.
        if (a[i] < b[i]) return true;
        if (b[i] < a[i]) return false;
    }
    return false;
}

void SensorMatcher::init(const std::shared_ptr<Chunk>& chunk, bool loadXmpCalibration, bool loadXmpAntenna) {
    chunk_ = chunk;
    loadXmpCalibration_ = loadXmpCalibration;
    loadXmpAntenna_ = loadXmpAntenna;
    index_.clear();
    if (!chunk || chunk->frameCount() == 0) return;
    const std::shared_ptr<Frame> frame = chunk->frame();
    for (const std::shared_ptr<CameraBase>& base : chunk->cameras(camera_filter::Regular | camera_filter::Master)) {
        std::vector<SensorDescription> key;
        std::vector<std::shared_ptr<Sensor>> sensors;
        bool usable = true;
        for (const std::shared_ptr<CameraBase>& plane : base->planes()) {
            const std::shared_ptr<Camera> camera = frame ? frame->camera(plane->key()) : nullptr;
            const std::shared_ptr<Photo> photo = camera ? camera->photo() : nullptr;
            const std::shared_ptr<Sensor> sensor = plane->sensor();
            if (!photo || !sensor) {
                // One plane without a photo or sensor drops the whole camera, since a shortened
                // key would match photo sets with fewer planes.
                usable = false;
                break;
            }
            key.push_back(describeSensor(photo->meta()));
            sensors.push_back(sensor);
        }
        // emplace keeps the entry already there, so of several cameras with equal descriptions the
        // first one's sensors are reused.
        if (usable && !key.empty()) index_.emplace(key, sensors);
    }
}

std::shared_ptr<Sensor> SensorMatcher::createSensor(const ImageInfo& header, const SensorDescription& d) {
    const std::shared_ptr<Sensor> sensor = chunk_->addSensor();
    MetaData meta;
    meta.setImageInfo(header, false);
    sensor->setSize(header.width, header.height);
    // Sizes that are not positive count as unknown and leave the new sensor's own value in place.
    if (d.pixelWidth > 0 && d.pixelHeight > 0) sensor->setPixelSize(d.pixelWidth, d.pixelHeight);
    if (d.focalLength > 0) sensor->setFocalLength(d.focalLength);
    const std::vector<std::string> bands = photoBandNames(meta);
    if (!bands.empty()) sensor->setBands(bands);
    std::ostringstream label;
    label << (d.model.empty() ? std::string("Unknown") : d.model);
    // A model "ABC" with focal length 35 is labelled "ABC (35mm)"; without a focal length it stays
    // "ABC".
    if (d.focalLength > 0) label << " (" << d.focalLength << "mm)";
    sensor->setLabel(label.str());
    return sensor;
}

std::vector<std::shared_ptr<Sensor>> SensorMatcher::match(const std::vector<ImageInfo>& headers) {
    const std::vector<SensorDescription> key = describeSensors(headers);
    const auto found = index_.find(key);
    if (found != index_.end()) return found->second;
    std::vector<std::shared_ptr<Sensor>> sensors;
    for (std::size_t p = 0; p < headers.size(); ++p) {
        sensors.push_back(createSensor(headers[p], key[p]));
        if (p > 0) sensors.back()->setMaster(sensors.front());
    }
    if (!sensors.empty()) index_.emplace(key, sensors);
    return sensors;
}
