/*
 * Converts project values such as metadata, transforms, regions, calibrations and pose references
 * into DocNode elements and back. Each writer adds its element under the parent the caller passes
 * and returns it, or null where there is nothing to store; the matching reader rebuilds the value
 * from the element. Both directions rest on the same small helpers for numbers, flags and number
 * lists, so attribute names, list order and defaults must be changed on both sides together. The
 * functions keep no state between calls: the constant tables for parameter names and vignetting
 * powers are all they share.
 */
#include "document/doc_xml_common.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "core/number_text.h"
#include "core/text_forms.h"
#include "core/variant.h"
#include "camera/calibration_elements.h"
#include "document/project_dump.h"

namespace doc_xml {

// ---- Versions.

VersionNumber version(int major, int minor, int patch) {
    VersionNumber v;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    return v;
}

bool targetOlderThan(const ProjectDump& dump, int major, int minor, int patch) {
    return dump.targetVersion < version(major, minor, patch);
}

void requireVersion(ProjectDump& dump, int major, int minor, int patch) {
    dump.requireVersion(version(major, minor, patch));
}

bool accepts(const ProjectDump& dump, int kind) { return dump.acceptsKey(kind); }

// ---- Attribute values.

std::string numberText(double value) { return Variant(value).toString(); }
std::string floatText(float value) { return Variant(value).toString(); }

// The default stands in only for an absent attribute. One that is present but empty still goes to
// the parser, as it does in doubleAttribute.
std::int64_t intAttribute(const DocNode& node, const std::string& name, std::int64_t defaultValue) {
    if (!node.hasAttribute(name)) return defaultValue;
    return parseInt64(node.attribute(name));
}

double doubleAttribute(const DocNode& node, const std::string& name, double defaultValue) {
    if (!node.hasAttribute(name)) return defaultValue;
    return parseDouble(node.attribute(name));
}

// The match is exact and case-sensitive, so "True" or " 1" reads as false. Through boolAttribute
// this means that an unknown text gives false even where the default is true.
bool boolText(const std::string& text) { return text == "true" || text == "yes" || text == "1"; }

bool boolAttribute(const DocNode& node, const std::string& name, bool defaultValue) {
    if (!node.hasAttribute(name)) return defaultValue;
    return boolText(node.attribute(name));
}

// The value is read as 64 bits first, so that the unsigned spelling of a key does not overflow
// before the range check.
int keyAttribute(const DocNode& node, const std::string& name) {
    const std::int64_t value = intAttribute(node, name, -1);
    // Keys are written as unsigned 32-bit numbers; the document model keeps them as int.
    if (value < -1 || value > 0xFFFFFFFFll) return -1;
    // 4294967295 is -1 written as an unsigned 32-bit number, so both spellings of "no key" end up
    // the same.
    if (value == 0xFFFFFFFFll) return -1;
    return static_cast<int>(value);
}

std::string keyText(int key) { return std::to_string(key); }

// ---- Metadata.

DocNode* writeMeta(DocNode& parent, const MetaData& meta) {
    // Empty metadata leaves no element behind, so callers must expect null here. readMeta takes a
    // null element and turns it back into empty metadata.
    if (meta.size() == 0) return nullptr;
    DocNode* element = parent.addChild("meta");
    for (const auto& [name, value] : meta.data()) {
        DocNode* property = element->addChild("property");
        property->setAttribute("name", name);
        property->setAttribute("value", value);
    }
    return element;
}

MetaData readMeta(const DocNode* element) {
    MetaData meta;
    if (!element) return meta;
    for (const DocNode* property : element->findChildren("property")) {
        const std::string name = property->attribute("name");
        const std::string value = property->attribute("value");
        // A property lacking either its name or its value adds nothing to the result.
        if (!name.empty() && !value.empty()) meta.setValue(name, value);
    }
    return meta;
}

// ---- Number lists.

std::string numbersText(const double* values, std::size_t count) {
    // The blank goes before every value but the first, so there is none at either end, and a count
    // of 0 gives an empty text.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += numberText(values[i]);
    }
    return text;
}

// The list is parsed into a buffer first, so the caller's array is untouched when too few numbers
// are found. Surplus numbers are ignored: "1 2 3 4" read with a count of 3 gives 1, 2, 3 and
// succeeds.
bool readNumbers(const std::string& text, double* values, std::size_t count) {
    std::vector<double> read;
    parseDoubleList(text, read);
    if (read.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) values[i] = read[i];
    return true;
}

std::string matrixText(const matrix3x3<double>& m) { return numbersText(m.m, 9); }

