#pragma once

// Setting up a sensor from the first photo opened with it.

#include "image/formats/image_info.h"
#include "image/metadata/meta_data.h"

class Sensor;

// Takes the image size of the header and the band names of the photo's metadata.
void initSensorFromImage(Sensor& sensor, const ImageInfo& header, const MetaData& meta);
