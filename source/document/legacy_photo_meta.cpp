/*
 * Goes over a photo element's children, looks each "meta" name up in a fixed table and stores the
 * value text, converted to the type of its table row, under that row's tag number. The table alone
 * decides which names are known, how they are parsed and when a value is dropped, so a further
 * property needs just a new row.
 */
#include "document/legacy_photo_meta.h"

#include "core/doc_node.h"

#include <cstdlib>

namespace {

enum class Kind { Integer, Real, Text };

struct LegacyField {
    const char* name;
    int field;
    Kind kind;
    bool skipZero;  // an exact "0" means "not recorded"; texts skip only when empty
};

// Names are unique here, so the search can stop at its first match.
const LegacyField kFields[] = {
    {"width", 0, Kind::Integer, false},
    {"height", 1, Kind::Integer, false},
    {"make", ImageTag::Make, Kind::Text, false},
    {"model", ImageTag::Model, Kind::Text, false},
    {"date", ImageTag::DateTime, Kind::Text, false},
    {"exposure", ImageTag::ExposureTime, Kind::Real, true},
    {"shutter", ImageTag::ShutterSpeedValue, Kind::Real, true},
    {"aperture", ImageTag::ApertureValue, Kind::Real, true},
    {"fnumber", ImageTag::FNumber, Kind::Real, true},
    {"flength", ImageTag::FocalLength, Kind::Real, true},
    {"orientation", ImageTag::Orientation, Kind::Integer, true},
    {"iso", ImageTag::ISOSpeedRatings, Kind::Integer, true},
    {"flength35mm", ImageTag::FocalLengthIn35mmFilm, Kind::Real, true},
    {"fplane_xres", ImageTag::FocalPlaneXResolution, Kind::Real, true},
    {"fplane_yres", ImageTag::FocalPlaneYResolution, Kind::Real, true},
};

}  // namespace

void readLegacyPhotoMeta(const DocNode& element, ImageTagMap& fields) {
    for (const DocNode* child : element.children()) {
        if (child->name() != "meta") continue;
        const std::string name = child->hasAttribute("name") ? child->attribute("name") : std::string();
        const std::string value = child->hasAttribute("value") ? child->attribute("value") : std::string();
        for (const LegacyField& entry : kFields) {
            if (name != entry.name) continue;
            // This break leaves the table search, not the switch, so a value stored earlier stays:
            // "make" given as "A" and then as "" keeps "A".
            if (entry.kind == Kind::Text && value.empty()) break;
            // Compares text, not numbers: "0" is dropped for "fnumber", while "0.0" is stored as
            // 0. A "width" of "0" is stored as well.
            if (entry.skipZero && value == "0") break;
            switch (entry.kind) {
            case Kind::Integer:
                // strtol takes the leading digits and gives 0 when there are none, so "12px"
                // becomes 12 and a missing value becomes 0.
                fields[entry.field] = Variant(static_cast<int>(std::strtol(value.c_str(), nullptr, 10)));
                break;
            case Kind::Real:
                fields[entry.field] = Variant(static_cast<float>(std::strtod(value.c_str(), nullptr)));
                break;
            case Kind::Text:
                fields[entry.field] = Variant(value);
                break;
            }
            break;
        }
    }
}
