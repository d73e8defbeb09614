/*
 * Converts task parameter values to XML elements and back. On the way out the type tag of the
 * value picks the branch; on the way in the tag of a default does, because the elements themselves
 * carry no type. variantToXml and variantFromXml mirror each other: a kind uses the same child
 * names and the same order of numbers in both, so a change to one branch needs the matching change
 * in the other. The two map functions apply them to one child element per parameter.
 */
#include "tasks/framework/task_params_xml.h"

#include <limits>
#include <sstream>

#include <jsoncpp/json/reader.h>
#include <jsoncpp/json/writer.h>

#include "core/json_helpers.h"
#include "core/palette.h"
#include "core/text_forms.h"
#include "crs/coordinate_system.h"
#include "crs/gl_viewpoint.h"
#include "crs/ortho_projection.h"
#include "geom/bbox.h"
#include "geom/matrix.h"
#include "geom/vector.h"
#include "tasks/framework/task_enums.h"
#include "tasks/framework/task_params_text.h"

namespace {

// Exact comparison of type tags: a value of another kind does not match, even if it could be
// converted to T.
template <class T>
bool is(const Variant& value) {
    return value.type() == Variant::typeTag<T>();
}

// A Variant can have the tag of T and hold no data, so the data pointer is tested before value()
// is called and the fallback stands in.
template <class T>
T payload(const Variant& value, const T& fallback) {
    if (!value.data()) return fallback;
    return value.value<T>();
}

std::string numbers(const double* values, std::size_t count) { return formatDoubles(values, count); }

// Numbers onto the values as far as the text reads; the rest keep what they held.
void readNumbers(const DocNode* node, double* values, std::size_t count) {
    // A missing child leaves the array as the caller filled it, so callers put their defaults in
    // first.
    if (node) parseDoubles(node->text(), values, count);
}

// found tells a missing child from one with empty text, as both return an empty string. Only the
// missing one makes the typed readers below use their fallback.
std::string childText(const DocNode& element, const char* name, bool& found) {
    const DocNode* child = element.findChild(name);
    found = child != nullptr;
    return child ? child->text() : std::string();
}

// The fallback covers a missing child only. Text that is present goes through the Variant
// conversion, and its result is taken as it comes.
std::int32_t childInt(const DocNode& element, const char* name, std::int32_t fallback) {
    bool found = false;
    const std::string text = childText(element, name, found);
    return found ? Variant(text).toInt32() : fallback;
}

double childDouble(const DocNode& element, const char* name, double fallback) {
    bool found = false;
    const std::string text = childText(element, name, found);
    return found ? Variant(text).toDouble() : fallback;
}

// Case matters, and a present child with other text, even empty, reads as false and not as the
// fallback: "True" gives false although the fallback may be true.
bool childBool(const DocNode& element, const char* name, bool fallback) {
    bool found = false;
    const std::string text = childText(element, name, found);
    return found ? (text == "true" || text == "yes" || text == "1") : fallback;
}

// Shared by the projection and the plain coordinate system, so that both store a system in the
// same form.
std::string crsText(const CoordinateSystem& crs) { return crs.wkt(crs.fixedGeoidHeightSet); }

// An inverted box, with its lower corner at the largest double and its upper corner at the most
// negative one. It contains no point, whereas a box of zeros would contain the origin. The negated
// max() is needed because min() of a double is the smallest positive value.
bbox2<double> emptyBox() {
    return bbox2<double>(std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                         -std::numeric_limits<double>::max(), -std::numeric_limits<double>::max());
}

// An entry that is null or has no member carries no value; it is skipped rather than read as black at 0.
Palette paletteFromText(const std::string& text) {
    Json::Value json;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    Json::parseFromStream(builder, in, &json, &errors);
    Palette palette;
    // Parse errors are not reported; what decides is whether an array came out. The text null,
    // which variantToXml writes for an empty palette, ends here as an empty palette too.
    if (!json.isArray()) return palette;
    for (const auto& element : json) {
        if (!element.isObject() || element.empty()) continue;
        PaletteEntry entry;
        readPaletteEntry(entry, element);
        palette.entries.push_back(entry);
    }
    return palette;
}

}  // namespace

