#pragma once

// Element forms that the asset containers share: the "meta" element of an object's metadata and the
// "region" element of a box.

#include "core/doc_node.h"
#include "geom/oriented_bbox.h"
#include "image/metadata/meta_data.h"

namespace asset_xml {

// Appends "meta" with one "property" (name, value) per key; nothing for empty metadata (the form of the
// project documents).
void writeMetaElement(DocNode& parent, const MetaData& meta);
// The properties of a "meta" element; a property without a name or a value is dropped.
MetaData readMetaElement(const DocNode& element);

// Appends "region" with the children "center", "size" and "R" (rotation row by row).
void writeRegionElement(DocNode& parent, const oriented_bbox3<double>& region);
// The box of a "region" element; missing or unreadable children keep the defaults.
oriented_bbox3<double> readRegionElement(const DocNode& element);

}  // namespace asset_xml