// On failure m keeps what it held, so a caller may preset it.
bool readMatrix(const std::string& text, matrix3x3<double>& m) {
    matrix3x3<double> out;
    if (!readNumbers(text, out.m, 9)) return false;
    m = out;
    return true;
}

std::string vectorText(const vector3<double>& v) {
    const double values[3] = {v.x, v.y, v.z};
    return numbersText(values, 3);
}

bool readVector(const std::string& text, vector3<double>& v) {
    double values[3];
    if (!readNumbers(text, values, 3)) return false;
    v = vector3<double>(values[0], values[1], values[2]);
    return true;
}

// The comparison is exact, without a tolerance: 1e-300 makes the matrix nonzero, while -0.0 still
// counts as zero.
bool isZero(const matrix3x3<double>& m) {
    for (double value : m.m)
        if (value != 0.0) return false;
    return true;
}

// ---- Transforms and regions.

DocNode* writeMatrixTransform(DocNode& parent, const matrix4x4<double>& m) {
    return parent.addChild("transform", numbersText(m.m, 16));
}

matrix4x4<double> readMatrixTransform(const DocNode& element) {
    matrix4x4<double> m;
    // Only fewer than 16 readable numbers lead here; further ones after the sixteenth do no harm.
    if (!readNumbers(element.text(), m.m, 16)) return matrix4x4<double>();
    return m;
}

// Only the parts that are set become children, each with its own lock flag, so a transform with
// nothing set is written as an empty element. The reader also knows two matrix layouts that are
// not produced here.
DocNode* writeTransformElement(DocNode& parent, const Transform& transform) {
    DocNode* element = parent.addChild("transform");
    if (transform.hasRotation) {
        DocNode* child = element->addChild("rotation", matrixText(transform.rotationValue));
        child->setAttribute("locked", transform.rotationLocked ? "true" : "false");
    }
    if (transform.hasTranslation) {
        DocNode* child = element->addChild("translation", vectorText(transform.translationValue));
        child->setAttribute("locked", transform.translationLocked ? "true" : "false");
    }
    if (transform.hasScale) {
        DocNode* child = element->addChild("scale", numberText(transform.scaleValue));
        child->setAttribute("locked", transform.scaleLocked ? "true" : "false");
    }
    return element;
}

// Accepts three layouts: 16 numbers as the element's own text, a "matrix" child, or separate
// rotation, translation and scale children. One unreadable part discards the whole result and
// returns a default Transform, so callers do not get a half-read one.
Transform readTransformElement(const DocNode* element) {
    Transform result;
    if (!element) return result;
    const DocNode* matrix = element->findChild("matrix");
    const DocNode* rotation = element->findChild("rotation");
    const DocNode* translation = element->findChild("translation");
    const DocNode* scale = element->findChild("scale");
    // Without any of the known children the element's text must be the matrix itself. An empty
    // text is how an unset transform looks, and it gives the default Transform.
    if (!matrix && !rotation && !translation && !scale) {
        matrix4x4<double> m;
        if (element->text().empty() || !readNumbers(element->text(), m.m, 16)) return Transform();
        result.setMatrix(m);
        result.setLocked(true);
        return result;
    }
    // The matrix is applied before the separate parts, so a part that stands beside it overrides
    // what the matrix set, both value and lock.
    if (matrix) {
        matrix4x4<double> m;
        if (!readNumbers(matrix->text(), m.m, 16)) return Transform();
        result.setMatrix(m);
        result.setLocked(true);
    }
    // Applies to parts without a "locked" attribute. They count as locked when the transform is
    // completely given, by a matrix or by all three parts; a rotation standing alone, for example,
    // is read as unlocked.
    const bool lockedByDefault = matrix || (rotation && translation && scale);
    if (rotation) {
        matrix3x3<double> r;
        if (!readMatrix(rotation->text(), r)) return Transform();
        result.rotationValue = r;
        result.hasRotation = true;
        result.rotationLocked = boolAttribute(*rotation, "locked", lockedByDefault);
    }
    if (translation) {
        vector3<double> t;
        if (!readVector(translation->text(), t)) return Transform();
        result.translationValue = t;
        result.hasTranslation = true;
        result.translationLocked = boolAttribute(*translation, "locked", lockedByDefault);
    }
    if (scale) {
        double s = 0.0;
        if (!readNumbers(scale->text(), &s, 1)) return Transform();
        result.scaleValue = s;
        result.hasScale = true;
        // Unlike the other two parts, a scale without the attribute is locked even when it stands
        // alone.
        result.scaleLocked = boolAttribute(*scale, "locked", true);
    }
    return result;
}

