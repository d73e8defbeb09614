/*
 * Reads and writes camera records as phini XML documents and converts them to and from the
 * program's Calibration. Between record and XML stands PhiniValueList, a flat list of dotted keys:
 * writing turns each dot into a level of nested elements, and reading joins the levels again
 * before the record looks up its keys. Distortion is computed in millimetres on an image plane
 * with y up, and project turns the result into pixels with rows counted down. Both fits rest on
 * project, and fieldOf gives the solver and the dictionary one shared order of the ten parameters.
 */
#include "camera/formats/photomod_calibration.h"

#include "camera/calibration_conversion.h"
#include "core/doc_node.h"
#include "core/number_text.h"
#include "core/text_utils.h"

#include <libxml/tree.h>

#include <ctime>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>

namespace {

constexpr int kFields = 10;  // focus, principal point x and y, k1-k3, p1, p2, b1, b2

// The order here is the parameter order of the fit, so the derivatives in fitToCalibration and the
// keys in todict must follow it. The index must lie in 0 to 9, and the pointer is good only while
// m lives.
double* fieldOf(PhotomodCalibration& m, int i) {
    double* fields[kFields] = {&m.focus, &m.principalPointX, &m.principalPointY, &m.k1, &m.k2, &m.k3,
                               &m.p1,    &m.p2,              &m.b1,              &m.b2};
    return fields[i];
}

// Freeing the document also frees the nodes linked into it, so the raw node pointers in
// writePhiniDocument need no release of their own.
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
// Buffers that libxml2 allocates have to go back through its own xmlFree, not through delete.
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// Borrows the string's buffer. A temporary argument lives until the end of the full expression,
// which covers the libxml2 call it is passed to, but the pointer must not be stored.
const xmlChar* xml(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }

}  // namespace

// An unknown key is added with an empty Variant, so merely looking one up changes the list; test
// with contains first, as read does. Entries keep the order of first insertion, and assigning to a
// known key replaces its value in place.
Variant& PhiniValueList::value(const std::string& key) {
    for (auto& entry : entries_)
        if (entry.first == key) return entry.second;
    entries_.emplace_back(key, Variant());
    return entries_.back().second;
}

bool PhiniValueList::contains(const std::string& key) const {
    for (const auto& entry : entries_)
        if (entry.first == key) return true;
    return false;
}

// Entries become nested elements: "int_or.pixel_size.x" makes an x element named int_or, inside it
// an x element named pixel_size, and inside that a d element named x holding the value. The output
// follows the order of the list.
bool writePhiniDocument(const PhiniValueList& list, std::ostream& out) {
    std::unique_ptr<xmlDoc, XmlDocFree> doc(xmlNewDoc(xml("1.0")));
    if (!doc) throw std::bad_alloc();
    xmlCreateIntSubset(doc.get(), xml("phini"), nullptr, xml("phini4.dtd"));
    xmlNode* root = xmlNewNode(nullptr, xml("phini"));
    xmlDocSetRootElement(doc.get(), root);
    // Maps each dotted prefix to its element, so "int_or.pixel_size.y" goes into the pixel_size
    // element that the x entry made instead of opening a second one.
    std::map<std::string, xmlNode*> made;
    for (const auto& [key, value] : list.entries()) {
        const std::vector<std::string> parts = split(key, ".", false);
        if (parts.empty()) continue;
        const char* leaf;
        switch (value.type()) {
            case Variant::Int32: leaf = "i"; break;
            case Variant::Double: leaf = "d"; break;
            case Variant::String: leaf = "s"; break;
            case Variant::StringList: leaf = "x"; break;
            default: leaf = nullptr; break;
        }
        // Types without an element name, the empty Variant among them, are left out of the
        // document.
        if (!leaf) continue;
        xmlNode* current = root;
        std::string prefix;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            prefix += (i ? "." : "") + parts[i];
            const auto it = made.find(prefix);
            if (it != made.end()) {
                current = it->second;
                continue;
            }
            // Every part but the last is a container, whatever the type of the value.
            xmlNode* node = xmlNewChild(current, nullptr, xml(i + 1 < parts.size() ? "x" : leaf), nullptr);
            xmlNewProp(node, xml("n"), xml(parts[i]));
            made[prefix] = node;
            current = node;
        }
        if (value.type() == Variant::StringList) {
            // List items carry no name, and an empty list leaves a bare x element. As
            // readPhiniElements skips unnamed elements, a list adds no key when the document is
            // read back.
            for (const std::string& text : value.toStringList()) {
                xmlNode* s = xmlNewChild(current, nullptr, xml("s"), nullptr);
                xmlNewProp(s, xml("v"), xml(text));
            }
        } else {
            xmlNewProp(current, xml("v"), xml(value.toString()));
        }
    }
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &bytes, &size, "UTF-8", 1);
    // Takes ownership before the check and the write, so the buffer is released even if the stream
    // throws.
    const std::unique_ptr<xmlChar, XmlCharFree> owned(bytes);
    if (!bytes) throw std::bad_alloc();
    out.write(reinterpret_cast<const char*>(bytes), size);
    return true;
}