void variantToXml(DocNode& element, const Variant& value) {
    if (value.isCustom()) {
        if (is<GLViewpoint>(value)) {
            const GLViewpoint v = payload(value, GLViewpoint());
            element.addChild("cx", Variant(v.width));
            element.addChild("cy", Variant(v.height));
            // formatDoubles takes a pointer to consecutive doubles, so separate fields are first
            // copied into an array; the rotation already is one.
            const double o[3] = {v.coo.x, v.coo.y, v.coo.z};
            element.addChild("O", numbers(o, 3));
            element.addChild("R", numbers(v.rot.m, 9));
            element.addChild("scale", Variant(v.mag));
            element.addChild("angle", Variant(v.fov));
            return;
        }
        if (is<ImageCompression>(value)) {
            // A value without data is written with compression 5 and quality 90, the same numbers
            // variantFromXml takes when these children are missing. Keep the two places equal.
            ImageCompression fallback;
            fallback.tiff_compression = 5;
            fallback.jpeg_quality = 90;
            const ImageCompression c = payload(value, fallback);
            element.addChild("tiff_big", Variant(c.tiff_big));
            element.addChild("tiff_tiled", Variant(c.tiff_tiled));
            element.addChild("tiff_planar", Variant(c.tiff_planar));
            element.addChild("tiff_overviews", Variant(c.tiff_overviews));
            element.addChild("tiff_compression", Variant(c.tiff_compression));
            element.addChild("jpeg_quality", Variant(c.jpeg_quality));
            return;
        }
        if (is<OrthoProjection>(value)) {
            const OrthoProjection p = payload(value, OrthoProjection());
            element.addChild("crs", crsText(p.crs));
            element.addChild("transform", numbers(p.matrix.m, 16));
            element.addChild("surface", Variant(p.type));
            element.addChild("radius", Variant(p.radius));
            // Written only when set. The reader then falls back on what a newly built projection
            // holds, so leaving the child out keeps the value only while that default is false.
            if (p.interior) element.addChild("interior", "true");
            return;
        }
        if (is<CoordinateSystem>(value)) {
            element.setText(crsText(payload(value, CoordinateSystem())));
            return;
        }
        if (is<Palette>(value)) {
            const Palette palette = payload(value, Palette());
            Json::Value json;
            // An empty palette leaves json as null, so the child is still written, with the text
            // null.
            if (!palette.entries.empty()) writePalette(palette, json);
            Json::StreamWriterBuilder builder;
            // An empty indentation makes the writer leave out line breaks, which keeps the JSON on
            // one line inside the element.
            builder["indentation"] = "";
            element.addChild("entries", Json::writeString(builder, json));
            return;
        }
        if (is<bbox2<double>>(value)) {
            // A box without data is written with the inverted corners, not as a box at the origin.
            const bbox2<double> box = payload(value, emptyBox());
            const double lo[2] = {box.x0, box.y0}, hi[2] = {box.x1, box.y1};
            element.addChild("min", numbers(lo, 2));
            element.addChild("max", numbers(hi, 2));
            return;
        }
        if (is<vector2<double>>(value)) {
            const auto v = payload(value, vector2<double>());
            const double d[2] = {v.x, v.y};
            element.setText(numbers(d, 2));
            return;
        }
        if (is<vector3<double>>(value)) {
            const auto v = payload(value, vector3<double>());
            const double d[3] = {v.x, v.y, v.z};
            element.setText(numbers(d, 3));
            return;
        }
        if (is<vector4<double>>(value)) {
            const auto v = payload(value, vector4<double>());
            const double d[4] = {v.x, v.y, v.z, v.w};
            element.setText(numbers(d, 4));
            return;
        }
        if (is<matrix3x3<double>>(value)) {
            // The temporary matrix lives until the end of the statement, so its array stays valid
            // during the call.
            element.setText(numbers(payload(value, matrix3x3<double>()).m, 9));
            return;
        }
        if (is<matrix4x4<double>>(value)) {
            element.setText(numbers(payload(value, matrix4x4<double>()).m, 16));
            return;
        }
        // The custom kinds left over are the task enumerations, stored as plain numbers. For a
        // kind that is not one of them the element gets no text.
        std::int32_t number = 0;
        if (enumVariantValue(value, number)) element.setText(Variant(number));
        return;
    }
    element.setText(value);
}

void encodeTaskParamsXml(DocNode& element, const ParamMap& map) {
    // The child is added before its value is looked at, so a kind without an XML form still leaves
    // an empty element with the parameter's name.
    for (const auto& [name, value] : map) variantToXml(*element.addChild(name), value);
}