DocNode* writeRegionElement(DocNode& parent, const oriented_bbox3<double>& region) {
    DocNode* element = parent.addChild("region");
    element->addChild("center", vectorText(region.center));
    element->addChild("size", vectorText(region.size));
    // The box axes one after the other, each of unit length: the transposed rotation with normalised columns.
    double axes[9];
    for (int c = 0; c < 3; ++c) {
        const double x = region.rotation(0, c), y = region.rotation(1, c), z = region.rotation(2, c);
        const double length = std::sqrt(x * x + y * y + z * z);
        // An axis of zero length is divided by 1 instead, so it is written as three zeros and not
        // as NaN.
        const double scale = length == 0.0 ? 1.0 : length;
        // Column c of the rotation fills positions 3c to 3c + 2, so the second axis (c = 1) lands
        // in positions 3, 4 and 5.
        axes[3 * c + 0] = x / scale;
        axes[3 * c + 1] = y / scale;
        axes[3 * c + 2] = z / scale;
    }
    element->addChild("R", numbersText(axes, 9));
    return element;
}

// Children may come in any order, and a repeated one is applied over the earlier. A null element
// gives the default box.
oriented_bbox3<double> readRegionElement(const DocNode* element) {
    oriented_bbox3<double> box;
    if (!element) return box;
    for (const DocNode* child : element->children()) {
        if (child->name() == "center") {
            // The array starts from the current centre, so a component that the parser does not
            // fill keeps its value. Size and axes are handled the same way.
            double v[3] = {box.center.x, box.center.y, box.center.z};
            parseDoubles(child->text(), v, 3);
            box.center = vector3<double>(v[0], v[1], v[2]);
        } else if (child->name() == "size") {
            double v[3] = {box.size.x, box.size.y, box.size.z};
            parseDoubles(child->text(), v, 3);
            box.size = vector3<double>(v[0], v[1], v[2]);
        } else if (child->name() == "R") {
            matrix3x3<double> axes;
            // The text lists the axes one after the other, which is the transpose of the box's
            // rotation. The current rotation is therefore transposed into the buffer before
            // parsing and transposed back afterwards; dropping either loop would swap rows and
            // columns.
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) axes(r, c) = box.rotation(c, r);
            parseDoubles(child->text(), axes.m, 9);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) box.rotation(r, c) = axes(c, r);
        }
    }
    return box;
}

// ---- Calibration.

namespace {

// The position in this table is the parameter's index, used both as the bit number in masks and in
// the index lists of covariances. Moving an entry would change which parameter a mask or list
// refers to; "cx", for example, is index 1 and mask bit 2.
const char* const kParamNames[Calibration::ParamCount] = {"f",  "cx", "cy", "b1", "b2", "b3", "k1", "k2", "k3",
                                                          "k4", "p1", "p2", "p3", "p4", "s1", "s2", "s3", "s4"};

// A linear search with exact, case-sensitive names; -1 marks a word that is not in the table.
int paramIndex(const std::string& word) {
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (word == kParamNames[i]) return i;
    return -1;
}

// Splits at whitespace of any length, so leading, trailing and doubled blanks give no empty words.
std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

}  // namespace

// Names come out in table order: mask 7 has bits 0, 1 and 2 set and gives "f cx cy". Bits beyond
// the table are ignored.
std::string calibrationParamMaskText(int mask) {
    std::vector<int> params;
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (mask & (1 << i)) params.push_back(i);
    return calibrationParamNamesText(params);
}

// The reverse of calibrationParamMaskText: "f k1" has the indices 0 and 6 and gives 1 | 64 = 65.
// Word order and repeats make no difference, an empty text gives mask 0, and an unknown word
// returns false with mask unchanged.
bool parseCalibrationParamMask(const std::string& text, int& mask) {
    std::vector<int> params;
    if (!parseCalibrationParamNames(text, params)) return false;
    int out = 0;
    for (int index : params) out |= 1 << index;
    mask = out;
    return true;
}

std::string calibrationParamNamesText(const std::vector<int>& params) {
    std::string text;
    for (int index : params) {
        // An index outside the table is skipped, which also keeps the array access below within
        // bounds.
        if (index < 0 || index >= Calibration::ParamCount) continue;
        if (!text.empty()) text += ' ';
        text += kParamNames[index];
    }
    return text;
}