// Walks the tree depth first; prefix is empty at the root and otherwise ends in a dot. Element
// names are compared without regard to case, but the n attribute enters the key unchanged. An
// unnamed container is skipped with all it holds, and a repeated key keeps its last value.
void readPhiniElements(PhiniValueList& list, const DocNode& element, const std::string& prefix) {
    for (const DocNode* child : element.children()) {
        const std::string kind = toLower(child->name());
        const std::string n = child->attribute("n");
        const std::string v = child->attribute("v");
        if (n.empty()) continue;
        if (kind == "x") {
            readPhiniElements(list, *child, prefix + n + ".");
            continue;
        }
        // An empty value adds no key, so a required field left blank counts as missing in read.
        if (v.empty()) continue;
        if (kind == "s") list.value(prefix + n) = Variant(v);
        if (kind == "i") list.value(prefix + n) = Variant::fromInt(parseInt(v));
        if (kind == "d") list.value(prefix + n) = Variant::fromDouble(parseDouble(v));
    }
}

bool readPhiniDocument(PhiniValueList& list, std::istream& in) {
    if (in.fail()) return false;
    const std::unique_ptr<DocNode> root = parseXmlStream(in);
    if (!root || root->name() != "phini") return false;
    readPhiniElements(list, *root, std::string());
    return true;
}

// The distortion is evaluated at the ideal point, measured from the principal point, and
// subtracted. With focus 50, pixels of 0.005 mm, width 4000 and principal point 0, the ray (0.1,
// 0, 1) gives x = 5 mm and column 3000; k1 = 1e-5 makes dx = 0.00125 mm and the column 2999.75.
// P.z must not be zero.
vector2<double> PhotomodCalibration::project(const vector3<double>& P) const {
    const double x = focus * P.x / P.z, y = -focus * P.y / P.z;
    const double r2 = x * x + y * y;
    const double g = r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dx = p1 * (r2 + 2.0 * x * x) + 2.0 * p2 * x * y + x * g + b1 * x + b2 * y;
    const double dy = p2 * (r2 + 2.0 * y * y) + 2.0 * p1 * x * y + y * g;
    return {static_cast<double>(width) / 2.0 + (x + principalPointX - dx) / pixelSizeX,
            static_cast<double>(height) / 2.0 - (y + principalPointY - dy) / pixelSizeY};
}

bool PhotomodCalibration::fitCalibration(Calibration& out, Calibration::Covariance& covariance) const {
    // Focus and pixel sizes are divisors below and in project, so they are checked before a ray is
    // formed.
    if (width == 0 || height == 0 || !positiveFinite(focus) || !positiveFinite(pixelSizeX) ||
        !positiveFinite(pixelSizeY))
        return false;
    // The first two arguments are the sensor sides over the focus, the image's extent in x / z and
    // y / z: 4000 pixels of 0.005 mm at focus 50 give 0.4.
    const std::vector<CalibrationSample> samples = rayGridSamples(
        static_cast<double>(width) * pixelSizeX / focus, static_cast<double>(height) * pixelSizeY / focus, 99,
        [this](const vector3<double>& ray) { return project(ray); });
    return initializeFromSamples(out, static_cast<int>(SensorType::Frame), width, height, samples, covariance, 3551);
}

Calibration PhotomodCalibration::toCalibration() const { return calibrationOfRecord(*this); }

