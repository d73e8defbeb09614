#include "document/xml_elements.h"

#include "geom/value_text.h"

namespace asset_xml {

void writeMetaElement(DocNode& parent, const MetaData& meta) {
    if (meta.size() == 0) return;
    DocNode* element = parent.addChild("meta");
    for (const auto& [name, value] : meta.data()) {
        DocNode* property = element->addChild("property");
        property->setAttribute("name", name);
        property->setAttribute("value", value);
    }
}

MetaData readMetaElement(const DocNode& element) {
    MetaData meta;
    for (const DocNode* property : element.findChildren("property"))
        meta.setValue(property->attribute("name"), property->attribute("value"));
    return meta;
}

void writeRegionElement(DocNode& parent, const oriented_bbox3<double>& region) {
    DocNode* element = parent.addChild("region");
    element->addChild("center", formatDoubles(region.center));
    element->addChild("size", formatDoubles(region.size));
    element->addChild("R", formatDoubles(region.rotation));
}

oriented_bbox3<double> readRegionElement(const DocNode& element) {
    oriented_bbox3<double> region;
    if (const DocNode* center = element.findChild("center")) parseDoubles(center->text(), region.center);
    if (const DocNode* size = element.findChild("size")) parseDoubles(size->text(), region.size);
    if (const DocNode* rotation = element.findChild("R")) parseDoubles(rotation->text(), region.rotation);
    return region;
}

}  // namespace asset_xml
