#pragma once

// Photo properties of older one-file documents and of the lens calibration tool's projects: a flat list of
// <meta name="..." value="..."/> children inside a photo element, by short names ("make", "flength",
// "fplane_xres", ...). They are read into image tag fields (numbered as ImageTag: 0 and 1 the image size),
// which applyImageTags turns into the photo's metadata keys.

#include "image/formats/image_info.h"
#include "image/formats/image_tags.h"

class DocNode;

// Fills `fields` from the element's <meta> children in document order; later entries of a name win,
// unknown names and other children are ignored, empty texts and an exact "0" are skipped as the
// properties list never meant them as values. Never fails.
void readLegacyPhotoMeta(const DocNode& element, ImageTagMap& fields);