bool PhotomodCalibration::fitToCalibration(const Calibration& c, const vector2<double>& pixelSize) {
    width = c.width;
    height = c.height;
    pixelSizeX = pixelSize.x;
    pixelSizeY = pixelSize.y;
    // Pixels to millimetres: f = 10000 px at 0.005 mm per pixel starts at 50 mm.
    focus = pixelSize.y * c.f;
    principalPointX = principalPointY = k1 = k2 = k3 = p1 = p2 = b1 = b2 = 0.0;
    // Image size and pixel size stay fixed during the fit. Pixel size cannot be found from
    // projections, since larger pixels with a proportionally longer focus and rescaled
    // coefficients give the same image.
    const PhotomodCalibration start = *this;
    const auto recordOf = [&start](const double* p) {
        PhotomodCalibration m = start;
        for (int i = 0; i < kFields; ++i) *fieldOf(m, i) = p[i];
        return m;
    };
    // Derivatives of project's u and v in fieldOf order. The v entries have the opposite sign to
    // the u entries because rows count down while y points up.
    const auto derivatives = [](const PhotomodCalibration& m, const CalibrationSample& q, double* du, double* dv) {
        const double s = 1.0 / m.pixelSizeX, t = 1.0 / m.pixelSizeY;
        const double ex = q.X / q.Z, ey = -q.Y / q.Z;
        const double x = m.focus * ex, y = m.focus * ey, r2 = x * x + y * y;
        const double g = r2 * (m.k1 + r2 * (m.k2 + r2 * m.k3));
        // Derivative of g by r2; times dr, the derivative of r2 by focus, it gives the change of
        // the radial term.
        const double gp = m.k1 + 2.0 * m.k2 * r2 + 3.0 * m.k3 * r2 * r2;
        const double dr = 2.0 * (x * ex + y * ey);
        // Distortion is in millimetres, so a change of focus moves x, y and r2 and with them every
        // distortion term; ddx and ddy collect that effect on dx and dy.
        const double ddx = m.p1 * (dr + 4.0 * x * ex) + 2.0 * m.p2 * (x * ey + y * ex) + ex * g + x * gp * dr +
                           m.b1 * ex + m.b2 * ey;
        const double ddy = m.p2 * (dr + 4.0 * y * ey) + 2.0 * m.p1 * (x * ey + y * ex) + ey * g + y * gp * dr;
        du[0] = s * (ex - ddx), dv[0] = -t * (ey - ddy);
        du[1] = s, dv[1] = 0.0;
        du[2] = 0.0, dv[2] = -t;
        const double powers[3] = {r2, r2 * r2, r2 * r2 * r2};
        for (int k = 0; k < 3; ++k) {
            du[3 + k] = -s * x * powers[k];
            dv[3 + k] = t * y * powers[k];
        }
        du[6] = -s * (r2 + 2.0 * x * x), dv[6] = 2.0 * t * x * y;
        du[7] = -2.0 * s * x * y, dv[7] = t * (r2 + 2.0 * y * y);
        du[8] = -s * x, dv[8] = 0.0;
        du[9] = -s * y, dv[9] = 0.0;
    };
    const ConversionResiduals residuals = [&](const double* p, const std::vector<CalibrationSample>& all, double* r,
                                              double* J) {
        projectionResiduals(recordOf, kFields, derivatives, p, all, r, J);
    };
    std::vector<double> x(kFields);
    for (int i = 0; i < kFields; ++i) x[i] = *fieldOf(*this, i);
    // The solver works on x, so a failed fit returns with the start values set above.
    if (!fitConversion(x, conversionSamples(c), residuals)) return false;
    *this = recordOf(x.data());
    return true;
}

