#pragma once

// A photo's embedded metadata (Exif, GPS, TIFF, DNG and multi-picture tags and the XMP packet) as the
// MetaData keys the rest of the system reads, and the reverse view of a photo's keys as image tags.

#include <string>

#include "image/formats/image_tags.h"
#include "image/metadata/meta_data.h"

// Writes the keys of a tag map: copied tags, focal plane resolutions in pixels per millimetre, signed
// decimal GPS degrees, the GPS clock text, a mean black level and the XMP keys. With keepAll every listed
// key and every XMP property of a known namespace is written; without it the descriptive tags are skipped
// and only the XMP keys the system interprets are kept.
void applyImageTags(MetaData& meta, const ImageTagMap& tags, bool keepAll);
// Sets the key to the value's text when the value is valid; an invalid value leaves the key alone.
void setKeyFromTag(MetaData& meta, const std::string& key, const Variant& value);
// The keys of one XMP packet; unreadable packets write nothing.
void applyXmpPacket(MetaData& meta, const std::string& packet, bool keepAll);
// The photo keys that image writers and the mask generation read back, as string items.
ImageTagMap imageTagsFromMetaData(const MetaData& meta);