// Order and repeats are kept, because a covariance matrix is laid out by the positions in this
// list. An empty text succeeds with an empty list.
bool parseCalibrationParamNames(const std::string& text, std::vector<int>& params) {
    std::vector<int> out;
    for (const std::string& word : words(text)) {
        const int index = paramIndex(word);
        // One unknown word rejects the whole list, and params is left as it was.
        if (index < 0) return false;
        out.push_back(index);
    }
    params = out;
    return true;
}

// The format version picks the layout: from 1.0.0 on the type is an attribute and the size a
// "resolution" child. The parameters themselves are added by the global writeCalibrationParams,
// which gets the same version.
DocNode* writeCalibration(DocNode& parent, const Calibration& c, const VersionNumber& format) {
    DocNode* element = parent.addChild("calibration");
    if (format >= version(1, 0, 0)) {
        const std::string name = ::sensorTypeName(c.type);
        if (!name.empty()) element->setAttribute("type", name);
    }
    // The size is left out only when both sides are 0; with just one of them 0, both are written.
    if (c.width != 0 || c.height != 0) {
        if (format >= version(1, 0, 0)) {
            DocNode* resolution = element->addChild("resolution");
            resolution->setAttribute("width", Variant(static_cast<std::int64_t>(c.width)));
            resolution->setAttribute("height", Variant(static_cast<std::int64_t>(c.height)));
        } else if (format.major == 0 && format.minor == 9 && format.patch == 0) {
            // Exactly 0.9.0 stores the size as two children. Other versions below 1.0.0, such as
            // 0.9.1, get no size from this function.
            element->addChild("width", Variant(static_cast<std::int64_t>(c.width)));
            element->addChild("height", Variant(static_cast<std::int64_t>(c.height)));
        }
    }
    ::writeCalibrationParams(*element, c, format);
    return element;
}

// Takes no version: the layout is recognised from what the element contains. A null element gives
// a default Calibration.
Calibration readCalibration(const DocNode* element) {
    if (!element) return Calibration();
    std::string typeText = element->attribute("type");
    // A "type" child takes precedence over the attribute of the same name.
    if (const DocNode* child = element->findChild("type")) typeText = child->text();
    // Type 1 applies when the element names no type at all.
    int type = 1;
    if (!typeText.empty()) ::sensorTypeFromName(typeText, type);
    std::uint64_t width = 0, height = 0;
    if (const DocNode* child = element->findChild("width")) width = static_cast<std::uint64_t>(parseInt64(child->text()));
    if (const DocNode* child = element->findChild("height"))
        height = static_cast<std::uint64_t>(parseInt64(child->text()));
    // Checked last, so "resolution" wins over separate width and height children. An attribute
    // missing from it gives 0 rather than falling back to those children.
    if (const DocNode* resolution = element->findChild("resolution")) {
        width = static_cast<std::uint64_t>(intAttribute(*resolution, "width", 0));
        height = static_cast<std::uint64_t>(intAttribute(*resolution, "height", 0));
    }
    Calibration c(type, width, height);
    ::readCalibrationParams(*element, c);
    return c;
}

// Without parameters no element is written and null is returned. The coefficients follow the order
// of the parameter names, so the two children belong together.
DocNode* writeCovariance(DocNode& parent, const Calibration::Covariance& covariance) {
    if (covariance.params.empty()) return nullptr;
    DocNode* element = parent.addChild("covariance");
    element->addChild("params", calibrationParamNamesText(covariance.params));
    element->addChild("coeffs", numbersText(covariance.matrix.data(), covariance.matrix.size()));
    return element;
}

// Returns an empty covariance when either child is missing or a parameter name is unknown, since
// coefficients cannot be assigned without their names.
Calibration::Covariance readCovariance(const DocNode& element) {
    Calibration::Covariance out;
    const DocNode* params = element.findChild("params");
    const DocNode* coeffs = element.findChild("coeffs");
    if (!params || !coeffs) return out;
    if (!parseCalibrationParamNames(params->text(), out.params)) return Calibration::Covariance();
    parseDoubleList(coeffs->text(), out.matrix);
    // The matrix is square over the listed parameters: 4 names need 16 coefficients.
    const std::size_t n = out.params.size() * out.params.size();
    if (out.matrix.size() != n) {
        std::cerr << "Warning: wrong covariance matrix size" << std::endl;
        // A wrong count is reported but not refused. Surplus coefficients are cut off at the end
        // and missing ones are filled with zeros: 3 names with 7 numbers give 9 entries, the last
        // two 0.
        out.matrix.resize(n, 0.0);
    }
    return out;
}

