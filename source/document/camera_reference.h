#pragma once

// A camera's reference data from the metadata of its photo: the position and angles the photo records,
// with their accuracies, and the rules that keep positions out of referencing that cannot serve as
// geographic references (laser-scan stations, a GPS fix at zero latitude and longitude).

#include "document/camera_base.h"
#include "image/metadata/meta_data.h"

// Fills `out` from the metadata; whatever is not found keeps the default record's value.
void cameraReferenceFromMeta(CameraBase::Reference& out, const MetaData& meta, bool loadRotation, bool loadAccuracy);
