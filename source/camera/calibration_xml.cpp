#include "camera/calibration_xml.h"

#include "camera/calibration.h"
#include "camera/calibration_elements.h"
#include "camera/rpc_model.h"
#include "core/doc_node.h"
#include "core/text_forms.h"
#include "core/document_version.h"
#include "core/number_text.h"
#include "core/text_utils.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <memory>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// An image side as written: a decimal integer that fits the sizes the rest of the system handles.
bool readImageSide(const std::string& text, std::uint64_t& side) {
    const std::int64_t value = parseInt64(text);
    if (value < 0 || value > std::numeric_limits<std::int32_t>::max()) return false;
    side = static_cast<std::uint64_t>(value);
    return true;
}

bool parametersFinite(const Calibration& c) {
    for (int i = 0; i < Calibration::ParamCount; ++i)
        if (!std::isfinite(c.param(i))) return false;
    return true;
}

}  // namespace

bool writeCalibrationXml(std::ostream& out, const Calibration& c) {
    if (out.bad()) return false;
    DocNode root("calibration");
    const std::string projection = sensorTypeName(c.type);
    if (!projection.empty()) root.addChild("projection", Variant(projection));
    if (c.width != 0 || c.height != 0) {
        root.addChild("width", Variant(std::to_string(c.width)));
        root.addChild("height", Variant(std::to_string(c.height)));
    }
    VersionNumber version;
    version.major = 1;
    version.minor = 4;
    version.patch = 0;
    writeCalibrationParams(root, c, version);
    root.addChild("date", Variant(formatUtcTime(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ")));
    const std::string text = writeXml(root);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

bool readCalibrationXml(std::istream& in, Calibration& calibration) {
    if (in.bad()) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return false;
    const std::unique_ptr<DocNode> root = parseXml(text);
    if (root->hasAttribute("version")) checkDocumentVersion(root->attribute("version"));
    if (root->name() != "calibration") return false;

    // Read into a copy, so that a refused file leaves the caller's calibration as it was. The fields that the
    // file form does not carry keep their values.
    Calibration c = calibration;
    c.type = 1;
    c.width = c.height = 0;
    c.f = c.cx = c.cy = c.b1 = c.b2 = 0.0;
    c.k1 = c.k2 = c.k3 = c.k4 = 0.0;
    c.p1 = c.p2 = c.p3 = c.p4 = 0.0;
    c.s1 = c.s2 = c.s3 = c.s4 = 0.0;
    c.radiusLimit = 1e9;

    for (std::size_t i = 0; i < root->childCount(); ++i) {
        const DocNode& child = *root->child(i);
        const std::string& name = child.name();
        if (name == "A") {
            std::vector<double> a;
            parseDoubleList(child.text(), a);
            if (a.size() >= 9) {
                c.f = a[4];
                c.b1 = a[0] - a[4];
                c.b2 = a[1];
                c.cx = a[2];
                c.cy = a[5];
            }
        } else if (name == "K") {
            std::vector<double> k;
            parseDoubleList(child.text(), k);
            if (k.size() >= 4) {
                c.k1 = k[0];
                c.k2 = k[1];
                c.p1 = k[2];
                c.p2 = k[3];
            }
        } else if (name == "width") {
            if (!readImageSide(child.text(), c.width)) return false;
        } else if (name == "height") {
            if (!readImageSide(child.text(), c.height)) return false;
        } else if (name == "projection") {
            sensorTypeFromName(trim(child.text()), c.type);
        }
    }
    // The writer leaves out a focal length at the type's neutral value, which for RPC is 1 and not 0; the
    // model itself lives in the parameter elements.
    const bool rpc = c.type == 8;
    if (rpc) c.f = 1.0;
    if (root->hasChild("fx") || root->hasChild("fy") || root->hasChild("f") || rpc) readCalibrationParams(*root, c);

    if (c.f == 0.0 || !parametersFinite(c)) return false;
    // Projection divides by the x focal length and the correction by the extent's sides: a calibration with
    // either at zero cannot map a point, so it is no calibration.
    if (c.f + c.b1 == 0.0) return false;
    // An RPC model divides by each of its image and object scales in one of its directions.
    if (rpc && c.hasRpc()) {
        const RPCModel& m = c.rpc();
        for (double scale : {m.imageScale.x, m.imageScale.y, m.objectScale.x, m.objectScale.y, m.objectScale.z})
            if (scale == 0.0 || !std::isfinite(scale)) return false;
    }
    if (c.hasCorrectionGrid()) {
        const bbox2<double>& e = c.corrections.extent;
        if (!(e.x1 != e.x0 && e.y1 != e.y0 && std::isfinite(e.x1 - e.x0) && std::isfinite(e.y1 - e.y0))) return false;
        for (double v : c.corrections.coeffs)
            if (!std::isfinite(v)) return false;
    }
    calibration = std::move(c);
    return true;
}
