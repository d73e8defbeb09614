#pragma once

// The camera reference record that a photo's metadata gives: its position (disabled for laser scanner stations
// and for the (0, 0) position that receivers write without a fix) and, when asked, its orientation and
// accuracies.

#include "document/camera_base.h"
#include "image/metadata/meta_data.h"

CameraBase::Reference referenceFromMeta(const MetaData& meta, bool loadOrientation, bool loadAccuracy);