namespace {

// The (i, j) powers of x and y of the ten coefficients, in their stored order.
const int kPowers[10][2] = {{0, 0}, {1, 0}, {0, 1}, {2, 0}, {0, 2}, {1, 1}, {3, 0}, {0, 3}, {2, 1}, {1, 2}};

void writeBand(DocNode& parent, const Vignetting::ChannelTransform& band) {
    const auto gain = band.exponentCoefficients();
    for (int k = 0; k < 10; ++k) {
        // Zero coefficients are left out; readBand starts from zeros, so they come back unchanged.
        if (gain[k] == 0.0) continue;
        DocNode* coeff = parent.addChild("coeff", numberText(gain[k]));
        // The powers identify the coefficient, as its index k is not stored: k = 8 is written as i
        // = 2, j = 1.
        coeff->setAttribute("i", Variant(kPowers[k][0]));
        coeff->setAttribute("j", Variant(kPowers[k][1]));
    }
    // The additive part of the correction has no element of its own in older documents; it travels beside
    // the gain so that a save keeps it.
    const auto offset = band.offsetCoefficients();
    for (int k = 0; k < 10; ++k) {
        if (offset[k] == 0.0) continue;
        DocNode* coeff = parent.addChild("offset", numberText(offset[k]));
        coeff->setAttribute("i", Variant(kPowers[k][0]));
        coeff->setAttribute("j", Variant(kPowers[k][1]));
    }
}

// Coefficients are placed by their powers, not by their position, so children may come in any
// order. A missing "i" or "j" counts as 0.
Vignetting::ChannelTransform readBand(const DocNode& element) {
    // The braces zero both arrays, which gives omitted coefficients their value.
    std::array<double, 10> gain{}, offset{};
    for (const DocNode* child : element.children()) {
        const bool isGain = child->name() == "coeff";
        if (!isGain && child->name() != "offset") continue;
        const int i = static_cast<int>(intAttribute(*child, "i", 0));
        const int j = static_cast<int>(intAttribute(*child, "j", 0));
        // A pair that is not in the table, such as i = 2 and j = 2, matches no entry and is
        // ignored. If a pair occurs twice, the later child wins.
        for (int k = 0; k < 10; ++k)
            if (kPowers[k][0] == i && kPowers[k][1] == j) (isGain ? gain : offset)[k] = parseDouble(child->text());
    }
    Vignetting::ChannelTransform band;
    band.setExponentCoefficients(gain);
    band.setOffsetCoefficients(offset);
    return band;
}

}  // namespace

DocNode* writeVignetting(DocNode& parent, const Vignetting& vignetting) {
    if (vignetting.bands.empty()) return nullptr;
    DocNode* element = parent.addChild("vignetting");
    // A single band puts its coefficients directly into the element; several get a "band" child
    // each, in order. readVignetting tells the two layouts apart by the presence of such children.
    if (vignetting.bands.size() == 1) {
        writeBand(*element, vignetting.bands.front());
    } else {
        for (const auto& band : vignetting.bands) writeBand(*element->addChild("band"), band);
    }
    return element;
}

Vignetting readVignetting(const DocNode& element) {
    Vignetting out;
    const auto bands = element.findChildren("band");
    // Without "band" children the element itself is read as the one band. The result therefore has
    // at least one band, even for an empty element, where all coefficients are zero.
    if (bands.empty()) {
        out.bands.push_back(readBand(element));
    } else {
        for (const DocNode* band : bands) out.bands.push_back(readBand(*band));
    }
    return out;
}

// ---- References.

