/*
 * Converts metadata and oriented boxes to and from child elements of an XML node. Metadata is
 * passed to the shared doc_xml helpers. A box is stored as number text under three tags that the
 * reader looks up by the same names, so both sides must change together.
 */
#include "document/xml_elements.h"

#include "document/doc_xml_common.h"
#include "geom/value_text.h"

namespace asset_xml {

void writeMetaElement(DocNode& parent, const MetaData& meta) { doc_xml::writeMeta(parent, meta); }

MetaData readMetaElement(const DocNode& element) { return doc_xml::readMeta(&element); }

void writeRegionElement(DocNode& parent, const oriented_bbox3<double>& region) {
    DocNode* element = parent.addChild("region");
    element->addChild("center", formatDoubles(region.center));
    element->addChild("size", formatDoubles(region.size));
    element->addChild("R", formatDoubles(region.rotation));
}

oriented_bbox3<double> readRegionElement(const DocNode& element) {
    oriented_bbox3<double> region;
    // Each part is looked up separately, so a missing one does not stop the others from being
    // read.
    if (const DocNode* center = element.findChild("center")) parseDoubles(center->text(), region.center);
    if (const DocNode* size = element.findChild("size")) parseDoubles(size->text(), region.size);
    if (const DocNode* rotation = element.findChild("R")) parseDoubles(rotation->text(), region.rotation);
    return region;
}

}  // namespace asset_xml