// The fixed type, origin and direction strings are the ones read insists on, so they must change
// in both places.
bool PhotomodCalibration::write(std::ostream& out, const std::string& label) const {
    PhiniValueList list;
    list.value("name") = Variant(label);
    list.value("calibration_date") = Variant(formatLocalTime(std::time(nullptr), "%FT%T"));
    list.value("description") = Variant(std::vector<std::string>());
    list.value("focus") = Variant::fromDouble(focus);
    list.value("principal_point.x") = Variant::fromDouble(principalPointX);
    list.value("principal_point.y") = Variant::fromDouble(principalPointY);
    list.value("int_or.type") = Variant(std::string("Digital"));
    list.value("int_or.pixel_size.x") = Variant::fromDouble(pixelSizeX);
    list.value("int_or.pixel_size.y") = Variant::fromDouble(pixelSizeY);
    list.value("int_or.sensor_dims.x") = Variant::fromInt(static_cast<std::int32_t>(width));
    list.value("int_or.sensor_dims.y") = Variant::fromInt(static_cast<std::int32_t>(height));
    list.value("int_or.digital_camera_origin") = Variant(std::string("Center"));
    list.value("distortion.type") = Variant(std::string("Formula"));
    list.value("distortion.direction") = Variant(std::string("CamToMm"));
    // project measures distortion from the principal point, so the symmetry point is written equal
    // to it.
    list.value("distortion.symmetry_point.x") = Variant::fromDouble(principalPointX);
    list.value("distortion.symmetry_point.y") = Variant::fromDouble(principalPointY);
    const std::pair<const char*, double> terms[] = {{"distortion.k1", k1}, {"distortion.k2", k2}, {"distortion.k3", k3},
                                                    {"distortion.p1", p1}, {"distortion.p2", p2}, {"distortion.b1", b1},
                                                    {"distortion.b2", b2}};
    for (const auto& [key, value] : terms) list.value(key) = Variant::fromDouble(value);
    return writePhiniDocument(list, out);
}

bool PhotomodCalibration::read(std::istream& in) {
    PhiniValueList list;
    if (!readPhiniDocument(list, in)) return false;
    // Without these five keys there is no usable camera; principal point and distortion terms may
    // be absent and count as 0.
    for (const char* key : {"int_or.sensor_dims.x", "int_or.sensor_dims.y", "int_or.pixel_size.x", "int_or.pixel_size.y",
                            "focus"})
        if (!list.contains(key)) return false;
    // Both lambdas ask contains first because value would add the missing key.
    const auto text = [&list](const char* key) { return list.contains(key) ? list.value(key).toString() : std::string(); };
    const auto number = [&list](const char* key) { return list.contains(key) ? list.value(key).toDouble() : 0.0; };
    // Other conventions would need a different project, so they are refused rather than misread. A
    // missing string fails as well.
    if (text("int_or.type") != "Digital" || text("int_or.digital_camera_origin") != "Center" ||
        text("distortion.type") != "Formula" || text("distortion.direction") != "CamToMm")
        return false;
    // Two missing points compare as 0 and pass, but a principal point of 0.02 without a symmetry
    // point is refused. Written as a negated equality, the test also refuses NaN.
    if (!(number("distortion.symmetry_point.x") == number("principal_point.x")) ||
        !(number("distortion.symmetry_point.y") == number("principal_point.y")))
        return false;
    // The record is replaced only after both image sides are accepted, so a refused file leaves it
    // unchanged.
    PhotomodCalibration r = *this;
    if (!imageSide(list.value("int_or.sensor_dims.x").toInt32(), r.width) ||
        !imageSide(list.value("int_or.sensor_dims.y").toInt32(), r.height))
        return false;
    r.pixelSizeX = number("int_or.pixel_size.x");
    r.pixelSizeY = number("int_or.pixel_size.y");
    r.focus = number("focus");
    r.principalPointX = number("principal_point.x");
    r.principalPointY = number("principal_point.y");
    r.k1 = number("distortion.k1");
    r.k2 = number("distortion.k2");
    r.k3 = number("distortion.k3");
    r.p1 = number("distortion.p1");
    r.p2 = number("distortion.p2");
    r.b1 = number("distortion.b1");
    r.b2 = number("distortion.b2");
    *this = r;
    return true;
}

void PhotomodCalibration::todict(CalibrationDict& dict) const {
    dict["Width"] = Variant(static_cast<std::uint64_t>(width));
    dict["Height"] = Variant(static_cast<std::uint64_t>(height));
    dict["PixelW"] = Variant::fromDouble(pixelSizeX);
    dict["PixelH"] = Variant::fromDouble(pixelSizeY);
    static const char* const kKeys[kFields] = {"F", "XP", "YP", "K1", "K2", "K3", "P1", "P2", "B1", "B2"};
    // fieldOf needs a record it may modify, which this const method cannot offer, hence the copy.
    // The keys above stand in fieldOf's order.
    PhotomodCalibration copy = *this;
    for (int i = 0; i < kFields; ++i) dict[kKeys[i]] = Variant::fromDouble(*fieldOf(copy, i));
}