namespace {

void writeLocation(DocNode& node, const vector3<double>& location) {
    node.setAttribute("x", numberText(location.x));
    node.setAttribute("y", numberText(location.y));
    node.setAttribute("z", numberText(location.z));
}

// Picks the shortest form that loses nothing: (1, 1, 1) becomes sxyz = 1, (2, 2, 5) becomes sxy =
// 2 and sz = 5. Only the first two components can be paired, so (1, 2, 2) needs all three
// attributes.
void writeLocationAccuracy(DocNode& node, const vector3<double>& a) {
    if (!(a.x == a.y)) {
        node.setAttribute("sx", numberText(a.x));
        node.setAttribute("sy", numberText(a.y));
        node.setAttribute("sz", numberText(a.z));
    } else if (!(a.y == a.z)) {
        node.setAttribute("sxy", numberText(a.x));
        node.setAttribute("sz", numberText(a.z));
    } else {
        node.setAttribute("sxyz", numberText(a.x));
    }
}

// The pairing depends on the convention. With ypr the last two components share "spr", so (3, 1,
// 1) gives syaw = 3 and spr = 1; otherwise the first two share "sab", so the same values need sa,
// sb and sc.
void writeRotationAccuracy(DocNode& node, const vector3<double>& a, bool ypr) {
    if (ypr) {
        if (!(a.y == a.z)) {
            node.setAttribute("syaw", numberText(a.x));
            node.setAttribute("spitch", numberText(a.y));
            node.setAttribute("sroll", numberText(a.z));
        } else if (!(a.x == a.y)) {
            node.setAttribute("syaw", numberText(a.x));
            node.setAttribute("spr", numberText(a.z));
        } else {
            node.setAttribute("sypr", numberText(a.x));
        }
    } else {
        if (!(a.x == a.y)) {
            node.setAttribute("sa", numberText(a.x));
            node.setAttribute("sb", numberText(a.y));
            node.setAttribute("sc", numberText(a.z));
        } else if (!(a.y == a.z)) {
            node.setAttribute("sab", numberText(a.x));
            node.setAttribute("sc", numberText(a.z));
        } else {
            node.setAttribute("sabc", numberText(a.x));
        }
    }
}

bool readLocation(const DocNode& node, vector3<double>& location) {
    if (node.hasAttribute("x") || node.hasAttribute("y") || node.hasAttribute("z")) {
        // Any one of x, y and z commits to this form: an incomplete set fails and does not fall
        // back to "location".
        if (!(node.hasAttribute("x") && node.hasAttribute("y") && node.hasAttribute("z"))) return false;
        location = vector3<double>(doubleAttribute(node, "x", 0), doubleAttribute(node, "y", 0),
                                   doubleAttribute(node, "z", 0));
        return true;
    }
    if (node.hasAttribute("location")) return readVector(node.attribute("location"), location);
    return false;
}

// Three forms are tried in turn. An incomplete yaw, pitch and roll set fails at once, while an
// incomplete a, b and c set still lets "rotation" be tried. On failure the output is not assigned
// from a partial set.
bool readRotation(const DocNode& node, vector3<double>& rotation) {
    if (node.hasAttribute("yaw") || node.hasAttribute("pitch") || node.hasAttribute("roll")) {
        if (!(node.hasAttribute("yaw") && node.hasAttribute("pitch") && node.hasAttribute("roll"))) return false;
        rotation = vector3<double>(doubleAttribute(node, "yaw", 0), doubleAttribute(node, "pitch", 0),
                                   doubleAttribute(node, "roll", 0));
        return true;
    }
    if (node.hasAttribute("a") && node.hasAttribute("b") && node.hasAttribute("c")) {
        rotation = vector3<double>(doubleAttribute(node, "a", 0), doubleAttribute(node, "b", 0),
                                   doubleAttribute(node, "c", 0));
        return true;
    }
    if (node.hasAttribute("rotation")) return readVector(node.attribute("rotation"), rotation);
    return false;
}

// Accuracy from its attribute forms: three components, a pair and a third, or one for all; also the older
// "accuracy" text with slashes.
bool readAccuracy(const DocNode& node, const char* all, const char* pairName, const char* const single[3],
                  const char* older, vector3<double>& out) {
    // The forms are applied from the general to the specific, so a narrower attribute overrides a
    // wider one: sxyz = 1 with sz = 3 gives (1, 1, 3). Changing the order would change such mixed
    // records.
    bool found = false;
    // Works on a copy that starts from the caller's values: components that no attribute names
    // keep them, and out is written only if something was found.
    vector3<double> a = out;
    // The parser stands left of the || so that it runs even when found is already true; swapping
    // the operands would skip it.
    if (older && node.hasAttribute(older)) found = parseAccuracyText(node.attribute(older), a) || found;
    if (node.hasAttribute(all)) found = parseAccuracyText(node.attribute(all), a) || found;
    if (pairName && node.hasAttribute(pairName)) {
        const double value = doubleAttribute(node, pairName, 0);
        a.x = value;
        a.y = value;
        found = true;
    }
    for (int k = 0; k < 3; ++k)
        if (node.hasAttribute(single[k])) {
            const double value = doubleAttribute(node, single[k], 0);
            (k == 0 ? a.x : k == 1 ? a.y : a.z) = value;
            found = true;
        }
    if (found) out = a;
    return found;
}

bool readLocationAccuracy(const DocNode& node, vector3<double>& out) {
    static const char* const kSingle[3] = {"sx", "sy", "sz"};
    return readAccuracy(node, "sxyz", "sxy", kSingle, "accuracy", out);
}

// Reads the names of both angle conventions into the same vector, so the caller need not know
// which one was written. If both occur, the second set overrides the first.
bool readRotationAccuracy(const DocNode& node, vector3<double>& out) {
    static const char* const kYpr[3] = {"syaw", "spitch", "sroll"};
    static const char* const kAbc[3] = {"sa", "sb", "sc"};
    bool found = readAccuracy(node, "sypr", nullptr, kYpr, nullptr, out);
    // The shared reader can only pair the first two components, whereas "spr" covers the last two,
    // so it is handled here. It comes after the single names and therefore overrides spitch and
    // sroll; sypr = 2 with spr = 1 gives (2, 1, 1).
    if (node.hasAttribute("spr")) {
        const double value = doubleAttribute(node, "spr", 0);
        out.y = value;
        out.z = value;
        found = true;
    }
    found = readAccuracy(node, "sabc", "sab", kAbc, nullptr, out) || found;
    return found;
}

// Cameras and sensors share the layout of their reference records.
template <class R>
DocNode* writePoseReference(DocNode& parent, const R& reference, bool ypr) {
    DocNode* element = parent.addChild("reference");
    if (reference.hasLocation) writeLocation(*element, reference.location);
    if (reference.hasRotation) {
        if (ypr) {
            element->setAttribute("yaw", numberText(reference.rotation.x));
            element->setAttribute("pitch", numberText(reference.rotation.y));
            element->setAttribute("roll", numberText(reference.rotation.z));
        } else {
            element->setAttribute("rotation", vectorText(reference.rotation));
        }
    }
    // An accuracy is written only along with the value it belongs to.
    if (reference.hasLocation && reference.hasLocationAccuracy)
        writeLocationAccuracy(*element, reference.locationAccuracy);
    if (reference.hasRotation && reference.hasRotationAccuracy)
        writeRotationAccuracy(*element, reference.rotationAccuracy, ypr);
    // One flag normally serves both halves: the location's if there is a location, else the
    // rotation's.
    element->setAttribute("enabled",
                          (reference.hasLocation ? reference.locationEnabled : reference.rotationEnabled) ? "true"
                                                                                                           : "false");
    // The second flag appears only when both halves exist and disagree. The reader lets a missing
    // "rotation_enabled" follow "enabled", so leaving it out when they agree loses nothing.
    if (reference.hasLocation && reference.hasRotation && reference.rotationEnabled != reference.locationEnabled)
        element->setAttribute("rotation_enabled", reference.rotationEnabled ? "true" : "false");
    return element;
}

// Zero fails the test, and so does NaN, because comparisons with it are false.
bool positive(const vector3<double>& v) { return v.x > 0.0 && v.y > 0.0 && v.z > 0.0; }

// Cameras take an accuracy only when every component is positive; sensors take whatever is there.
template <class R>
void readPoseReference(const DocNode& element, R& reference, bool requirePositive) {
    reference.hasLocation = readLocation(element, reference.location);
    reference.hasRotation = readRotation(element, reference.rotation);
    vector3<double> accuracy;
    // With requirePositive a location accuracy also needs a readable location; the rotation
    // accuracy below has no such tie to its rotation.
    if (readLocationAccuracy(element, accuracy) && (!requirePositive || (reference.hasLocation && positive(accuracy)))) {
        reference.locationAccuracy = accuracy;
        reference.hasLocationAccuracy = true;
    }
    // readRotationAccuracy keeps components that no attribute names, so without this reset the
    // location's figures could end up in the rotation accuracy.
    accuracy = vector3<double>();
    if (readRotationAccuracy(element, accuracy) && (!requirePositive || positive(accuracy))) {
        reference.rotationAccuracy = accuracy;
        reference.hasRotationAccuracy = true;
    }
    reference.locationEnabled = boolAttribute(element, "enabled", true);
    // Must follow the line above, whose result is the default here.
    reference.rotationEnabled = boolAttribute(element, "rotation_enabled", reference.locationEnabled);
}

}  // namespace

