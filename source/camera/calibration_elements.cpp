/*
 * Converts the numeric parameters of a Calibration to child elements of a document node and back.
 * Two layouts exist: versions before 1.4.0 hold two focal lengths and an absolute principal point,
 * later ones hold the fields as stored. The writer picks the layout by version, while the reader
 * recognises it by the element names. Neither handles the sensor type or the image size, yet both
 * depend on them, so a caller must set type, width and height before reading. Values equal to
 * their neutral default are mostly left out, and the reader leaves such fields as it finds them.
 */
#include "camera/calibration_elements.h"

#include "camera/calibration.h"
#include "camera/rpc_model.h"
#include "core/doc_node.h"
#include "core/text_forms.h"
#include "core/number_text.h"

#include <locale>
#include <sstream>
#include <vector>

namespace {

constexpr int kRpcType = 8;

struct TypeName {
    int type;
    const char* name;
};

// Used in both directions. Type 0 has no entry because it shares the name "frame" with type 1, so
// a calibration of type 0 comes back as type 1.
constexpr TypeName kTypeNames[] = {{1, "frame"},
                                   {2, "fisheye"},
                                   {3, "equidistant_fisheye"},
                                   {4, "spherical"},
                                   {5, "transverse_spherical"},
                                   {6, "cylindrical"},
                                   {7, "transverse_cylindrical"},
                                   {8, "rpc"},
                                   {10, "equisolid_fisheye"}};

std::string formatList(const double* values, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        if (i) text += ' ';
        text += formatCalibrationNumber(values[i]);
    }
    return text;
}

// Copies up to `count` parsed numbers; the rest of `out` keeps its values.
void readList(const std::string& text, double* out, int count) {
    // Parsing into a temporary keeps a list with too many numbers from running past the end of
    // out.
    std::vector<double> values;
    parseDoubleList(text, values);
    for (int i = 0; i < count && i < static_cast<int>(values.size()); ++i) out[i] = values[i];
}

void addNumber(DocNode& parent, const char* name, double value) {
    parent.addChild(name, Variant(formatCalibrationNumber(value)));
}

void addList(DocNode& parent, const char* name, const double* values, int count) {
    parent.addChild(name, Variant(formatList(values, count)));
}

// Version 1.4.0 itself counts as new.
bool olderThan140(const VersionNumber& v) {
    VersionNumber threshold;
    threshold.major = 1;
    threshold.minor = 4;
    threshold.patch = 0;
    return v < threshold;
}

}  // namespace

std::string formatCalibrationNumber(double value) {
    std::ostringstream out;
    // A new stream takes the global locale, which could bring a decimal comma or digit grouping;
    // the classic one keeps the text the same on every machine.
    out.imbue(std::locale::classic());
    // Seventeen significant digits let any finite double be read back exactly, at the price of
    // longer text: 0.1 becomes 0.10000000000000001.
    out.precision(17);
    out << value;
    return out.str();
}

std::string sensorTypeName(int type) {
    if (type == 0) return "frame";
    for (const TypeName& t : kTypeNames)
        if (t.type == type) return t.name;
    return std::string();
}

// On an unknown name the type is left untouched and false is returned.
bool sensorTypeFromName(const std::string& name, int& type) {
    for (const TypeName& t : kTypeNames)
        if (name == t.name) {
            type = t.type;
            return true;
        }
    return false;
}

