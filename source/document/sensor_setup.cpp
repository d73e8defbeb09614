/*
 * Sizes a sensor from the image header and names its bands only when the metadata yields names.
 */
#include "document/sensor_setup.h"

#include "document/sensor.h"
#include "image/metadata/photo_bands.h"

void initSensorFromImage(Sensor& sensor, const ImageInfo& header, const MetaData& meta) {
    sensor.setSize(header.width, header.height);
    const std::vector<std::string> names = photoBandNames(meta);
    if (!names.empty()) sensor.setBands(names);
}