// "2//5" splits into "2", "" and "5" and gives (2, 2, 5). An empty first field has nothing before
// it and counts as 0, so "/3/" gives (0, 3, 3). With slashes, any count of fields other than three
// returns false and leaves values alone.
bool parseAccuracyText(const std::string& text, vector3<double>& values) {
    if (text.find('/') == std::string::npos) {
        const double value = parseDouble(text);
        values = vector3<double>(value, value, value);
        return true;
    }
    std::vector<std::string> fields;
    std::string field;
    for (char ch : text) {
        if (ch == '/') {
            fields.push_back(field);
            field.clear();
        } else {
            field += ch;
        }
    }
    // The last field has no slash after it, so it is added here; for a text ending in "/" it is
    // empty.
    fields.push_back(field);
    if (fields.size() != 3) return false;
    double out[3];
    double previous = 0.0;
    for (int i = 0; i < 3; ++i) {
        out[i] = fields[i].empty() ? previous : parseDouble(fields[i]);
        previous = out[i];
    }
    values = vector3<double>(out[0], out[1], out[2]);
    return true;
}

DocNode* writeCameraReference(DocNode& parent, const CameraBase::Reference& reference, int eulerAngles) {
    return writePoseReference(parent, reference, eulerAngles == 1);
}

// The angle convention is not needed for reading, since the attribute names show which form was
// written.
CameraBase::Reference readCameraReference(const DocNode& element, int) {
    CameraBase::Reference reference;
    readPoseReference(element, reference, true);
    return reference;
}