void writeCalibrationParams(DocNode& e, const Calibration& c, const VersionNumber& version) {
    const bool oldForm = olderThan140(version);
    if (oldForm) {
        // The old layout has one focal length per axis: f = 1000 and b1 = 2 give fx = 1002 and fy
        // = 1000. Both are written even when zero, and the reader relies on them to recognise this
        // layout.
        addNumber(e, "fx", c.f + c.b1);
        addNumber(e, "fy", c.f);
        // The stored offset from the image centre becomes an absolute pixel position: width 4000
        // and cx = 10 give 2010.
        addNumber(e, "cx", static_cast<double>(c.width) / 2.0 + c.cx);
        addNumber(e, "cy", static_cast<double>(c.height) / 2.0 + c.cy);
        if (c.b2 != 0.0) addNumber(e, "skew", c.b2);
    } else {
        // The focal length to leave out is 1 for RPC, matching that type's constructor default,
        // and 0 otherwise. An omitted element is not reset on reading, so the calibration being
        // read into must already hold the neutral value.
        const double neutral = c.type == kRpcType ? 1.0 : 0.0;
        if (c.f != neutral) addNumber(e, "f", c.f);
        if (c.cx != 0.0) addNumber(e, "cx", c.cx);
        if (c.cy != 0.0) addNumber(e, "cy", c.cy);
        if (c.b1 != 0.0) addNumber(e, "b1", c.b1);
        if (c.b2 != 0.0) addNumber(e, "b2", c.b2);
        if (c.b3 != 0.0) addNumber(e, "b3", c.b3);
    }
    // The old layout names the two tangential coefficients the other way round, so p1 and p2 trade
    // places here and again in the reader. The other coefficients are the same in both layouts.
    const struct {
        const char* name;
        double value;
    } rest[] = {{"k1", c.k1},
                {"k2", c.k2},
                {"k3", c.k3},
                {"k4", c.k4},
                {"p1", oldForm ? c.p2 : c.p1},
                {"p2", oldForm ? c.p1 : c.p2},
                {"p3", c.p3},
                {"p4", c.p4},
                {"s1", c.s1},
                {"s2", c.s2},
                {"s3", c.s3},
                {"s4", c.s4}};
    for (const auto& item : rest)
        if (item.value != 0.0) addNumber(e, item.name, item.value);

    if (c.type == kRpcType) {
        const RPCModel& m = c.rpc();
        const double objectOffset[3] = {m.objectOffset.x, m.objectOffset.y, m.objectOffset.z};
        const double objectScale[3] = {m.objectScale.x, m.objectScale.y, m.objectScale.z};
        const double imageOffset[2] = {m.imageOffset.x, m.imageOffset.y};
        const double imageScale[2] = {m.imageScale.x, m.imageScale.y};
        // Offsets may be dropped when zero because the reader starts them at zero. The scales
        // start at zero there too, so they are written unconditionally.
        if (objectOffset[0] != 0.0 || objectOffset[1] != 0.0 || objectOffset[2] != 0.0)
            addList(e, "object_offset", objectOffset, 3);
        addList(e, "object_scale", objectScale, 3);
        if (imageOffset[0] != 0.0 || imageOffset[1] != 0.0) addList(e, "image_offset", imageOffset, 2);
        addList(e, "image_scale", imageScale, 2);
        // Each rational function is one array of 40 coefficients, the numerator in entries 0 to 19
        // and the denominator in 20 to 39.
        addList(e, "line_num_coeff", m.line.data(), 20);
        addList(e, "line_den_coeff", m.line.data() + 20, 20);
        addList(e, "samp_num_coeff", m.sample.data(), 20);
        addList(e, "samp_den_coeff", m.sample.data() + 20, 20);
    }

    if (c.hasCorrectionGrid()) {
        DocNode* corrections = e.addChild("corrections");
        corrections->setAttribute("type", "fourier");
        corrections->addChild("coeffs", Variant(formatList(c.corrections.coeffs.data(),
                                                           static_cast<int>(c.corrections.coeffs.size()))));
        const bbox2<double>& x = c.corrections.extent;
        // An inverted extent, with a minimum above its maximum, is not written; the reader then
        // keeps the extent its calibration already has.
        if (x.x0 <= x.x1 && x.y0 <= x.y1) {
            DocNode* extent = corrections->addChild("extent");
            const double lo[2] = {x.x0, x.y0};
            const double hi[2] = {x.x1, x.y1};
            addList(*extent, "min", lo, 2);
            addList(*extent, "max", hi, 2);
        }
    }
}