// Only the type tag of defaultValue is used, never the value it holds. A missing part takes the
// fallback written here: if the default has a JPEG quality of 75 and the element has no
// jpeg_quality child, the result is 90, not 75.
Variant variantFromXml(const DocNode& element, const Variant& defaultValue) {
    if (defaultValue.isCustom()) {
        if (is<GLViewpoint>(defaultValue)) {
            GLViewpoint v;
            v.width = childInt(element, "cx", v.width);
            v.height = childInt(element, "cy", v.height);
            // Starting from the default position means that a text with only two readable numbers
            // changes x and y and leaves z.
            double o[3] = {v.coo.x, v.coo.y, v.coo.z};
            readNumbers(element.findChild("O"), o, 3);
            v.coo = vector3<double>(o[0], o[1], o[2]);
            readNumbers(element.findChild("R"), v.rot.m, 9);
            v.mag = childDouble(element, "scale", v.mag);
            v.fov = childDouble(element, "angle", v.fov);
            return Variant::fromValue(v);
        }
        if (is<ImageCompression>(defaultValue)) {
            ImageCompression c;
            c.tiff_big = childBool(element, "tiff_big", false);
            c.tiff_tiled = childBool(element, "tiff_tiled", false);
            c.tiff_planar = childBool(element, "tiff_planar", false);
            c.tiff_overviews = childBool(element, "tiff_overviews", false);
            c.tiff_compression = childInt(element, "tiff_compression", 5);
            c.jpeg_quality = childInt(element, "jpeg_quality", 90);
            return Variant::fromValue(c);
        }
        if (is<OrthoProjection>(defaultValue)) {
            CoordinateSystem crs;
            if (const DocNode* node = element.findChild("crs")) crs.init(node->text());
            matrix4x4<double> m;
            readNumbers(element.findChild("transform"), m.m, 16);
            OrthoProjection p;
            p.setCrs(crs);
            p.setMatrix(m);
            // The fallbacks come from p itself after the setters before them have run, so a
            // missing child sets again what the projection holds at that point.
            p.setType(childInt(element, "surface", p.type));
            p.setRadius(childDouble(element, "radius", p.radius));
            p.setInterior(childBool(element, "interior", p.interior));
            return Variant::fromValue(p);
        }
        if (is<CoordinateSystem>(defaultValue)) {
            CoordinateSystem crs;
            crs.init(element.text());
            return Variant::fromValue(crs);
        }
        if (is<Palette>(defaultValue)) {
            const DocNode* entries = element.findChild("entries");
            return Variant::fromValue(entries ? paletteFromText(entries->text()) : Palette());
        }
        if (is<bbox2<double>>(defaultValue)) {
            // Each corner falls back on its own: if min gives 1 and 2 and max is missing, the
            // lower corner is (1, 2) and the upper one stays at the most negative doubles.
            const bbox2<double> empty = emptyBox();
            double lo[2] = {empty.x0, empty.y0}, hi[2] = {empty.x1, empty.y1};
            readNumbers(element.findChild("min"), lo, 2);
            readNumbers(element.findChild("max"), hi, 2);
            return Variant::fromValue(bbox2<double>(lo[0], lo[1], hi[0], hi[1]));
        }
        if (is<vector2<double>>(defaultValue)) {
            // Numbers that the text does not supply stay 0, here and in the longer vectors.
            double d[2] = {0, 0};
            readNumbers(&element, d, 2);
            return Variant::fromValue(vector2<double>(d[0], d[1]));
        }
        if (is<vector3<double>>(defaultValue)) {
            double d[3] = {0, 0, 0};
            readNumbers(&element, d, 3);
            return Variant::fromValue(vector3<double>(d[0], d[1], d[2]));
        }
        if (is<vector4<double>>(defaultValue)) {
            double d[4] = {0, 0, 0, 0};
            readNumbers(&element, d, 4);
            return Variant::fromValue(vector4<double>(d[0], d[1], d[2], d[3]));
        }
        if (is<matrix3x3<double>>(defaultValue)) {
            matrix3x3<double> m;
            readNumbers(&element, m.m, 9);
            return Variant::fromValue(m);
        }
        if (is<matrix4x4<double>>(defaultValue)) {
            matrix4x4<double> m;
            readNumbers(&element, m.m, 16);
            return Variant::fromValue(m);
        }
        // Reached by the enumerations and by custom kinds without a branch above. For the latter
        // enumVariant returns an invalid Variant, and decodeTaskParamsXml drops the parameter.
        return enumVariant(Variant(element.text()).toInt32(), defaultValue.type());
    }
    // The empty text of an empty list reads back as an empty list, not as one empty item.
    if (element.text().empty() &&
        (Variant::isArrayTag(defaultValue.type()) || defaultValue.type() == Variant::StringList))
        return defaultValue.type() == Variant::StringList ? Variant(std::vector<std::string>())
                                                          : Variant(defaultValue.type(), 0);
    Variant value(element.text());
    // Handled apart from the general conversion so that a Bool accepts the same three words as
    // childBool. Other text gives false, so a Bool never comes out invalid.
    if (defaultValue.type() == Variant::Bool) {
        const std::string& text = element.text();
        return Variant(text == "true" || text == "yes" || text == "1");
    }
    if (!value.convertInPlace(defaultValue.type())) return Variant();
    return value;
}

ParamMap decodeTaskParamsXml(const DocNode& element, const ParamMap& defaults) {
    ParamMap result;
    // The loop follows the children, not the defaults: a parameter without a child is absent from
    // the result and is not filled in from its default. If a name occurs twice, the later value
    // that converts wins.
    for (std::size_t i = 0; i < element.childCount(); ++i) {
        const DocNode* child = element.child(i);
        const auto found = defaults.find(child->name());
        if (found == defaults.end()) continue;
        Variant value = variantFromXml(*child, found->second);
        if (value.isValid()) result[child->name()] = value;
    }
    return result;
}