DocNode* writeSensorReference(DocNode& parent, const Sensor::Reference& reference) {
    // Sensors keep their angles as one triple whatever the chunk's convention.
    return writePoseReference(parent, reference, false);
}

Sensor::Reference readSensorReference(const DocNode& element) {
    Sensor::Reference reference;
    readPoseReference(element, reference, false);
    return reference;
}

DocNode* writeMarkerReference(DocNode& parent, const MarkerBase::Reference& reference) {
    DocNode* element = parent.addChild("reference");
    writeLocation(*element, reference.location);
    if (reference.hasAccuracy) writeLocationAccuracy(*element, reference.accuracy);
    element->setAttribute("enabled", reference.enabled ? "true" : "false");
    return element;
}

MarkerBase::Reference readMarkerReference(const DocNode& element) {
    MarkerBase::Reference reference;
    reference.hasLocation = readLocation(element, reference.location);
    vector3<double> accuracy;
    // A marker accuracy is taken when all components are positive or all are exactly zero. A
    // mixture such as (1, 1, 0) is dropped, leaving hasAccuracy as it was constructed.
    if (readLocationAccuracy(element, accuracy) &&
        (positive(accuracy) || (accuracy.x == 0.0 && accuracy.y == 0.0 && accuracy.z == 0.0))) {
        reference.accuracy = accuracy;
        reference.hasAccuracy = true;
    }
    reference.enabled = boolAttribute(element, "enabled", true);
    return reference;
}

DocNode* writeScalebarReference(DocNode& parent, const ScalebarBase::Reference& reference) {
    DocNode* element = parent.addChild("reference");
    element->setAttribute("d", numberText(reference.distance));
    if (reference.accuracyPresent) element->setAttribute("accuracy", numberText(reference.accuracy));
    element->setAttribute("enabled", reference.enabled ? "true" : "false");
    return element;
}

ScalebarBase::Reference readScalebarReference(const DocNode& element) {
    ScalebarBase::Reference reference;
    // The default of -1 lies outside the accepted range, while a stored distance of 0 is valid and
    // counts as present. A negative one is treated like a missing one.
    const double distance = doubleAttribute(element, "d", -1.0);
    if (element.hasAttribute("d") && distance >= 0.0) {
        reference.distance = distance;
        reference.distancePresent = true;
    }
    const double accuracy = doubleAttribute(element, "accuracy", 0.0);
    // Here zero means no accuracy, unlike for markers, where three zeros are accepted.
    if (accuracy > 0.0) {
        reference.accuracy = accuracy;
        reference.accuracyPresent = true;
    }
    reference.enabled = boolAttribute(element, "enabled", true);
    return reference;
}

// ---- Coordinate systems.

CoordinateSystem defaultGlobalCrs(const CoordinateSystem& crs) {
    // An invalid system gives an invalid result, which callers can tell apart from the "LOCAL"
    // system below.
    if (!crs.isValid()) return CoordinateSystem();
    // Local systems have no geocentric companion; their world is the local frame itself.
    if (crs.kind == CrsGeocentric || crs.kind == CrsLocal) return CoordinateSystem("LOCAL");
    // Code 7405 takes the geocentric system of 4258 instead of its own, so this test has to come
    // before the general return.
    if (crs.code == 7405) return CoordinateSystem(4258).geoccs();
    return crs.geoccs();
}

CoordinateSystem crsFromText(const std::string& text) {
    CoordinateSystem crs;
    // After a failed init a fresh object is returned rather than crs, so nothing that init may
    // have set reaches the caller.
    if (text.empty() || !crs.init(text)) return CoordinateSystem();
    return crs;
}

}  // namespace doc_xml