void readCalibrationParams(const DocNode& e, Calibration& c) {
    // Either element is enough to choose the old layout, and the choice must be made before the
    // loop since it decides what cx, cy, p1 and p2 mean.
    const bool oldForm = e.hasChild("fx") || e.hasChild("fy");
    bool haveFx = false;
    double fx = 0.0;
    // The RPC values are gathered in locals and applied after the loop, so the order of elements
    // does not matter. An element missing from the file yields zeros, not the model's earlier
    // values.
    double objectOffset[3] = {}, objectScale[3] = {}, imageOffset[2] = {}, imageScale[2] = {};
    RationalFunction line{}, sample{};
    const DocNode* corrections = nullptr;

    for (std::size_t i = 0; i < e.childCount(); ++i) {
        const DocNode& child = *e.child(i);
        const std::string& name = child.name();
        const std::string& text = child.text();
        const double value = parseDouble(text);
        // The old names fill the fields with raw values first; b1 and the principal point are
        // converted after the loop, when fx and fy are both known whatever their order.
        if (oldForm) {
            if (name == "fx") {
                fx = value;
                haveFx = true;
            } else if (name == "fy")
                c.f = value;
            else if (name == "cx")
                c.cx = value;
            else if (name == "cy")
                c.cy = value;
            else if (name == "skew")
                c.b2 = value;
            else if (name == "p1")
                c.p2 = value;
            else if (name == "p2")
                c.p1 = value;
        } else {
            if (name == "f")
                c.f = value;
            else if (name == "cx")
                c.cx = value;
            else if (name == "cy")
                c.cy = value;
            else if (name == "b1")
                c.b1 = value;
            else if (name == "b2")
                c.b2 = value;
            else if (name == "b3")
                c.b3 = value;
            else if (name == "p1")
                c.p1 = value;
            else if (name == "p2")
                c.p2 = value;
        }
        // A separate chain, because these names mean the same in both layouts. Unknown names are
        // ignored, a repeated number takes its last value, and of several "corrections" elements
        // the first is used.
        if (name == "k1")
            c.k1 = value;
        else if (name == "k2")
            c.k2 = value;
        else if (name == "k3")
            c.k3 = value;
        else if (name == "k4")
            c.k4 = value;
        else if (name == "p3")
            c.p3 = value;
        else if (name == "p4")
            c.p4 = value;
        else if (name == "s1")
            c.s1 = value;
        else if (name == "s2")
            c.s2 = value;
        else if (name == "s3")
            c.s3 = value;
        else if (name == "s4")
            c.s4 = value;
        else if (name == "object_offset")
            readList(text, objectOffset, 3);
        else if (name == "object_scale")
            readList(text, objectScale, 3);
        else if (name == "image_offset")
            readList(text, imageOffset, 2);
        else if (name == "image_scale")
            readList(text, imageScale, 2);
        else if (name == "line_num_coeff")
            readList(text, line.data(), 20);
        else if (name == "line_den_coeff")
            readList(text, line.data() + 20, 20);
        else if (name == "samp_num_coeff")
            readList(text, sample.data(), 20);
        else if (name == "samp_den_coeff")
            readList(text, sample.data() + 20, 20);
        else if (name == "corrections" && !corrections)
            corrections = &child;
    }

    if (oldForm) {
        // A file without "fx" has square pixels rather than an x focal length of zero.
        c.b1 = (haveFx ? fx : c.f) - c.f;
        // Turns the absolute position back into an offset from the centre, the reverse of the
        // writer: 2010 at width 4000 gives 10. This needs the width and height to be set already.
        c.cx -= static_cast<double>(c.width) / 2.0;
        c.cy -= static_cast<double>(c.height) / 2.0;
    }

    // Depends on the type set by the caller, not on the elements found: RPC elements under another
    // type are parsed and dropped.
    if (c.type == kRpcType) {
        RPCModel& m = c.rpcForWrite();
        m.setImageOffset({imageOffset[0], imageOffset[1]});
        m.setImageScale({imageScale[0], imageScale[1]});
        m.setObjectOffset({objectOffset[0], objectOffset[1], objectOffset[2]});
        m.setObjectScale({objectScale[0], objectScale[1], objectScale[2]});
        m.setLineCoefficients(line);
        m.setSampleCoefficients(sample);
    }

    if (corrections && corrections->attribute("type") == "fourier") {
        if (const DocNode* coeffs = corrections->findChild("coeffs")) {
            c.corrections.coeffs.clear();
            parseDoubleList(coeffs->text(), c.corrections.coeffs);
        }
        if (const DocNode* extent = corrections->findChild("extent")) {
            // Starting from the current extent keeps whatever the file omits: a "max" holding a
            // single number replaces x1 and leaves y1 as it was.
            double lo[2] = {c.corrections.extent.x0, c.corrections.extent.y0};
            double hi[2] = {c.corrections.extent.x1, c.corrections.extent.y1};
            if (const DocNode* minNode = extent->findChild("min")) readList(minNode->text(), lo, 2);
            if (const DocNode* maxNode = extent->findChild("max")) readList(maxNode->text(), hi, 2);
            c.corrections.extent = bbox2<double>(lo[0], lo[1], hi[0], hi[1]);
        }
    }
}
