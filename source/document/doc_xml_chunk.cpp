/*
 * Turns a chunk into elements of the document tree and back: sensors, components, cameras,
 * markers, scale bars, asset lists, frames, camera tracks and settings. Writers and readers come
 * in pairs that share element names, default values and sign rules, so a change to one side needs
 * the same change on the other. The readers find objects by key or create them, fill them, and
 * then remove objects of the same list that the document did not name. writeChunkContents and
 * readChunkContents fix the order: sensors and components come before the cameras that link to
 * them, cameras and markers before scale bars, and settings last. Links that may point forward,
 * such as rig masters and point clouds of cameras, are kept in maps and resolved once their
 * targets exist. The target version in the dump decides between the current and the older forms,
 * while the contents of the chunk raise the version the document asks for.
 */
#include "document/doc_xml_chunk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "camera/euler_angles.h"
#include "camera/rolling_shutter.h"
#include "core/file_system.h"
#include "core/path_names.h"
#include "core/number_text.h"
#include "core/progress_callback.h"
#include "core/text_forms.h"
#include "core/variant.h"
#include "document/asset_base.h"
#include "document/asset_group.h"
#include "document/camera_base.h"
#include "document/camera_group.h"
#include "crs/camera_animation.h"
#include "document/camera_track.h"
#include "document/chunk.h"
#include "document/component.h"
#include "document/doc_xml_common.h"
#include "document/frame.h"
#include "document/marker_base.h"
#include "document/marker_group.h"
#include "document/project_dump.h"
#include "document/project_paths.h"
#include "document/scalebar_base.h"
#include "document/scalebar_group.h"
#include "document/sensor.h"

namespace doc_xml {

namespace {

// Kinds of the dump's filter.
enum Kind {
    // These numbers are compared with the dump's key filter, by accepts() or hasKey(). The asset
    // lists have theirs in kAssetLists, currently 7, 8, 10, 12 to 15 and 20, so a new entry here
    // must not take one of those.
    KindFrameContents = 0,
    KindFrameList = 1,
    KindCameras = 2,
    KindSensors = 3,
    KindMarkers = 4,
    KindScalebars = 5,
    KindCameraTracks = 18,
    KindComponents = 19,
};

// Keys of objects whose element was not read: the reader removes them after its list.
KeySet unread(const KeySet& present, const KeySet& read) {
    // Plain set difference: with 1, 2 and 5 present and 1 and 5 read, the result is 2. Keys that
    // were read but are not in the chunk are ignored.
    KeySet out;
    for (Object::key_t key : present)
        if (!read.count(key)) out.insert(key);
    return out;
}

void setAttributeKey(DocNode& node, const char* name, int key) { node.setAttribute(name, keyText(key)); }

// A key attribute that must name an object: -1 (or absent) is none, anything else must be found.
template <class Lookup>
auto linkedObject(const DocNode& node, const std::string& element, const std::string& attribute, Lookup lookup) {
    // The attribute is looked at twice: keyAttribute gives the key for the lookup, intAttribute
    // tells a written number from a missing one or -1. A number that is zero or more but gives no
    // usable key, or a key the lookup does not find, throws with the attribute's text in the
    // message. The list linked to must therefore be read before the list that holds the link.
    const int key = keyAttribute(node, attribute);
    // decltype takes the lookup's pointer type without running the lookup, and the braces make it
    // null, which is the answer for no link.
    decltype(lookup(0)) object{};
    if (node.hasAttribute(attribute) && intAttribute(node, attribute, -1) >= 0) {
        object = key >= 0 ? lookup(key) : nullptr;
        if (!object) throw std::runtime_error("Invalid " + element + "." + attribute + ": " + node.attribute(attribute));
    }
    return object;
}

// Properties are name and value pairs in child elements of their own. The readers compare the name
// text, so a name changed here must be changed in the matching reader as well.
void addProperty(DocNode& parent, const std::string& name, const std::string& value) {
    DocNode* property = parent.addChild("property");
    property->setAttribute("name", name);
    property->setAttribute("value", value);
}

// Sensor types that store pixel size, focal length and a wholly fixed calibration as properties.
// For the other types writeSensorContent leaves these properties out and puts a full fixed mask
// into the parameter list.
bool isFrameLike(int type) { return type == 0 || type == 1 || type == 2 || type == 3 || type == 10; }

// ---- Sensors.

void writeAntenna(DocNode& parent, const Antenna& antenna) {
    auto zero = [](const vector3<double>& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; };
    // A part is quiet when it is fixed and its reference is zero. Its estimate does not count,
    // because a fixed part is represented by its reference.
    const bool locationQuiet = antenna.location.fixed && zero(antenna.location.reference);
    const bool rotationQuiet = antenna.rotation.fixed && zero(antenna.rotation.reference);
    const bool biasQuiet = antenna.bias.fixed && zero(antenna.bias.reference);
    // With three quiet parts no element is added, and a reader that finds no antenna element does
    // not touch the antenna of its object. The test has to come before addChild, or an empty
    // element would be left in the tree.
    if (locationQuiet && rotationQuiet && biasQuiet) return;
    DocNode* element = parent.addChild("antenna");
    // What goes out as the estimate of a fixed part is its reference, and of a free part its own
    // estimate.
    auto value = [](const Antenna::Part& part) { return part.fixed ? part.reference : part.estimate; };
    // Location and rotation are written together as soon as one of them is not quiet. A free
    // location beside a rotation fixed at zero, for example, ends with fixed_location false and
    // fixed_rotation true.
    if (!(locationQuiet && rotationQuiet)) {
        if (antenna.location.hasEstimate) {
            const vector3<double> v = value(antenna.location);
            DocNode* node = element->addChild("location");
            node->setAttribute("x", numberText(v.x));
            node->setAttribute("y", numberText(v.y));
            node->setAttribute("z", numberText(v.z));
            // The covariance has to follow its location: readAntenna takes it only once the
            // location has set hasEstimate. A zero matrix is left out.
            if (!isZero(antenna.location.covariance))
                element->addChild("location_covariance", matrixText(antenna.location.covariance));
        }
        if (antenna.rotation.hasEstimate) {
            const vector3<double> v = value(antenna.rotation);
            DocNode* node = element->addChild("rotation");
            node->setAttribute("yaw", numberText(v.x));
            node->setAttribute("pitch", numberText(v.y));
            node->setAttribute("roll", numberText(v.z));
            if (!isZero(antenna.rotation.covariance))
                element->addChild("rotation_covariance", matrixText(antenna.rotation.covariance));
        }
        if (antenna.location.hasReference || antenna.rotation.hasReference) {
            // The sensor reference form is borrowed, since it already has a place for a location,
            // a rotation and their accuracies. Each accuracy is marked as present exactly when its
            // reference is.
            Sensor::Reference reference;
            reference.hasLocation = antenna.location.hasReference;
            reference.location = antenna.location.reference;
            reference.hasLocationAccuracy = antenna.location.hasReference;
            reference.locationAccuracy = antenna.location.accuracy;
            reference.hasRotation = antenna.rotation.hasReference;
            reference.rotation = antenna.rotation.reference;
            reference.hasRotationAccuracy = antenna.rotation.hasReference;
            reference.rotationAccuracy = antenna.rotation.accuracy;
            DocNode* node = writeSensorReference(*element, reference);
            // The shared writer is made for sensors, whose references can be switched off. An
            // antenna part has no such switch here and readAntenna looks at neither flag, so both
            // attributes are taken out again.
            node->removeAttribute("enabled");
            node->removeAttribute("rotation_enabled");
        }
        // One property covers both parts when they agree, two separate ones are used when they
        // differ. The reader understands both forms.
        if (antenna.location.fixed == antenna.rotation.fixed) {
            addProperty(*element, "fixed", antenna.location.fixed ? "true" : "false");
        } else {
            addProperty(*element, "fixed_location", antenna.location.fixed ? "true" : "false");
            addProperty(*element, "fixed_rotation", antenna.rotation.fixed ? "true" : "false");
        }
    }
    // The bias is written independently of the other two parts. Its element ends with the fixed
    // property whatever else it holds, so a free bias without estimate or reference is still
    // recorded as free.
    if (!biasQuiet) {
        DocNode* bias = element->addChild("bias");
        if (antenna.bias.hasEstimate) {
            const vector3<double> v = value(antenna.bias);
            DocNode* node = bias->addChild("location");
            node->setAttribute("x", numberText(v.x));
            node->setAttribute("y", numberText(v.y));
            node->setAttribute("z", numberText(v.z));
            if (!isZero(antenna.bias.covariance))
                bias->addChild("location_covariance", matrixText(antenna.bias.covariance));
        }
        if (antenna.bias.hasReference) {
            // A bias is a position without angles, so the marker form of a reference is enough.
            // Its enabled attribute is removed for the same reason as in the sensor form above.
            MarkerBase::Reference reference;
            reference.hasLocation = true;
            reference.location = antenna.bias.reference;
            reference.hasAccuracy = true;
            reference.accuracy = antenna.bias.accuracy;
            writeMarkerReference(*bias, reference)->removeAttribute("enabled");
        }
        addProperty(*bias, "fixed", antenna.bias.fixed ? "true" : "false");
    }
}

// Fills the estimate of one part from attributes. With angles set, yaw, pitch and roll land in x,
// y and z in that order, which mirrors writeAntenna; a missing attribute counts as 0. The fixed
// flag and the reference come from other elements and are not touched.
void readAntennaPart(const DocNode& child, Antenna::Part& part, bool angles) {
    part.estimate = angles ? vector3<double>(doubleAttribute(child, "yaw", 0), doubleAttribute(child, "pitch", 0),
                                             doubleAttribute(child, "roll", 0))
                           : vector3<double>(doubleAttribute(child, "x", 0), doubleAttribute(child, "y", 0),
                                             doubleAttribute(child, "z", 0));
    part.hasEstimate = true;
}

// Walks the children in document order and sends each to its part by name; unknown names are
// skipped. The result starts from a default Antenna, so whatever the element leaves out has the
// default value and not that of the object it is later given to.
Antenna readAntenna(const DocNode& element) {
    Antenna antenna;
    for (const DocNode* child : element.children()) {
        const std::string& name = child->name();
        if (name == "property") {
            const std::string key = child->attribute("name");
            const bool value = boolText(child->attribute("value"));
            // The common property sets both flags. If a separate one follows in the document, it
            // overrules the common one for its part.
            if (key == "fixed") antenna.location.fixed = antenna.rotation.fixed = value;
            else if (key == "fixed_location") antenna.location.fixed = value;
            else if (key == "fixed_rotation") antenna.rotation.fixed = value;
        } else if (name == "location") {
            readAntennaPart(*child, antenna.location, false);
        } else if (name == "rotation") {
            readAntennaPart(*child, antenna.rotation, true);
        } else if (name == "location_covariance" && antenna.location.hasEstimate) {
            readMatrix(child->text(), antenna.location.covariance);
        } else if (name == "rotation_covariance" && antenna.rotation.hasEstimate) {
            readMatrix(child->text(), antenna.rotation.covariance);
        } else if (name == "reference") {
            // Values and accuracies are taken one by one, so a reference that gives an accuracy
            // without a location still changes the accuracy and leaves hasReference as it was.
            const Sensor::Reference reference = readSensorReference(*child);
            if (reference.hasLocation) {
                antenna.location.reference = reference.location;
                antenna.location.hasReference = true;
            }
            if (reference.hasLocationAccuracy) antenna.location.accuracy = reference.locationAccuracy;
            if (reference.hasRotation) {
                antenna.rotation.reference = reference.rotation;
                antenna.rotation.hasReference = true;
            }
            if (reference.hasRotationAccuracy) antenna.rotation.accuracy = reference.rotationAccuracy;
        } else if (name == "bias") {
            // The bias has a small list of its own: a property, a location with its covariance,
            // and a reference in the marker form. As above, the covariance counts only after the
            // location.
            for (const DocNode* part : child->children()) {
                if (part->name() == "property" && part->attribute("name") == "fixed") {
                    antenna.bias.fixed = boolText(part->attribute("value"));
                } else if (part->name() == "location") {
                    readAntennaPart(*part, antenna.bias, false);
                } else if (part->name() == "location_covariance" && antenna.bias.hasEstimate) {
                    readMatrix(part->text(), antenna.bias.covariance);
                } else if (part->name() == "reference") {
                    const MarkerBase::Reference reference = readMarkerReference(*part);
                    if (reference.hasLocation) {
                        antenna.bias.reference = reference.location;
                        antenna.bias.hasReference = true;
                    }
                    if (reference.hasAccuracy) antenna.bias.accuracy = reference.accuracy;
                }
            }
        }
    }
    return antenna;
}

// The angles of older documents had their second and third components the other way round.
vector3<double> flipLast(const vector3<double>& v) {
    // An all-zero vector is returned as it is, which keeps its zeros from becoming minus zeros.
    // The flip undoes itself: (1, 2, 3) becomes (1, -2, -3) and a second pass gives (1, 2, 3)
    // again, so the writer and the reader share this function.
    if (v.x == 0.0 && v.y == 0.0 && v.z == 0.0) return v;
    return vector3<double>(v.x, -v.y, -v.z);
}

// Writes what a sensor element and a plane element have in common, into a node the caller has
// made. The link to the master and the antenna are left to writeSensor. Most values are written
// only when they differ from what the reader would assume without them, so such a default can be
// changed only on both sides at once.
void writeSensorContent(ProjectDump& dump, DocNode* node, const Sensor& sensor) {
    setAttributeKey(*node, "id", sensor.key());
    node->setAttribute("label", sensor.label());
    const int type = sensor.type();
    const std::string typeName = sensorTypeName(type);
    // A type without a name is left out, and the reader then keeps the type the sensor already
    // has.
    if (!typeName.empty()) node->setAttribute("type", typeName);
    // A size with a zero side is not written at all; without the element the reader leaves the
    // sensor's size alone.
    if (sensor.width() != 0 && sensor.height() != 0) {
        DocNode* resolution = node->addChild("resolution");
        resolution->setAttribute("width", Variant(static_cast<std::int64_t>(sensor.width())));
        resolution->setAttribute("height", Variant(static_cast<std::int64_t>(sensor.height())));
    }
    // Axes code 11 is the unwritten value. Targets before 2.3.0 get no code at all, and
    // requireChunkVersion asks for 2.3.0 as soon as a sensor uses another one.
    if (!targetOlderThan(dump, 2, 3, 0) && sensor.axes() != 11)
        node->addChild("axes", Variant(static_cast<std::int64_t>(sensor.axes())));
    const bool frameLike = isFrameLike(type);
    if (frameLike) {
        if (sensor.pixelWidth() != 0.0) addProperty(*node, "pixel_width", numberText(sensor.pixelWidth()));
        if (sensor.pixelHeight() != 0.0) addProperty(*node, "pixel_height", numberText(sensor.pixelHeight()));
        if (sensor.focalLength() != 0.0) addProperty(*node, "focal_length", numberText(sensor.focalLength()));
        // A wholly fixed calibration is a property here; a mask that fixes some of the parameters
        // goes into fixed_calibration_params further down.
        if (sensor.fixedParams() == Sensor::kFixedCalibrationMask) addProperty(*node, "fixed", "true");
    }
    if (sensor.isFilmCamera()) {
        addProperty(*node, "film", "true");
        static const char* const kFilm[] = {"conformal", "affine", "projective"};
        // The number picks a name from the table, so the range test guards the index. Without the
        // property the reader assumes the conformal transform.
        const int film = sensor.filmTransformType();
        if (film >= 0 && film <= 2) addProperty(*node, "film_transform", kFilm[film]);
    }
    if (sensor.rollingShutterEnabled()) {
        addProperty(*node, "rolling_shutter", "true");
        // The model number is stored only together with the switch; with the shutter off it is not
        // part of the document.
        addProperty(*node, "rolling_shutter_flags", std::to_string(sensor.rollingShutterModel()));
    }
    if (sensor.normalizeSensitivity()) addProperty(*node, "normalize_sensitivity", "true");
    if (sensor.normalizeToFloat()) addProperty(*node, "normalize_to_float", "true");
    addProperty(*node, "layer_index", std::to_string(sensor.layerIndex()));
    const auto bands = sensor.bands();
    if (!bands.empty()) {
        DocNode* element = node->addChild("bands");
        // A band without a name still gets its element, since the reader rebuilds the list by
        // position. Skipping it would move the names after it one place forward.
        for (const auto& band : bands) {
            DocNode* child = element->addChild("band");
            if (!band.empty()) child->setAttribute("label", band);
        }
    }
    if (sensor.dataType() != 0) {
        const std::string name = formatDataTypeName(static_cast<DataType>(sensor.dataType()));
        if (!name.empty()) node->addChild("data_type", name);
    }
    // Two calibrations can stand side by side and are told apart by their class: the user's is
    // "initial", the sensor's stored one "adjusted".
    if (sensor.hasUserCalibration())
        writeCalibration(*node, sensor.userCalibration(), dump.targetVersion)->setAttribute("class", "initial");
    const int photoMask = sensor.photoParams();
    if (sensor.hasCalibration()) {
        // Works on a copy, so the sensor itself stays as it is. Parameters that belong to the
        // single photos are reset in it, because their values are written with each camera by
        // writeCamera. The mask keeps the bits of the plain parameters: a photo mask of 5 has bits
        // 0 and 2 and resets parameters 0 and 2. The Ebner and Fourier parts have bits of their
        // own and are cleared separately.
        Calibration adjusted = sensor.storedCalibration();
        adjusted.resetParams(photoMask & ((1 << Calibration::ParamCount) - 1));
        if (photoMask & Calibration::kEbnerBit) adjusted.clearEbner();
        if (photoMask & Calibration::kFourierBit) adjusted.corrections = FourierCorrection();
        writeCalibration(*node, adjusted, dump.targetVersion)->setAttribute("class", "adjusted");
    }
    // For a frame-like sensor a full mask is already covered by the "fixed" property and is not
    // repeated, while a partial one, say bits 0 and 1, is written as a list.
    const int fixedMask = sensor.fixedParams();
    // Types that carry no "fixed" property keep the whole-calibration mask in the parameter list.
    if (fixedMask != 0 && (fixedMask != Sensor::kFixedCalibrationMask || !frameLike))
        node->addChild("fixed_calibration_params", calibrationParamMaskText(fixedMask));
    // The default has to be the same as in readSensorContent, where RPC sensors start from 63 and
    // the others from 0. A mask equal to the default is left out and comes back from there.
    const int photoDefault = type == static_cast<int>(SensorType::RPC) ? 63 : 0;
    if (photoMask != photoDefault) node->addChild("photo_calibration_params", calibrationParamMaskText(photoMask));
    {
        // A fixed identity rotation on a sensor without a master is the case that needs no
        // element. A missing rotation is written as an element with empty text, which keeps "not
        // set" apart from "not mentioned". The covariance comes after it, because the reader
        // stores it only next to a rotation it already has.
        const bool present = sensor.hasPlaneRotation();
        const bool fixed = sensor.fixedRotation();
        // A slave reads a missing offset as unset and free, so its offset is always written.
        if (sensor.isSlave() || !(present && fixed && sensor.planeRotation() == matrix3x3<double>::identity())) {
            DocNode* rotation = node->addChild("rotation", present ? matrixText(sensor.planeRotation()) : "");
            if (fixed) rotation->setAttribute("fixed", "true");
            if (present && !isZero(sensor.planeRotationCovariance()))
                node->addChild("rotation_covariance", matrixText(sensor.planeRotationCovariance()));
        }
    }
    {
        // The same scheme as for the rotation, with the zero vector in place of the identity.
        const bool present = sensor.hasPlaneLocation();
        const bool fixed = sensor.fixedLocation();
        if (sensor.isSlave() || !(present && fixed && sensor.planeLocation() == vector3<double>())) {
            DocNode* location = node->addChild("location", present ? vectorText(sensor.planeLocation()) : "");
            if (fixed) location->setAttribute("fixed", "true");
            if (present && !isZero(sensor.planeLocationCovariance()))
                node->addChild("location_covariance", matrixText(sensor.planeLocationCovariance()));
        }
    }
    Sensor::Reference reference = sensor.reference();
    if (reference.hasLocation || reference.hasRotation) {
        // The reference is a local copy, so the signs can be turned for older targets without
        // changing the sensor. readSensorContent turns them back under the same version test.
        if (targetOlderThan(dump, 2, 3, 0)) {
            reference.location = flipLast(reference.location);
            reference.rotation = flipLast(reference.rotation);
        }
        writeSensorReference(*node, reference);
    }
    if (sensor.hasCovariance()) writeCovariance(*node, sensor.covariance());
    if (sensor.hasVignetting()) writeVignetting(*node, sensor.vignetting());
    if (sensor.hasBlackLevel()) node->addChild("black_level", formatDoubleList(sensor.blackLevel()));
    if (sensor.hasSensitivity()) node->addChild("sensitivity", formatDoubleList(sensor.sensitivity()));
    writeMeta(*node, sensor.meta());
}

// From 1.4.0 on each sensor has its own element and a slave names its master by key. Older targets
// get one element for the whole rig.
void writeSensor(ProjectDump& dump, DocNode& list, const Sensor& sensor) {
    DocNode* node = list.addChild("sensor");
    if (!targetOlderThan(dump, 1, 4, 0)) {
        writeSensorContent(dump, node, sensor);
        // After the content, so that "id" and "label" stay first.
        if (sensor.isSlave()) setAttributeKey(*node, "master_id", sensor.masterKey());
    } else {
        // Older readers knew a rig as one sensor with its planes inside.
        const auto planes = sensor.planes();
        // A sensor without further planes is written in the plain form. In a rig the outer element
        // holds just key and label, and the values go into the planes. readSensors reads the first
        // plane into the master itself, so planes() has to give the master first.
        if (planes.size() < 2) {
            writeSensorContent(dump, node, sensor);
        } else {
            setAttributeKey(*node, "id", sensor.key());
            node->setAttribute("label", sensor.label());
            for (const auto& plane : planes) writeSensorContent(dump, node->addChild("plane"), *plane);
        }
    }
    // A rig has one antenna, that of its master; the slaves are placed by their plane offsets.
    if (sensor.isMaster()) writeAntenna(*node, sensor.antenna());
}

void writeSensors(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    if (!accepts(dump, KindSensors)) return;
    DocNode* list = parent.addChild("sensors");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().sensors));
    // For old targets slaves are not listed, since writeSensor has put them into the element of
    // their master. Listing them again would give the same key twice.
    const bool mastersOnly = targetOlderThan(dump, 1, 4, 0);
    for (const auto& sensor : chunk.sensorList(0))
        if (!mastersOnly || sensor->isMaster()) writeSensor(dump, *list, *sensor);
}

// Fills one sensor from a sensor or plane element. Values that others depend on, such as the type,
// are fetched by name first, then the remaining children are taken in document order. Values
// gathered from several properties are set after the loop. An existing sensor keeps many of the
// values its element does not mention, since there is no general reset at the start.
void readSensorContent(ProjectDump& dump, const DocNode& node, Sensor& sensor, PendingFiducials& fiducials) {
    sensor.setLabel(node.attribute("label", sensor.label()));
    // The attribute is tested as well, because readSensors links masters only after it has gone
    // through the whole list and isSlave() does not yet know about them. A slave starts with a
    // free, unset rotation, which a rotation element may then replace.
    const bool hasMaster = sensor.isSlave() || node.hasAttribute("master_id");
    if (hasMaster) {
        sensor.setFixedRotation(false);
        sensor.resetPlaneRotation();
    }
    int type = sensor.type();
    // The variable starts with the present type, and the type is set only if the name is known.
    if (sensorTypeFromName(node.attribute("type"), type)) sensor.setType(type);
    if (const DocNode* resolution = node.findChild("resolution"))
        sensor.setSize(static_cast<std::uint64_t>(intAttribute(*resolution, "width", 0)),
                       static_cast<std::uint64_t>(intAttribute(*resolution, "height", 0)));
    if (const DocNode* axes = node.findChild("axes")) {
        // Zero and negative codes, which can also come from unreadable text, leave the axes
        // unchanged.
        const int code = parseInt(axes->text());
        if (code > 0) sensor.setAxes(code);
    }
    if (const DocNode* bands = node.findChild("bands")) {
        std::vector<std::string> names;
        for (const DocNode* band : bands->findChildren("band")) names.push_back(band->attribute("label"));
        sensor.setBands(names);
    }
    if (const DocNode* dataType = node.findChild("data_type")) {
        DataType value = DT_UNDEFINED;
        parseDataTypeName(dataType->text(), value);
        sensor.setDataType(static_cast<int>(value));
    }
    // Older documents kept the fiducial marks of film cameras on the sensor; they become fiducial markers.
    if (const DocNode* marks = node.findChild("fiducials")) {
        std::vector<FiducialMark> list;
        for (const DocNode* mark : marks->findChildren("fiducial"))
            list.push_back({mark->attribute("label"), doubleAttribute(*mark, "x", 0), doubleAttribute(*mark, "y", 0)});
        // The marks are set aside under the sensor's key instead of becoming markers at once.
        // readMarkers runs later and removes markers the document does not list, so markers made
        // here would be lost again.
        fiducials[sensor.key()] = list;
    }
    if (const DocNode* meta = node.findChild("meta")) sensor.setMeta(readMeta(meta));
    // The default has to be set after the type, on which it depends, and before the loop, where a
    // photo_calibration_params element may replace it.
    sensor.setPhotoParams(sensor.type() == static_cast<int>(SensorType::RPC) ? 63 : 0);
    // Width and height come as two properties but are set in one call, so they are collected
    // first. A side that is not named stays 0, which matches the writer leaving out zeros.
    double pixelWidth = 0.0, pixelHeight = 0.0;
    // Held back until after the loop as well: the transform matters only for film cameras, and the
    // "film" property may stand before or after this one.
    int filmTransform = Sensor::Conformal;
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "property") {
            const std::string key = child->attribute("name");
            const std::string value = child->attribute("value");
            if (key == "pixel_width") pixelWidth = parseDouble(value);
            else if (key == "pixel_height") pixelHeight = parseDouble(value);
            else if (key == "focal_length") sensor.setFocalLength(parseDouble(value));
            else if (key == "fixed") sensor.setCalibrationFixed(boolText(value));
            else if (key == "film") sensor.setFilmCamera(boolText(value));
            else if (key == "film_transform") {
                if (value == "conformal") filmTransform = Sensor::Conformal;
                else if (value == "affine") filmTransform = Sensor::Affine;
                else if (value == "projective") filmTransform = Sensor::Projective;
            } else if (key == "has_depth") sensor.setHasDepth(boolText(value));
            else if (key == "rolling_shutter") sensor.setRollingShutterEnabled(boolText(value));
            else if (key == "rolling_shutter_flags") sensor.setRollingShutterModel(parseInt(value));
            else if (key == "normalize_sensitivity") sensor.setNormalizeSensitivity(boolText(value));
            else if (key == "normalize_to_float") sensor.setNormalizeToFloat(boolText(value));
            else if (key == "layer_index") sensor.setLayerIndex(parseInt(value));
        } else if (name == "calibration") {
            // A calibration without a class counts as the initial one; other unknown classes are
            // ignored.
            const std::string kind = child->attribute("class", "initial");
            if (kind == "initial") sensor.setUserCalibration(readCalibration(child));
            else if (kind == "adjusted") sensor.setCalibration(readCalibration(child));
        } else if (name == "fixed_calibration_params") {
            // The mask is handed on only when the whole text could be parsed. An earlier "fixed"
            // property is then overruled, which fits the writer, who puts properties before the
            // list.
            int mask = 0;
            if (parseCalibrationParamMask(child->text(), mask)) sensor.setFixedParams(mask);
        } else if (name == "photo_calibration_params") {
            int mask = 0;
            if (parseCalibrationParamMask(child->text(), mask)) sensor.setPhotoParams(mask);
        } else if (name == "rotation") {
            const bool fixed = boolAttribute(*child, "fixed", !hasMaster);
            matrix3x3<double> rotation;
            // Readable text gives the rotation. Empty or unreadable text means identity if the
            // offset is fixed and no rotation at all if it is free. The covariance is cleared in
            // the first two cases and filled by a following rotation_covariance element.
            if (readMatrix(child->text(), rotation)) sensor.setPlaneRotation(rotation, matrix3x3<double>());
            else if (fixed) sensor.setPlaneRotation(matrix3x3<double>::identity(), matrix3x3<double>());
            else sensor.resetPlaneRotation();
            sensor.setFixedRotation(fixed);
        } else if (name == "rotation_covariance") {
            matrix3x3<double> covariance;
            // The covariance is stored together with a rotation, so the rotation already read is
            // handed in again. Without one the covariance has nothing to belong to and is skipped.
            if (sensor.hasPlaneRotation() && readMatrix(child->text(), covariance))
                sensor.setPlaneRotation(sensor.planeRotation(), covariance);
        } else if (name == "location") {
            const bool fixed = boolAttribute(*child, "fixed", !hasMaster);
            vector3<double> location;
            // The same three cases as for the rotation: a readable vector, a fixed zero, or unset.
            if (readVector(child->text(), location)) sensor.setPlaneLocation(location, matrix3x3<double>());
            else if (fixed) sensor.setPlaneLocation(vector3<double>(), matrix3x3<double>());
            else sensor.resetPlaneLocation();
            sensor.setFixedLocation(fixed);
        } else if (name == "location_covariance") {
            matrix3x3<double> covariance;
            if (sensor.hasPlaneLocation() && readMatrix(child->text(), covariance))
                sensor.setPlaneLocation(sensor.planeLocation(), covariance);
        } else if (name == "reference") {
            Sensor::Reference reference = readSensorReference(*child);
            // Older documents hold the second and third components with the opposite sign; this
            // brings them to the form used in memory. The writer has the same test, so a value
            // written for an old target comes back unchanged.
            if (targetOlderThan(dump, 2, 3, 0)) {
                if (reference.hasLocation) reference.location = flipLast(reference.location);
                if (reference.hasRotation) reference.rotation = flipLast(reference.rotation);
            }
            sensor.setReference(reference);
        } else if (name == "covariance") {
            sensor.setCovariance(readCovariance(*child));
        } else if (name == "vignetting") {
            const Vignetting vignetting = readVignetting(*child);
            // An element without bands does not replace the vignetting the sensor has.
            if (vignetting.hasBands()) sensor.setVignetting(vignetting);
        } else if (name == "black_level" || name == "sensitivity") {
            std::vector<double> values;
            parseDoubleList(child->text(), values);
            if (name == "black_level") sensor.setBlackLevel(values);
            else sensor.setSensitivity(values);
        }
    }
    if (sensor.isFilmCamera()) sensor.setFilmTransformType(filmTransform);
    sensor.setPixelSize(pixelWidth, pixelHeight);
}

// Brings the chunk's sensors in line with the list. With a filter that excludes sensors nothing
// happens; without a list all of them are removed. Planes that stood inside a master become
// sensors of their own, and links to masters are set in a second pass.
void readSensors(ProjectDump& dump, const DocNode* list, Chunk& chunk, PendingFiducials& fiducials) {
    if (!accepts(dump, KindSensors)) return;
    if (!list) {
        chunk.removeSensors(chunk.sensorKeys());
        return;
    }
    KeySet read;
    // From slave to master key. A slave may stand before its master in the list, so the links wait
    // until the whole list is read.
    std::map<int, int> masters;
    const auto nodes = list->findChildren("sensor");
    std::int64_t next = intAttribute(*list, "next_id", -1);
    // Without a counter the next key is worked out as one more than the highest key in the list:
    // keys 0 and 3 give 4, an empty list gives 0.
    if (next < 0) {
        next = 0;
        for (const DocNode* node : nodes) next = std::max<std::int64_t>(next, intAttribute(*node, "id", -1) + 1);
    }
    for (const DocNode* node : nodes) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing sensor id");
        // A sensor that is already in the chunk is filled again and not replaced, so others that
        // hold it keep the same object.
        auto sensor = chunk.sensor(key);
        if (!sensor) sensor = chunk.addSensorWithKey(key, nullptr);
        // The flag is up while the sensor is filled and afterwards gets back its earlier value
        // instead of plain false, so a caller that had already raised it finds it unchanged. The
        // other readers do the same.
        const bool previous = sensor->setFlag(true);
        sensor->setLabel(node->attribute("label"));
        // Older documents kept the planes of a rig inside their master's element, the master first.
        const auto planes = node->findChildren("plane");
        readSensorContent(dump, planes.empty() ? *node : *planes.front(), *sensor, fiducials);
        // The first plane has gone into the master above, so this starts at the second. A plane
        // without a usable key gets a new one from the chunk.
        for (std::size_t index = 1; index < planes.size(); ++index) {
            const DocNode* plane = planes[index];
            const int planeKey = keyAttribute(*plane, "id");
            std::shared_ptr<Sensor> slave = planeKey >= 0 ? chunk.sensor(planeKey) : nullptr;
            if (!slave) slave = planeKey >= 0 ? chunk.addSensorWithKey(planeKey, nullptr) : chunk.addSensor(nullptr);
            // The position serves as layer index until a layer_index property says otherwise. The
            // master has to be set before readSensorContent, which treats slaves differently, and
            // the label before it too, as it is the fallback for a plane without one.
            slave->setLayerIndex(static_cast<int>(index));
            slave->setMaster(sensor);
            slave->setFixedRotation(false);
            slave->resetPlaneRotation();
            slave->setLabel(sensor->label());
            readSensorContent(dump, *plane, *slave, fiducials);
            // Planes have no entry of their own in the outer list, so they must be noted here or
            // the removal below would take them for leftovers.
            read.insert(slave->key());
        }
        if (const DocNode* antenna = node->findChild("antenna")) sensor->setAntenna(readAntenna(*antenna));
        sensor->setFlag(previous);
        // An attribute other than -1 is remembered even if it gives no usable key, so that the
        // pass below can refuse it.
        if (intAttribute(*node, "master_id", -1) != -1) masters[key] = keyAttribute(*node, "master_id");
        read.insert(key);
    }
    // By now the sensors of the document exist, and a master that still cannot be found is an
    // error in the document.
    for (const auto& [key, masterKey] : masters) {
        const auto sensor = chunk.sensor(key);
        if (!sensor) throw std::runtime_error("Invalid sensor id");
        const auto master = masterKey >= 0 ? chunk.sensor(masterKey) : nullptr;
        if (!master) throw std::runtime_error("Invalid sensor.master_id: " + std::to_string(masterKey));
        sensor->setMaster(master);
    }
    // Removal waits until the links are set, so that objects left over from before do not
    // disappear while the list is still being worked on.
    const KeySet stale = unread(chunk.sensorKeys(), read);
    if (!stale.empty()) chunk.removeSensors(stale);
    // The counter is raised but not lowered: with 7 in the chunk and 5 in the document it stays 7.
    // A lower value could hand out a key that has been used already.
    Chunk::NextKeys keys = chunk.nextKeys();
    keys.sensors = std::max<std::uint32_t>(keys.sensors, static_cast<std::uint32_t>(next));
    keys.sensors = static_cast<std::uint32_t>(next) > keys.sensors ? static_cast<std::uint32_t>(next) : keys.sensors;
    chunk.setNextKeys(keys);
}

// ---- Components.

void writePartition(DocNode& parent, const Component::Partition& partition) {
    // The items of one level are sorted by type into two texts with keys separated by blanks.
    // Cameras 3 and 4 and cloud 1 give camera_ids "3 4" and dense_cloud_ids "1". Items of other
    // types are not written.
    DocNode* element = parent.addChild("partition");
    std::string cameras, clouds;
    for (const ObjectKey& item : partition.items) {
        std::string* text = item.type == object_type::Camera ? &cameras
                            : item.type == object_type::PointCloud ? &clouds
                                                                   : nullptr;
        if (text) *text += (text->empty() ? "" : " ") + keyText(item.key);
    }
    // Empty lists are left out, so the reader does not have to turn an empty text into keys.
    if (!cameras.empty()) element->addChild("camera_ids", cameras);
    if (!clouds.empty()) element->addChild("dense_cloud_ids", clouds);
    // Partitions are nested, and so are their elements; the depth of the tree is the depth of this
    // recursion.
    for (const auto& child : partition.children) writePartition(*element, child);
}

// Reads both key lists into the same item set, with the element name giving the type, and then
// goes into the nested partitions. The items are added to what the partition already holds, so the
// caller passes an empty one.
void readPartition(const DocNode& element, Component::Partition& partition) {
    for (const DocNode* child : element.children()) {
        const int type = child->name() == "camera_ids"        ? object_type::Camera
                         : child->name() == "dense_cloud_ids" ? object_type::PointCloud
                                                              : -1;
        if (type < 0) continue;
        std::string piece;
        // A number is finished by the blank after it. The extra blank at the end makes sure the
        // last one is stored too: "3 4" is read as "3 4 " and gives two keys.
        const std::string text = child->text() + " ";
        for (char ch : text) {
            if (ch != ' ') {
                piece += ch;
                continue;
            }
            const std::int64_t value = parseInt64(piece);
            // Negative values and values from 0xFFFFFFFF up cannot be keys and are stored as key
            // 0.
            partition.items.insert(ObjectKey{type, value >= 0 && value < 0xFFFFFFFFll ? static_cast<int>(value) : 0});
            piece.clear();
        }
    }
    const auto children = element.findChildren("partition");
    // The children are created in one go, so the references passed down stay valid during the
    // recursion.
    partition.children.resize(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) readPartition(*children[i], partition.children[i]);
}

// A chunk without components gets no element, which readComponents in turn takes as the order to
// remove the ones it has.
void writeComponents(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    if (!accepts(dump, KindComponents)) return;
    const auto components = chunk.components(0);
    if (components.empty()) return;
    DocNode* list = parent.addChild("components");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().components));
    if (chunk.activeComponentKey() != kNoKey) setAttributeKey(*list, "active_id", chunk.activeComponentKey());
    for (const auto& component : components) {
        DocNode* node = list->addChild("component");
        setAttributeKey(*node, "id", component->key());
        if (!component->label().empty()) node->setAttribute("label", component->label());
        // The transform is written if at least one of its three parts is set, the region if its
        // size is not zero in all directions. Where one is missing, the reader leaves the
        // component's value as it is.
        const Transform transform = component->transform();
        if (transform.hasRotation || transform.hasTranslation || transform.hasScale)
            writeTransformElement(*node, transform);
        const auto region = component->region();
        if (!(region.size.x == 0.0 && region.size.y == 0.0 && region.size.z == 0.0)) writeRegionElement(*node, region);
        writePartition(*node, component->partition());
        writeMeta(*node, component->meta());
    }
}

// Runs before the cameras and assets are read, because their component_id must name an existing
// component.
void readComponents(ProjectDump& dump, const DocNode* list, Chunk& chunk) {
    if (!accepts(dump, KindComponents)) return;
    if (!list) {
        if (!chunk.componentKeys().empty()) chunk.removeComponents(chunk.componentKeys(), ProgressCallback());
        return;
    }
    KeySet read;
    for (const DocNode* node : list->findChildren("component")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing component id");
        auto component = chunk.componentByKey(key);
        if (!component) component = chunk.addComponentWithKey(key, nullptr);
        const bool previous = component->setFlag(true);
        component->setLabel(node->attribute("label"));
        if (const DocNode* transform = node->findChild("transform"))
            component->setTransform(readTransformElement(transform));
        if (const DocNode* region = node->findChild("region")) component->setRegion(readRegionElement(region));
        // The partition is replaced even when the element is missing, so a component found by key
        // does not keep its old items. Transform, region and meta are changed only if present.
        Component::Partition partition;
        if (const DocNode* element = node->findChild("partition")) readPartition(*element, partition);
        component->setPartition(partition);
        if (const DocNode* meta = node->findChild("meta")) component->setMeta(readMeta(meta));
        component->setFlag(previous);
        read.insert(key);
    }
    const KeySet stale = unread(chunk.componentKeys(), read);
    if (!stale.empty()) chunk.removeComponents(stale, ProgressCallback());
    // A missing counter leaves the chunk's own; a present one can only raise it.
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    if (next >= 0) {
        Chunk::NextKeys keys = chunk.nextKeys();
        keys.components = std::max(keys.components, static_cast<std::uint32_t>(next));
        chunk.setNextKeys(keys);
    }
    // Done at the end, when the components exist and the leftovers are gone. Without the attribute
    // the chunk keeps its present choice.
    const int active = keyAttribute(*list, "active_id");
    if (active >= 0) chunk.setActiveComponent(active);
}

// ---- Cameras.

void writeCamera(ProjectDump& dump, DocNode& parent, const CameraBase& camera, int eulerAngles) {
    // Writes one camera with its links as keys. What it holds in common with others is left out: a
    // slave has no transform element, as its pose belongs to the rig, and the calibration is cut
    // down to the values that differ from photo to photo. The angle convention is passed in
    // because it decides the form of the reference.
    DocNode* node = parent.addChild("camera");
    setAttributeKey(*node, "id", camera.key());
    const auto sensor = camera.sensor();
    if (sensor) setAttributeKey(*node, "sensor_id", sensor->key());
    if (const auto component = camera.component()) setAttributeKey(*node, "component_id", component->key());
    if (camera.isSlave()) setAttributeKey(*node, "master_id", camera.masterKey());
    // Only a real point cloud is named here, since readChunkContents looks the key up among assets
    // of that type.
    if (const auto cloud = camera.pointCloud())
        if (cloud->typeId() == object_type::PointCloud) setAttributeKey(*node, "dense_cloud_id", cloud->key());
    if (!camera.label().empty()) node->setAttribute("label", camera.label());
    // Enabled cameras carry no attribute; the reader assumes true.
    if (!camera.enabled()) node->setAttribute("enabled", "false");
    if (camera.type() == 1) node->setAttribute("type", "keyframe");
    writeMeta(*node, camera.meta());
    // The covariances describe the camera's own transform and are written only along with it.
    if (camera.isMaster() && camera.hasOwnTransform()) {
        writeMatrixTransform(*node, camera.ownTransform());
        if (!isZero(camera.rotationCovariance()))
            node->addChild("rotation_covariance", matrixText(camera.rotationCovariance()));
        if (!isZero(camera.locationCovariance()))
            node->addChild("location_covariance", matrixText(camera.locationCovariance()));
    }
    if (sensor) {
        // With an RPC sensor the calibration belongs to the camera, so it is written without
        // looking at the parameter masks.
        if (sensor->type() == static_cast<int>(SensorType::RPC)) {
            writeCalibration(*node, camera.ownCalibration(), dump.targetVersion);
        } else {
            // Parameters estimated for each photo, less those held fixed. A photo mask of 7 with a
            // fixed mask of 2 leaves 5, that is parameters 0 and 2.
            const int perPhoto = sensor->photoParams() & ~sensor->fixedParams();
            if (perPhoto != 0 && camera.hasCalibration()) {
                Calibration own = camera.ownCalibration();
                // The other parameters get the values of a default calibration. What they hold in
                // the camera is not its own and would look like a value for this photo if it were
                // written.
                const Calibration neutral;
                for (int i = 0; i < Calibration::ParamCount; ++i)
                    if (!(perPhoto & (1 << i))) own.setParam(i, neutral.param(i));
                writeCalibration(*node, own, dump.targetVersion);
            }
        }
    }
    const RollingShutter shutter = camera.rollingShutter();
    const auto nonZero = [](const vector3<double>& v) { return v.x != 0.0 || v.y != 0.0 || v.z != 0.0; };
    // A shutter without movement is not written. If either part moves, both are written, so the
    // reader gets a complete pair.
    if (nonZero(shutter.translation) || nonZero(shutter.rotationVector)) {
        DocNode* element = node->addChild("rolling_shutter");
        element->addChild("rotation", matrixText(shutter.rotation));
        element->addChild("translation", vectorText(shutter.translation));
    }
    if (camera.orientation() != 0) node->addChild("orientation", Variant(camera.orientation()));
    const CameraBase::Reference reference = camera.reference();
    if (reference.hasLocation || reference.hasRotation) writeCameraReference(*node, reference, eulerAngles);
}

// Groups are written first, so that their elements are there to take the cameras. Ungrouped
// cameras stand directly in the list.
void writeCameras(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    if (!accepts(dump, KindCameras)) return;
    DocNode* list = parent.addChild("cameras");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().cameras));
    list->setAttribute("next_group_id", std::to_string(chunk.nextKeys().cameraGroups));
    // Finds the element of a group by key. The pointers are used while more elements are added, so
    // nodes have to stay at their place in memory as the tree grows.
    std::map<int, DocNode*> groupNodes;
    for (const auto& group : chunk.cameraGroups(0)) {
        DocNode* node = list->addChild("group");
        setAttributeKey(*node, "id", group->key());
        node->setAttribute("label", group->label());
        if (group->type() == CameraGroup::Folder) node->setAttribute("type", "folder");
        else if (group->type() == CameraGroup::Station) node->setAttribute("type", "station");
        groupNodes[group->key()] = node;
    }
    const int eulerAngles = chunk.eulerAngles();
    const bool older = targetOlderThan(dump, 1, 4, 0);
    for (const auto& camera : chunk.cameras(0)) {
        // Older readers knew a rig as its master camera with the planes inside.
        if (older && !camera->isMaster()) continue;
        DocNode* target = list;
        if (const auto group = camera->group()) {
            const auto found = groupNodes.find(group->key());
            // A group that is not in the list does not lose its camera: the camera then goes into
            // the outer list.
            if (found != groupNodes.end()) target = found->second;
        }
        writeCamera(dump, *target, *camera, eulerAngles);
        if (!older) continue;
        // The camera itself is the first plane, followed by its slaves. A camera without slaves
        // needs no planes.
        std::vector<std::shared_ptr<CameraBase>> planes{camera};
        for (const auto& slave : camera->slaves()) planes.push_back(slave);
        if (planes.size() < 2) continue;
        // writeCamera gives nothing back, but it has just added the last camera element of this
        // target. Nothing may be added to the target in between.
        DocNode* node = target->findChildren("camera").back();
        for (const auto& plane : planes) {
            DocNode* element = node->addChild("plane");
            // A plane holds key, label and sensor; other values of a slave have no place in this
            // form.
            setAttributeKey(*element, "id", plane->key());
            element->setAttribute("label", plane->label());
            if (const auto sensor = plane->sensor()) setAttributeKey(*element, "sensor_id", sensor->key());
        }
    }
}

// Finds or creates one camera and fills it from its element. Sensors and components have to be
// read already, as their links are resolved here and throw if they fail. Point clouds are read
// later, so that link goes into pendingClouds. Slaves made from planes are reported in planeKeys,
// which is the caller's set of read cameras.
std::shared_ptr<CameraBase> readCamera(ProjectDump& dump, const DocNode& node, Chunk& chunk,
                                       std::map<int, int>& pendingClouds, KeySet& planeKeys) {
    const int key = keyAttribute(node, "id");
    if (key < 0) throw std::runtime_error("Missing camera id");
    const auto sensor = linkedObject(node, "camera", "sensor_id", [&](int k) { return chunk.sensor(k); });
    const auto component =
        linkedObject(node, "camera", "component_id", [&](int k) { return chunk.componentByKey(k); });
    auto camera = chunk.camera(key);
    if (!camera) camera = chunk.addCameraWithKey(key, nullptr);
    const bool previous = camera->setFlag(true);
    camera->setSensor(sensor);
    camera->setComponent(component);
    camera->setLabel(node.attribute("label"));
    camera->setEnabled(boolAttribute(node, "enabled", true));
    const int cloud = keyAttribute(node, "dense_cloud_id");
    // Kept by camera key until the asset lists are in the chunk.
    if (cloud >= 0) pendingClouds[key] = cloud;
    camera->setType(node.attribute("type") == "keyframe" ? 1 : 0);
    const int eulerAngles = chunk.eulerAngles();
    for (const DocNode* child : node.children()) {
        const std::string& name = child->name();
        if (name == "transform") {
            camera->setTransform(readMatrixTransform(*child));
        } else if (name == "rotation_covariance") {
            matrix3x3<double> covariance;
            // An unreadable matrix is ignored and the camera keeps the covariance it has.
            if (readMatrix(child->text(), covariance)) camera->setRotationCovariance(covariance);
        } else if (name == "location_covariance") {
            matrix3x3<double> covariance;
            if (readMatrix(child->text(), covariance)) camera->setLocationCovariance(covariance);
        } else if (name == "calibration") {
            camera->setCalibration(readCalibration(child));
        } else if (name == "rolling_shutter") {
            // Starts from no movement, identity and zero, so a missing or unreadable half has no
            // effect.
            matrix3x3<double> rotation = matrix3x3<double>::identity();
            vector3<double> translation;
            if (const DocNode* r = child->findChild("rotation")) readMatrix(r->text(), rotation);
            if (const DocNode* t = child->findChild("translation")) readVector(t->text(), translation);
            // A camera that carries shutter values switches the shutter on for its sensor, even if
            // the sensor's own element did not say so. The camera may have no sensor, hence the
            // test.
            if (sensor) sensor->setRollingShutterEnabled(true);
            camera->setRollingShutter(RollingShutter(rotation, translation));
        } else if (name == "orientation") {
            camera->setOrientation(parseInt(child->text()));
        } else if (name == "meta") {
            camera->setMeta(readMeta(child));
        } else if (name == "reference") {
            camera->setReference(readCameraReference(*child, eulerAngles));
        }
    }
    camera->setFlag(previous);
    // The older form of a rig. The plane with the camera's own key is the master, which has been
    // read above, so it is skipped along with planes without a key; the others become slaves.
    for (const DocNode* plane : node.findChildren("plane")) {
        const int planeKey = keyAttribute(*plane, "id");
        if (planeKey < 0 || planeKey == key) continue;
        const auto slave = chunk.addCameraWithKey(planeKey, nullptr);
        slave->setMaster(camera);
        slave->setLabel(plane->attribute("label", camera->label()));
        const int sensorKey = keyAttribute(*plane, "sensor_id");
        // The same rule as in linkedObject, with the plane named in the message: -1 or a missing
        // attribute means no sensor, and anything else must be found.
        if (plane->hasAttribute("sensor_id") && intAttribute(*plane, "sensor_id", -1) != -1) {
            const auto planeSensor = sensorKey >= 0 ? chunk.sensor(sensorKey) : nullptr;
            if (!planeSensor) throw std::runtime_error("Invalid plane.sensor_id: " + plane->attribute("sensor_id"));
            slave->setSensor(planeSensor);
        }
        // Without this the slave would count as left over in readCameras and be removed again.
        planeKeys.insert(planeKey);
    }
    (void)dump;
    return camera;
}

// Reads groups, then cameras, then links. Without a list the cameras are removed; the groups are
// left alone in that case. Masters are set in a second pass, since they may follow their slaves in
// the document.
void readCameras(ProjectDump& dump, const DocNode* list, Chunk& chunk, std::map<int, int>& pendingClouds) {
    if (!accepts(dump, KindCameras)) return;
    if (!list) {
        if (!chunk.cameraKeys().empty()) chunk.removeCameras(chunk.cameraKeys(), ProgressCallback());
        return;
    }
    KeySet read, groupsRead;
    std::map<int, int> masters;
    // Places where camera elements can stand, with the group they belong to. The list itself comes
    // first with no group, so one loop serves both cases.
    std::vector<std::pair<const DocNode*, std::shared_ptr<CameraGroup>>> visits{{list, nullptr}};
    for (const DocNode* node : list->findChildren("group")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing camera group id");
        auto group = chunk.cameraGroup(key);
        if (!group) group = chunk.addCameraGroupWithKey(key, nullptr);
        group->setLabel(node->attribute("label"));
        const std::string type = node->attribute("type");
        if (type == "folder") group->setType(CameraGroup::Folder);
        else if (type == "station") group->setType(CameraGroup::Station);
        groupsRead.insert(key);
        visits.emplace_back(node, group);
    }
    for (const auto& [element, group] : visits) {
        for (const DocNode* node : element->findChildren("camera")) {
            const auto camera = readCamera(dump, *node, chunk, pendingClouds, read);
            // Just the key is noted here; whether it names a camera is decided below.
            if (intAttribute(*node, "master_id", -1) != -1) masters[camera->key()] = keyAttribute(*node, "master_id");
            // Also called with no group, which takes a camera out of a group it was in before.
            camera->setGroup(group);
            read.insert(camera->key());
        }
    }
    // The whole list has been read, so a master that is missing now is missing in the document as
    // well, and the reading stops with its key in the message.
    for (const auto& [key, masterKey] : masters) {
        const auto camera = chunk.camera(key);
        if (!camera) throw std::runtime_error("Invalid camera id");
        const auto master = masterKey >= 0 ? chunk.camera(masterKey) : nullptr;
        if (!master) throw std::runtime_error("Invalid camera.master_id: " + std::to_string(masterKey));
        camera->setMaster(master);
    }
    const KeySet stale = unread(chunk.cameraKeys(), read);
    if (!stale.empty()) chunk.removeCameras(stale, ProgressCallback());
    // Groups go after the cameras, when the remaining cameras have their new groups. As with
    // cameras, a group the document does not name is removed.
    KeySet staleGroups;
    for (const auto& group : chunk.cameraGroups(0))
        if (!groupsRead.count(group->key())) staleGroups.insert(group->key());
    if (!staleGroups.empty()) chunk.removeCameraGroups(staleGroups);
    // Both counters follow the rule used for sensors: a larger value is taken over, a smaller or
    // missing one changes nothing.
    Chunk::NextKeys keys = chunk.nextKeys();
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    const std::int64_t nextGroup = intAttribute(*list, "next_group_id", -1);
    if (next >= 0) keys.cameras = std::max(keys.cameras, static_cast<std::uint32_t>(next));
    if (nextGroup >= 0) keys.cameraGroups = std::max(keys.cameraGroups, static_cast<std::uint32_t>(nextGroup));
    chunk.setNextKeys(keys);
}

// ---- Markers and scale bars.

void writeMarkers(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    // Without markers the whole element is left out, groups included. The layout is that of the
    // cameras, with groups first and ungrouped markers directly in the list.
    if (!accepts(dump, KindMarkers)) return;
    const auto markers = chunk.markers(0);
    if (markers.empty()) return;
    DocNode* list = parent.addChild("markers");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().markers));
    list->setAttribute("next_group_id", std::to_string(chunk.nextKeys().markerGroups));
    std::map<int, DocNode*> groupNodes;
    for (const auto& group : chunk.markerGroups(0)) {
        DocNode* node = list->addChild("group");
        setAttributeKey(*node, "id", group->key());
        node->setAttribute("label", group->label());
        groupNodes[group->key()] = node;
    }
    for (const auto& marker : markers) {
        DocNode* target = list;
        if (const auto group = marker->group()) {
            const auto found = groupNodes.find(group->key());
            if (found != groupNodes.end()) target = found->second;
        }
        DocNode* node = target->addChild("marker");
        setAttributeKey(*node, "id", marker->key());
        if (const auto sensor = marker->sensor()) setAttributeKey(*node, "sensor_id", sensor->key());
        node->setAttribute("label", marker->label());
        if (!marker->enabled()) node->setAttribute("enabled", "false");
        // Type 0 has no attribute and comes back as 0 for lack of one.
        if (marker->type() == 1) node->setAttribute("type", "internal");
        else if (marker->type() == 2) node->setAttribute("type", "fiducial");
        writeMeta(*node, marker->meta());
        MarkerBase::Reference reference = marker->reference();
        if (reference.hasLocation) {
            // In the document the y of a fiducial mark has the opposite sign: (10, 5) is stored as
            // (10, -5). The reference is a copy, so the marker is not changed. readMarkers and
            // createSensorFiducialMarkers follow the same rule.
            if (marker->type() == 2) reference.location.y = -reference.location.y;
            writeMarkerReference(*node, reference);
        }
    }
}

// Needs the sensors, which fiducial markers can link to, and has to run before the scale bars,
// whose ends can be markers. Without a list the markers are removed.
void readMarkers(ProjectDump& dump, const DocNode* list, Chunk& chunk) {
    if (!accepts(dump, KindMarkers)) return;
    if (!list) {
        if (!chunk.markerKeys().empty()) chunk.removeMarkers(chunk.markerKeys());
        return;
    }
    KeySet read, groupsRead;
    // As for the cameras: the ungrouped markers of the list itself first, then those of each
    // group.
    std::vector<std::pair<const DocNode*, std::shared_ptr<MarkerGroup>>> visits{{list, nullptr}};
    for (const DocNode* node : list->findChildren("group")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing marker group id");
        auto group = chunk.markerGroup(key);
        if (!group) group = chunk.addMarkerGroupWithKey(key, nullptr);
        group->setLabel(node->attribute("label"));
        groupsRead.insert(key);
        visits.emplace_back(node, group);
    }
    for (const auto& [element, group] : visits) {
        for (const DocNode* node : element->findChildren("marker")) {
            const int key = keyAttribute(*node, "id");
            if (key < 0) throw std::runtime_error("Missing marker id");
            const auto sensor = linkedObject(*node, "marker", "sensor_id", [&](int k) { return chunk.sensor(k); });
            auto marker = chunk.marker(key);
            if (!marker) marker = chunk.addMarkerWithKey(key, nullptr);
            const bool previous = marker->setFlag(true);
            marker->setSensor(sensor);
            marker->setLabel(node->attribute("label"));
            marker->setEnabled(boolAttribute(*node, "enabled", true));
            const std::string type = node->attribute("type");
            // The type attribute is asked first. If it names neither known type, the separate
            // "internal" attribute can still make the marker type 1; otherwise it is 0.
            marker->setType(type == "fiducial" ? 2
                            : type == "internal" ? 1
                            : boolAttribute(*node, "internal", false) ? 1
                                                                       : 0);
            for (const DocNode* child : node->children()) {
                if (child->name() == "meta") {
                    marker->setMeta(readMeta(child));
                } else if (child->name() == "reference") {
                    MarkerBase::Reference reference = readMarkerReference(*child);
                    // The type has been set above, so it is already known here whether the sign of
                    // y has to be turned back.
                    if (marker->type() == 2 && reference.hasLocation) reference.location.y = -reference.location.y;
                    marker->setReference(reference);
                }
            }
            marker->setGroup(group);
            marker->setFlag(previous);
            read.insert(key);
        }
    }
    // Markers first, then the groups they may have been in, each list compared with the keys noted
    // during reading.
    const KeySet stale = unread(chunk.markerKeys(), read);
    if (!stale.empty()) chunk.removeMarkers(stale);
    const KeySet staleGroups = unread(chunk.markerGroupKeys(), groupsRead);
    if (!staleGroups.empty()) chunk.removeMarkerGroups(staleGroups);
    Chunk::NextKeys keys = chunk.nextKeys();
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    const std::int64_t nextGroup = intAttribute(*list, "next_group_id", -1);
    if (next >= 0) keys.markers = std::max(keys.markers, static_cast<std::uint32_t>(next));
    if (nextGroup >= 0) keys.markerGroups = std::max(keys.markerGroups, static_cast<std::uint32_t>(nextGroup));
    chunk.setNextKeys(keys);
}

// A chunk without scale bars gets no element. Bars are written group by group like markers, with
// their ends as two endpoint elements.
void writeScalebars(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    if (!accepts(dump, KindScalebars)) return;
    const auto bars = chunk.scalebars(0);
    if (bars.empty()) return;
    DocNode* list = parent.addChild("scalebars");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().scalebars));
    list->setAttribute("next_group_id", std::to_string(chunk.nextKeys().scalebarGroups));
    std::map<int, DocNode*> groupNodes;
    for (const auto& group : chunk.scalebarGroups(0)) {
        DocNode* node = list->addChild("group");
        setAttributeKey(*node, "id", group->key());
        node->setAttribute("label", group->label());
        groupNodes[group->key()] = node;
    }
    for (const auto& bar : bars) {
        // An end is a camera or a marker. A bar that lacks one of its ends is skipped, because the
        // reader insists on exactly two and would throw.
        const bool first = bar->camera1() || bar->marker1();
        const bool second = bar->camera2() || bar->marker2();
        if (!first || !second) continue;
        DocNode* target = list;
        if (const auto group = bar->group()) {
            const auto found = groupNodes.find(group->key());
            if (found != groupNodes.end()) target = found->second;
        }
        DocNode* node = target->addChild("scalebar");
        setAttributeKey(*node, "id", bar->key());
        node->setAttribute("label", bar->label());
        if (!bar->enabled()) node->setAttribute("enabled", "false");
        // The order carries meaning: the first end has to be written before the second, as the
        // endpoint elements are not numbered and the reader goes by their position.
        if (const auto c = bar->camera1()) setAttributeKey(*node->addChild("endpoint"), "camera_id", c->key());
        if (const auto m = bar->marker1()) setAttributeKey(*node->addChild("endpoint"), "marker_id", m->key());
        if (const auto c = bar->camera2()) setAttributeKey(*node->addChild("endpoint"), "camera_id", c->key());
        if (const auto m = bar->marker2()) setAttributeKey(*node->addChild("endpoint"), "marker_id", m->key());
        writeMeta(*node, bar->meta());
        const ScalebarBase::Reference reference = bar->reference();
        if (reference.distancePresent) writeScalebarReference(*node, reference);
    }
}

// Must run after cameras and markers, since both ends are looked up while reading. A bar with a
// bad end stops the reading with an exception instead of being left out.
void readScalebars(ProjectDump& dump, const DocNode* list, Chunk& chunk) {
    if (!accepts(dump, KindScalebars)) return;
    if (!list) {
        if (!chunk.scalebarKeys().empty()) chunk.removeScalebars(chunk.scalebarKeys());
        return;
    }
    KeySet read, groupsRead;
    std::vector<std::pair<const DocNode*, std::shared_ptr<ScalebarGroup>>> visits{{list, nullptr}};
    for (const DocNode* node : list->findChildren("group")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing scalebar group id");
        auto group = chunk.scalebarGroup(key);
        if (!group) group = chunk.addScalebarGroupWithKey(key, nullptr);
        group->setLabel(node->attribute("label"));
        groupsRead.insert(key);
        visits.emplace_back(node, group);
    }
    for (const auto& [element, group] : visits) {
        for (const DocNode* node : element->findChildren("scalebar")) {
            const int key = keyAttribute(*node, "id");
            if (key < 0) throw std::runtime_error("Missing scalebar id");
            // Two ends, each a camera or a marker; older documents name them as attributes.
            std::vector<std::pair<std::string, const DocNode*>> ends;
            // Collects the attribute name and the element that carries it, so the code below can
            // treat both forms of the ends alike.
            for (const DocNode* end : node->findChildren("endpoint")) {
                if (end->hasAttribute("camera_id")) ends.emplace_back("camera_id", end);
                else if (end->hasAttribute("marker_id")) ends.emplace_back("marker_id", end);
                else throw std::runtime_error("Invalid scalebar endpoint");
            }
            if (ends.empty()) {
                // The names are tried with the first end before the second, so ends[0] is the
                // first end in this form too. An old bar names one attribute for each end; a third
                // one fails the count below.
                for (const char* name : {"marker1_id", "camera1_id", "marker2_id", "camera2_id"})
                    if (node->hasAttribute(name)) ends.emplace_back(name, node);
            }
            if (ends.size() != 2) throw std::runtime_error("Invalid scalebar endpoint");
            std::shared_ptr<MarkerBase> markers[2];
            std::shared_ptr<CameraBase> cameras[2];
            for (int i = 0; i < 2; ++i) {
                const std::string& attribute = ends[i].first;
                const DocNode& end = *ends[i].second;
                const int target = keyAttribute(end, attribute);
                // A prefix test: it is true for camera_id, camera1_id and camera2_id, and the
                // remaining names are those of markers.
                const bool isCamera = attribute.rfind("camera", 0) == 0;
                if (isCamera) cameras[i] = target >= 0 ? chunk.camera(target) : nullptr;
                else markers[i] = target >= 0 ? chunk.marker(target) : nullptr;
                // Here a key is not optional. A missing object, an unusable key and -1 are all
                // refused.
                if (!cameras[i] && !markers[i])
                    throw std::runtime_error("Invalid scalebar." + attribute + ": " + end.attribute(attribute));
            }
            auto bar = chunk.scalebar(key);
            // A new bar needs two ends of the same kind, as it is created from two markers or from
            // two cameras; one of each throws.
            if (!bar) {
                if (markers[0] && markers[1]) bar = chunk.addScalebarWithKey(key, markers[0], markers[1]);
                else if (cameras[0] && cameras[1]) bar = chunk.addScalebarWithKey(key, cameras[0], cameras[1]);
                else throw std::runtime_error("Invalid scalebar endpoint");
            }
            const bool previous = bar->setFlag(true);
            bar->setLabel(node->attribute("label"));
            bar->setEnabled(boolAttribute(*node, "enabled", true));
            if (const DocNode* meta = node->findChild("meta")) bar->setMeta(readMeta(meta));
            if (const DocNode* reference = node->findChild("reference"))
                bar->setReference(readScalebarReference(*reference));
            bar->setGroup(group);
            bar->setFlag(previous);
            read.insert(key);
        }
    }
    // Bars the document did not name go first, then the groups, and the counters are raised at the
    // end, as for markers.
    const KeySet stale = unread(chunk.scalebarKeys(), read);
    if (!stale.empty()) chunk.removeScalebars(stale);
    const KeySet staleGroups = unread(chunk.scalebarGroupKeys(), groupsRead);
    if (!staleGroups.empty()) chunk.removeScalebarGroups(staleGroups);
    Chunk::NextKeys keys = chunk.nextKeys();
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    const std::int64_t nextGroup = intAttribute(*list, "next_group_id", -1);
    if (next >= 0) keys.scalebars = std::max(keys.scalebars, static_cast<std::uint32_t>(next));
    if (nextGroup >= 0) keys.scalebarGroups = std::max(keys.scalebarGroups, static_cast<std::uint32_t>(nextGroup));
    chunk.setNextKeys(keys);
}

// ---- Asset lists.

struct AssetList {
    // One row ties together what is needed to handle a kind of asset: the type used to ask the
    // chunk, the number for the dump's filter, and the names of the list element and of the
    // elements in it. One writer and one reader then serve the whole table.
    int typeId;
    int kind;
    const char* list;
    const char* entry;
};

// The chunk is written and read in the order of this table. Trajectories stand before point
// clouds, models and the later kinds, because a trajectory_id is looked up while the entry is read
// and a key not yet in the chunk throws.
const AssetList kAssetLists[] = {
    {object_type::Masks, 7, "mask_sets", "masks"},
    {object_type::DepthMaps, 8, "depth_map_sets", "depth_maps"},
    {object_type::Trajectory, 20, "trajectories", "trajectory"},
    {object_type::PointCloud, 10, "dense_clouds", "dense_cloud"},
    {object_type::MeshModel, 12, "models", "model"},
    {object_type::TiledModel, 13, "tiled_models", "tiled_model"},
    {object_type::Elevation, 14, "elevations", "elevation"},
    {object_type::Orthomosaic, 15, "orthomosaics", "orthomosaic"},
};

// "#" and alpha, red, green, blue as lower-case hexadecimal pairs; the value keeps red in its lowest byte.
std::string colorText(std::uint32_t rgba) {
    // Room for "#", eight digits and the closing zero. The value 0x80FF0010 has alpha 80, blue ff,
    // green 00 and red 10 and gives "#801000ff".
    char text[10];
    std::snprintf(text, sizeof(text), "#%02x%02x%02x%02x", (rgba >> 24) & 0xFF, rgba & 0xFF, (rgba >> 8) & 0xFF,
                  (rgba >> 16) & 0xFF);
    return text;
}

// The way back from colorText, which also takes six digits without alpha as opaque. "#ff8000"
// becomes 0xFF0080FF: alpha ff on top, then blue 00, green 80 and red ff in the lowest byte. Text
// of another length, without "#" or with something after the digits gives 0.
std::uint32_t colorFromText(const std::string& text) {
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str() + 1, &end, 16);
    // strtoul stops at the first character that is not a digit of base 16, so the end must be the
    // end of the text.
    if (!end || *end != '\0') return 0;
    const std::uint32_t argb = text.size() == 7 ? 0xFF000000u | static_cast<std::uint32_t>(value)
                                                : static_cast<std::uint32_t>(value);
    const std::uint32_t a = argb >> 24, r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
    return (a << 24) | (b << 16) | (g << 8) | r;
}

// Adds a coordinate system and, if needed, its global one. The global system is written only when
// it differs from the one that goes with crs by default, because the readers put that default in
// when the element is missing. Writing it asks for version 2.2.1.
void writeCrsChildren(ProjectDump& dump, DocNode& node, const CoordinateSystem& crs, const CoordinateSystem& world) {
    if (!crs.isValid()) return;
    node.addChild("crs", crs.wkt(true));
    if (world.isValid() && CoordinateSystem::compare(world, defaultGlobalCrs(crs)) != 0) {
        node.addChild("global_crs", world.wkt(true));
        requireVersion(dump, 2, 2, 1);
    }
}

// Writes one row of kAssetLists: counters and active keys, then the groups, then the entries.
// These are the properties of the assets in the project's list, not their data. Without entries
// nothing is written, and the groups of that type are left out too.
void writeAssetList(ProjectDump& dump, DocNode& parent, Chunk& chunk, const AssetList& kind) {
    const auto entries = chunk.assetBases(kind.typeId, 0);
    if (entries.empty()) return;
    DocNode* list = parent.addChild(kind.list);
    list->setAttribute("next_id", std::to_string(chunk.nextAssetKey(kind.typeId)));
    if (chunk.defaultAssetKey(kind.typeId) != kNoKey)
        setAttributeKey(*list, "active_id", chunk.defaultAssetKey(kind.typeId));
    const auto groups = chunk.assetGroups(kind.typeId);
    if (!groups.empty()) {
        // The groups have a counter and an active key of their own, so they sit in an element of
        // their own and do not mix with those of the entries.
        DocNode* element = list->addChild("groups");
        element->setAttribute("next_id", std::to_string(chunk.nextAssetGroupKey(kind.typeId)));
        if (chunk.defaultAssetGroupKey(kind.typeId) != kNoKey)
            setAttributeKey(*element, "active_id", chunk.defaultAssetGroupKey(kind.typeId));
        for (const auto& group : groups) {
            DocNode* node = element->addChild("group");
            setAttributeKey(*node, "id", group->key());
            node->setAttribute("label", group->label());
            if (group->hasTransform()) writeMatrixTransform(*node, group->transform());
            writeCrsChildren(dump, *node, group->crs(), group->globalCrs());
            writeMeta(*node, group->meta());
        }
    }
    for (const auto& entry : entries) {
        DocNode* node = list->addChild(kind.entry);
        setAttributeKey(*node, "id", entry->key());
        if (const auto component = entry->component()) setAttributeKey(*node, "component_id", component->key());
        // Older targets than 2.0.0 get no link to a trajectory.
        if (const auto trajectory = entry->trajectoryBase())
            if (!targetOlderThan(dump, 2, 0, 0)) setAttributeKey(*node, "trajectory_id", trajectory->key());
        if (!entry->label().empty()) node->setAttribute("label", entry->label());
        if (const auto group = entry->group()) setAttributeKey(*node, "group_id", group->key());
        if (!entry->enabled()) node->setAttribute("enabled", "false");
        // Three cases are kept apart. No transform gives an empty element, which the reader turns
        // into a reset; the identity is not written; anything else is written as a matrix.
        if (!entry->hasTransform()) node->addChild("transform");
        else if (entry->transform() != matrix4x4<double>::identity()) writeMatrixTransform(*node, entry->transform());
        writeCrsChildren(dump, *node, entry->crs(), entry->globalCrs());
        if (entry->hasReferencePoseCrs()) {
            DocNode* reference = node->addChild("reference");
            writeMatrixTransform(*reference, entry->referencePoseTransform());
            writeCrsChildren(dump, *reference, entry->referencePoseCrs(), entry->referencePoseGlobalCrs());
        }
        if (entry->hasColor()) node->addChild("color", colorText(entry->color()));
        const auto region = entry->region();
        const bool hasRegion = !(region.size.x == 0.0 && region.size.y == 0.0 && region.size.z == 0.0);
        const auto index = entry->blockIndex();
        const auto nodes = entry->blockNodes();
        // One block element gathers region, index and nodes. It is added only if at least one of
        // them is there, and a region without size counts as none.
        if (hasRegion || !index.empty() || !nodes.empty()) {
            DocNode* block = node->addChild("block");
            if (hasRegion) writeRegionElement(*block, region);
            if (!index.empty()) block->addChild("index", formatIntList(index));
            if (!nodes.empty()) block->addChild("node", formatIntList(nodes));
        }
        writeAntenna(*node, entry->antenna());
        writeMeta(*node, entry->meta());
    }
}

// Reads one row of kAssetLists, groups before entries. Existing assets are filled again, new ones
// created, and those not in the list removed; without a list the assets of this type are removed.
// Components, and for entries that name one the trajectories, must be in the chunk already.
void readAssetList(ProjectDump& dump, const DocNode* list, Chunk& chunk, const AssetList& kind) {
    (void)dump;
    if (!list) {
        const KeySet keys = chunk.assetBaseKeys(kind.typeId);
        if (!keys.empty()) chunk.removeAssets(kind.typeId, keys);
        return;
    }
    KeySet read, groupsRead;
    if (const DocNode* groups = list->findChild("groups")) {
        const std::int64_t next = intAttribute(*groups, "next_id", -1);
        // This counter is set before the groups are read and is taken as it stands, unlike the
        // counter of the entries below, which is only raised.
        if (next >= 0) chunk.setNextAssetGroupKey(kind.typeId, static_cast<std::uint32_t>(next));
        for (const DocNode* node : groups->findChildren("group")) {
            const int key = keyAttribute(*node, "id");
            if (key < 0) throw std::runtime_error("Missing asset group id");
            auto group = chunk.assetGroup(kind.typeId, key);
            if (!group) group = chunk.addAssetGroupWithKey(kind.typeId, key, nullptr);
            group->setLabel(node->attribute("label"));
            if (const DocNode* transform = node->findChild("transform"))
                group->setTransform(readMatrixTransform(*transform));
            if (const DocNode* crsNode = node->findChild("crs")) {
                const CoordinateSystem crs = crsFromText(crsNode->text());
                const DocNode* worldNode = node->findChild("global_crs");
                // Without a global system of its own the group gets the one that goes with its
                // crs, the very case in which writeCrsChildren leaves the element out.
                group->setCrs(crs, worldNode ? crsFromText(worldNode->text()) : defaultGlobalCrs(crs));
            }
            if (const DocNode* meta = node->findChild("meta")) group->setMeta(readMeta(meta));
            groupsRead.insert(key);
        }
        chunk.setDefaultAssetGroupKey(kind.typeId, keyAttribute(*groups, "active_id"));
    }
    for (const DocNode* node : list->findChildren(kind.entry)) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing asset id");
        // The entry is looked up after its component, so a wrong component_id throws before
        // anything is created for this entry.
        const auto component =
            linkedObject(*node, "asset", "component_id", [&](int k) { return chunk.componentByKey(k); });
        auto entry = chunk.assetBase(kind.typeId, key);
        if (!entry) entry = chunk.addAssetWithKey(kind.typeId, key, nullptr);
        const bool previous = entry->setFlag(true);
        entry->setLabel(node->attribute("label"));
        entry->setEnabled(boolAttribute(*node, "enabled", true));
        entry->setComponent(component);
        // Trajectories are looked up by their own type, whatever kind is being read. No attribute
        // means no link, and a link from an earlier state is then cleared.
        const auto trajectory = linkedObject(*node, "asset", "trajectory_id",
                                             [&](int k) { return chunk.assetBase(object_type::Trajectory, k); });
        entry->setTrajectoryBase(trajectory);
        // The group is optional: without group_id the entry is taken out of the group it was in.
        // The groups of this type were read above, so the key can be found.
        const int groupKey = keyAttribute(*node, "group_id");
        entry->setGroup(groupKey >= 0 ? chunk.assetGroup(kind.typeId, groupKey) : nullptr);
        if (const DocNode* transform = node->findChild("transform")) {
            // An entry without alignment has no component either.
            if (transform->text().empty()) {
                entry->resetTransform();
                entry->setComponent(nullptr);
            } else {
                entry->setTransform(readMatrixTransform(*transform));
            }
        }
        if (const DocNode* crsNode = node->findChild("crs")) {
            const CoordinateSystem crs = crsFromText(crsNode->text());
            const DocNode* worldNode = node->findChild("global_crs");
            const CoordinateSystem world = worldNode ? crsFromText(worldNode->text()) : defaultGlobalCrs(crs);
            // Text that gives no valid system leaves the entry's own system in place.
            if (crs.isValid()) entry->setCrs(crs, world);
        }
        // The reference pose has its own transform and systems in an element of its own, so their
        // names do not clash with those of the entry.
        if (const DocNode* reference = node->findChild("reference")) {
            if (const DocNode* transform = reference->findChild("transform"))
                entry->setReferencePoseTransform(readMatrixTransform(*transform));
            if (const DocNode* crsNode = reference->findChild("crs")) {
                const CoordinateSystem crs = crsFromText(crsNode->text());
                const DocNode* worldNode = reference->findChild("global_crs");
                entry->setReferencePoseCrs(crs, worldNode ? crsFromText(worldNode->text()) : defaultGlobalCrs(crs));
            }
        }
        if (const DocNode* color = node->findChild("color")) entry->setColor(colorFromText(color->text()));
        if (const DocNode* block = node->findChild("block")) {
            if (const DocNode* region = block->findChild("region")) entry->setRegion(readRegionElement(region));
            if (const DocNode* index = block->findChild("index")) {
                std::vector<std::int32_t> values;
                parseIntList(index->text(), values);
                entry->setBlockIndex(values);
            }
            if (const DocNode* nodes = block->findChild("node")) {
                std::vector<std::int32_t> values;
                parseIntList(nodes->text(), values);
                entry->setBlockNodes(values);
            }
        }
        if (const DocNode* antenna = node->findChild("antenna")) entry->setAntenna(readAntenna(*antenna));
        if (const DocNode* meta = node->findChild("meta")) entry->setMeta(readMeta(meta));
        entry->setFlag(previous);
        read.insert(key);
    }
    // Entries are removed before groups, so that an old group is no longer needed by an entry the
    // document has dropped.
    const KeySet stale = unread(chunk.assetBaseKeys(kind.typeId), read);
    if (!stale.empty()) chunk.removeAssets(kind.typeId, stale);
    KeySet staleGroups;
    for (const auto& group : chunk.assetGroups(kind.typeId))
        if (!groupsRead.count(group->key())) staleGroups.insert(group->key());
    if (!staleGroups.empty()) chunk.removeAssetGroups(kind.typeId, staleGroups);
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    if (next >= 0)
        chunk.setNextAssetKey(kind.typeId, std::max(chunk.nextAssetKey(kind.typeId), static_cast<std::uint32_t>(next)));
    // Set at the end, when the entries are complete. A list without active_id does not keep the
    // chunk's earlier choice, as the key is passed on whatever keyAttribute gives.
    chunk.setDefaultAssetKey(kind.typeId, keyAttribute(*list, "active_id"));
}

// ---- Frames list.

void writeFrames(ProjectDump& dump, DocNode& parent, Chunk& chunk, const std::string& basePath) {
    // Two kinds of the filter let the frames through, the list alone or the frame contents, so
    // accepts() with one kind would not be enough. No filter at all lets them through as well.
    if (!(dump.keyFilter.empty() || dump.hasKey(KindFrameList) || dump.hasKey(KindFrameContents))) return;
    const auto frames = chunk.frameList();
    if (frames.empty()) return;
    DocNode* list = parent.addChild("frames");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().frames));
    if (chunk.activeFrameKey() != kNoKey) setAttributeKey(*list, "active_id", chunk.activeFrameKey());
    // Paths are stored relative to the folder of the document at basePath, so the project can be
    // moved as a whole. Without a basePath there is nothing to relate to and just the keys are
    // written.
    const std::string folder = filesystem::parentPath(basePath);
    for (const auto& frame : frames) {
        DocNode* node = list->addChild("frame");
        setAttributeKey(*node, "id", frame->key());
        if (!basePath.empty() && !frame->path().empty())
            node->setAttribute("path", filesystem::relativePath(frame->path(), folder, true));
    }
}

// Takes the chunk as a shared pointer because a new frame is built with it. The contents of the
// frames are not read here: a frame gets its key and the path of its container and is marked as
// not loaded. With a project folder the path goes through resolveInsideProject, without one it is
// simply made absolute.
void readFrames(ProjectDump& dump, const DocNode* list, const std::shared_ptr<Chunk>& chunk,
                const std::string& basePath, const std::string& projectFolder) {
    if (!(dump.keyFilter.empty() || dump.hasKey(KindFrameList) || dump.hasKey(KindFrameContents))) return;
    if (!list) {
        const KeySet keys = chunk->frameKeys();
        if (!keys.empty()) chunk->removeFrames(keys);
        return;
    }
    const std::string folder = filesystem::parentPath(basePath);
    KeySet read;
    for (const DocNode* node : list->findChildren("frame")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing frame id");
        const std::string path = node->attribute("path");
        // A frame that names a container outside the project folder is refused before anything uses it.
        const std::string resolved = path.empty() ? std::string()
                                     : projectFolder.empty()
                                         ? filesystem::absolutePath(path, folder, true)
                                         : resolveInsideProject(path, folder, projectFolder);
        auto frame = chunk->frameByKeyUnloaded(key);
        if (!frame) {
            frame = std::make_shared<Frame>(chunk, key);
            // A frame without a container has nothing to be read later, so it counts as loaded
            // from the start.
            frame->setLoaded(resolved.empty());
            chunk->insertFrame(frame);
        }
        // Applies to new and existing frames alike: the contents now come from the given
        // container, so what the frame held before is no longer taken as loaded or as changed.
        if (!resolved.empty()) {
            frame->setPath(resolved);
            frame->setLoaded(false);
            frame->setModifiedSilently(false);
        }
        read.insert(key);
    }
    const KeySet stale = unread(chunk->frameKeys(), read);
    if (!stale.empty()) chunk->removeFrames(stale);
    Chunk::NextKeys keys = chunk->nextKeys();
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    if (next >= 0) keys.frames = std::max(keys.frames, static_cast<std::uint32_t>(next));
    chunk->setNextKeys(keys);
    // The active frame can be chosen only now that the frames are in the chunk. Without the
    // attribute the choice stays as it is.
    const int active = keyAttribute(*list, "active_id");
    if (active >= 0) chunk->setActiveFrameKey(active);
}


// ---- Camera tracks.

void writeCameraTracks(ProjectDump& dump, DocNode& parent, Chunk& chunk) {
    // Without tracks there is no element, and readCameraTracks then changes nothing, unlike the
    // other readers, which remove their objects.
    if (!accepts(dump, KindCameraTracks)) return;
    const auto tracks = chunk.cameraTracks();
    if (tracks.empty()) return;
    DocNode* list = parent.addChild("camera_tracks");
    list->setAttribute("next_id", std::to_string(chunk.nextKeys().cameraTracks));
    if (chunk.activeCameraTrackKey() != kNoKey) setAttributeKey(*list, "active_id", chunk.activeCameraTrackKey());
    for (const auto& track : tracks) {
        DocNode* node = list->addChild("camera_track");
        setAttributeKey(*node, "id", track->key());
        node->setAttribute("label", track->label());
        node->addChild("duration", numberText(track->duration()));
        if (track->fieldOfView() != 0.0) node->addChild("field_of_view", numberText(track->fieldOfView()));
        if (track->loop()) node->addChild("loop", "true");
        // The two known kinds have names; another number is left out and the reader then does not
        // set the interpolation.
        if (track->interpolation() == 0 || track->interpolation() == 1)
            node->addChild("interpolation", track->interpolation() == 0 ? "bilinear" : "bspline");
        const KeyList keys = track->keyframes();
        if (!keys.empty()) {
            std::string text;
            // Keys separated by blanks and in the order of the keyframes, which is the order of
            // the path.
            for (Object::key_t key : keys) text += (text.empty() ? "" : " ") + keyText(key);
            node->addChild("keyframe_ids", text);
        }
        writeMeta(*node, track->meta());
    }
}

// Tracks are found by key or created, and tracks the document no longer lists are removed, like every other
// list; a missing element leaves the tracks alone.
void readCameraTracks(ProjectDump& dump, const DocNode* list, Chunk& chunk) {
    if (!accepts(dump, KindCameraTracks) || !list) return;
    KeySet read, present;
    // Taken before new tracks are added, so the comparison at the end is about tracks that were
    // there before.
    for (const auto& track : chunk.cameraTracks()) present.insert(track->key());
    for (const DocNode* node : list->findChildren("camera_track")) {
        const int key = keyAttribute(*node, "id");
        if (key < 0) throw std::runtime_error("Missing camera track id");
        std::shared_ptr<CameraTrack> track;
        // The chunk is searched anew for each element, which also finds a track added earlier in
        // this loop, so a key that appears twice fills the same track again.
        for (const auto& existing : chunk.cameraTracks())
            if (existing->key() == key) track = existing;
        if (!track) track = chunk.addCameraTrackWithKey(key, nullptr);
        const bool previous = track->setFlag(true);
        track->setLabel(node->attribute("label"));
        // A track found by key takes what the element leaves out from the defaults, as a new one would.
        track->setFieldOfView(30);
        track->setLoop(false);
        for (const DocNode* child : node->children()) {
            if (child->name() == "duration") {
                track->setDuration(parseDouble(child->text()));
            } else if (child->name() == "field_of_view") {
                track->setFieldOfView(parseDouble(child->text()));
            } else if (child->name() == "loop") {
                track->setLoop(boolText(child->text()));
            } else if (child->name() == "interpolation") {
                if (child->text() == "bilinear") track->setInterpolation(0);
                if (child->text() == "bspline") track->setInterpolation(1);
            } else if (child->name() == "keyframe_ids") {
                KeyList keys;
                std::string piece;
                // The same reading by blanks as in readPartition, with one added at the end to
                // finish the last key.
                const std::string text = child->text() + " ";
                for (char ch : text) {
                    if (ch != ' ') {
                        piece += ch;
                        continue;
                    }
                    const std::int64_t value = parseInt64(piece);
                    // Values that cannot be keys are kept as key 0, so the number of keyframes
                    // stays that of the text.
                    keys.push_back(value >= 0 && value < 0xFFFFFFFFll ? static_cast<Object::key_t>(value) : 0);
                    piece.clear();
                }
                // With empty text the loop still sees the added blank and stores one key. Clearing
                // the list makes it a track without keyframes.
                if (child->text().empty()) keys.clear();
                track->setKeyframes(keys);
            } else if (child->name() == "meta") {
                track->setMeta(readMeta(child));
            }
        }
        track->setFlag(previous);
        read.insert(key);
    }
    const KeySet stale = unread(present, read);
    if (!stale.empty()) chunk.removeCameraTracks(stale);
    Chunk::NextKeys keys = chunk.nextKeys();
    const std::int64_t next = intAttribute(*list, "next_id", -1);
    if (next >= 0) keys.cameraTracks = std::max(keys.cameraTracks, static_cast<std::uint32_t>(next));
    chunk.setNextKeys(keys);
    // Set whether or not the attribute is there, so a document without an active track also clears
    // the chunk's choice.
    chunk.setActiveCameraTrackKey(keyAttribute(*list, "active_id"));
}

// ---- Settings.

void writeTripleAccuracy(DocNode& settings, const std::string& prefix, const vector3<double>& a) {
    // Uses as few properties as the values allow. (1, 1, 1) needs one under the plain name, (1, 1,
    // 2) gives _xy and _z, and (1, 2, 2) gives _x, _y and _z, since there is no common name for y
    // and z.
    if (!(a.x == a.y)) {
        addProperty(settings, prefix + "_x", numberText(a.x));
        addProperty(settings, prefix + "_y", numberText(a.y));
        addProperty(settings, prefix + "_z", numberText(a.z));
    } else if (!(a.y == a.z)) {
        addProperty(settings, prefix + "_xy", numberText(a.x));
        addProperty(settings, prefix + "_z", numberText(a.z));
    } else {
        addProperty(settings, prefix, numberText(a.x));
    }
}

// Packs three values into one text, with slashes in place of repeated numbers. Equal values give
// one number, (1, 1, 3) gives "1//3", (1, 2, 2) gives "1/2/", and other cases such as (1, 2, 1)
// give all three numbers. An empty last place stands for the middle value, an empty middle place
// for the first.
std::string formatAccuracyText(const vector3<double>& a) {
    if (a.x == a.y && a.y == a.z) return numberText(a.x);
    if (a.x == a.y) return numberText(a.x) + "//" + numberText(a.z);
    if (a.y == a.z) return numberText(a.x) + "/" + numberText(a.y) + "/";
    return numberText(a.x) + "/" + numberText(a.y) + "/" + numberText(a.z);
}

// ---- The animation of documents before camera tracks: the active track as a timed path under "view".

void writeAnimationElement(DocNode& parent, const CameraTrack& track) {
    // Works on the path built from the track, because this form holds the viewpoints themselves
    // instead of keys of keyframe cameras.
    const CameraAnimation path = track.path();
    DocNode* element = parent.addChild("animation");
    element->addChild("label", track.label());
    element->addChild("duration", numberText(path.duration));
    if (path.field_of_view != 0.0) element->addChild("field_of_view", numberText(path.field_of_view));
    if (path.loop) element->addChild("loop", "true");
    if (!path.viewpoints.empty()) {
        DocNode* list = element->addChild("track");
        for (std::size_t i = 0; i < path.viewpoints.size(); ++i) {
            const CameraAnimation::Viewpoint& point = path.viewpoints[i];
            DocNode* node = list->addChild("point");
            // The time is worked out from the path for each point; position and rotation are
            // stored as lists of three and four numbers.
            node->setAttribute("time", numberText(path.keyframeTime(i)));
            node->setAttribute("pos", vectorText(point.location));
            node->setAttribute("rot", numbersText(point.rotation.data(), 4));
        }
    }
    writeMeta(*element, track.meta());
}

// Gathers the values in a new path and hands it to the track in one call at the end, so whatever
// the element leaves out has the default of CameraAnimation. The meta data is not part of the path
// and goes to the track directly.
void readAnimationElement(const DocNode& element, CameraTrack& track) {
    CameraAnimation path;
    for (const DocNode* child : element.children()) {
        const std::string& name = child->name();
        if (name == "label") path.label = child->text();
        else if (name == "duration") path.duration = parseDouble(child->text());
        else if (name == "field_of_view") path.field_of_view = parseDouble(child->text());
        else if (name == "loop") path.loop = boolText(child->text());
        else if (name == "track")
            for (const DocNode* node : child->findChildren("point")) {
                CameraAnimation::Viewpoint point;
                // Malformed numbers read as far as they go; the rest stay 0.
                double location[3] = {0, 0, 0};
                parseDoubles(node->attribute("pos"), location, 3);
                point.location = vector3<double>(location[0], location[1], location[2]);
                parseDoubles(node->attribute("rot"), point.rotation.data(), 4);
                // The element holds no speed, so the points get the same one.
                point.speed = 1;
                path.viewpoints.push_back(point);
            }
        else if (name == "meta") track.setMeta(readMeta(child));
    }
    track.setPath(path);
}

// Writes what belongs to the chunk itself: transform, coordinate systems, region, accuracies, meta
// data and, for old targets, the active camera track. Systems and region are children of the root,
// the simple values are properties under "settings".
void writeChunkSettings(ProjectDump& dump, DocNode& root, Chunk& chunk) {
    const Transform transform = chunk.transform();
    if (transform.hasRotation || transform.hasTranslation || transform.hasScale) writeTransformElement(root, transform);
    const CoordinateSystem crs = chunk.crs();
    if (crs.isValid()) {
        root.addChild("reference", crs.wkt(true));
        const CoordinateSystem world = chunk.worldCrs();
        // Same rule as in writeCrsChildren, written out here because the chunk's own system is
        // called "reference" and not "crs".
        if (world.isValid() && CoordinateSystem::compare(world, defaultGlobalCrs(crs)) != 0) {
            root.addChild("global_crs", world.wkt(true));
            requireVersion(dump, 2, 2, 1);
        }
    }
    if (chunk.hasCameraCrs()) root.addChild("camera_reference", chunk.cameraCrs().wkt(true));
    if (chunk.hasMarkerCrs()) root.addChild("marker_reference", chunk.markerCrs().wkt(true));
    // Indexed by the convention number. The first two places are fillers: 0 and 1 fail the range
    // test below and are not written, so YPR is the convention without an element.
    static const char* const kAngles[] = {"", "", "OPK", "POK", "ANK"};
    const int angles = chunk.eulerAngles();
    if (angles >= 2 && angles <= 4) root.addChild("referenceAngles", kAngles[angles]);
    const auto region = chunk.region();
    if (!(region.size.x == 0.0 && region.size.y == 0.0 && region.size.z == 0.0)) writeRegionElement(root, region);
    DocNode* settings = root.addChild("settings");
    // Versions before 1.4.0 know this value under another name; readChunkSettings understands
    // both. A negative channel is not written.
    if (chunk.primaryChannel() >= 0)
        addProperty(*settings, targetOlderThan(dump, 1, 4, 0) ? "master_channel" : "primary_channel",
                    std::to_string(chunk.primaryChannel()));
    if (!(chunk.imageBrightness() == 1.0)) addProperty(*settings, "image_brightness", numberText(chunk.imageBrightness()));
    if (!(chunk.imageContrast() == 1.0)) addProperty(*settings, "image_contrast", numberText(chunk.imageContrast()));
    const ChunkAccuracy accuracy = chunk.accuracy();
    addProperty(*settings, "accuracy_tiepoints", numberText(accuracy.tiepoint));
    writeTripleAccuracy(*settings, "accuracy_cameras", accuracy.cameraLocation);
    // With yaw, pitch and roll the equal values are again merged, this time pitch with roll: (2,
    // 1, 1) gives _yaw 2 and _pr 1, three equal values give _ypr, and a pitch that differs from
    // the roll gives three properties. The other conventions have no names for single angles and
    // use the packed text.
    const vector3<double>& r = accuracy.cameraRotation;
    if (angles == 1) {
        if (!(r.y == r.z)) {
            addProperty(*settings, "accuracy_cameras_yaw", numberText(r.x));
            addProperty(*settings, "accuracy_cameras_pitch", numberText(r.y));
            addProperty(*settings, "accuracy_cameras_roll", numberText(r.z));
        } else if (!(r.x == r.y)) {
            addProperty(*settings, "accuracy_cameras_yaw", numberText(r.x));
            addProperty(*settings, "accuracy_cameras_pr", numberText(r.z));
        } else {
            addProperty(*settings, "accuracy_cameras_ypr", numberText(r.x));
        }
    } else {
        addProperty(*settings, "accuracy_cameras_ypr", formatAccuracyText(r));
    }
    writeTripleAccuracy(*settings, "accuracy_markers", accuracy.markerLocation);
    addProperty(*settings, "accuracy_scalebars", numberText(accuracy.scalebar));
    addProperty(*settings, "accuracy_projections", numberText(accuracy.markerProjection));
    // Documents of 1.1.0 held one antenna offset for all sensors, stored as the inverse shift.
    if (dump.targetVersion == version(1, 1, 0)) {
        // One offset stands for all sensors, so that of the first is taken; a zero offset is left
        // out.
        const auto sensors = chunk.sensorList(0);
        const Antenna antenna = sensors.empty() ? Antenna() : sensors.front()->antenna();
        const vector3<double> l = antenna.location.reference, a = antenna.rotation.reference;
        if (!(l.x == 0 && l.y == 0 && l.z == 0 && a.x == 0 && a.y == 0 && a.z == 0)) {
            // The inverse of a rotation R with offset l is the transposed R with the offset -(R
            // transposed times l). Without rotation an offset of (1, 0, 0) is stored as (-1, 0,
            // 0). The angles vector in this block hides the convention number of the same name.
            const matrix3x3<double> rt = ypr2mat(a.x, a.y, a.z).transposed();
            const vector3<double> shift = rt * l;
            const vector3<double> angles = mat2ypr(rt);
            DocNode* node = settings->addChild("camera_shift");
            node->setAttribute("x", numberText(-shift.x));
            node->setAttribute("y", numberText(-shift.y));
            node->setAttribute("z", numberText(-shift.z));
            node->setAttribute("yaw", numberText(angles.x));
            node->setAttribute("pitch", numberText(angles.y));
            node->setAttribute("roll", numberText(angles.z));
        }
    }
    writeMeta(root, chunk.meta());
    // Before 1.5.0 the document has room for one path, so the active track is written as an
    // animation, and nothing if no track is active.
    if (targetOlderThan(dump, 1, 5, 0) && chunk.activeCameraTrackKey() != kNoKey)
        for (const auto& track : chunk.cameraTracks())
            if (track->key() == chunk.activeCameraTrackKey()) writeAnimationElement(*root.addChild("view"), *track);
}

// Applies the properties from the general to the special, and a later one overrules an earlier
// one. With accuracy_cameras_xy 5 and accuracy_cameras_z 8 the location becomes (5, 5, 8). The
// order of the calls is therefore part of the result: a single axis placed before its combined
// name would be lost. What no property names keeps the value passed in.
void readAccuracyProperties(const std::map<std::string, std::string>& properties, ChunkAccuracy& accuracy) {
    auto find = [&](const char* name) -> const std::string* {
        const auto it = properties.find(name);
        return it == properties.end() ? nullptr : &it->second;
    };
    auto triple = [&](const char* name, vector3<double>& target) {
        if (const std::string* text = find(name)) {
            vector3<double> value;
            // Text that cannot be parsed leaves the target unchanged, so it is read into a value
            // of its own first.
            if (parseAccuracyText(*text, value)) target = value;
        }
    };
    auto single = [&](const char* name, double& target) {
        if (const std::string* text = find(name)) target = parseDouble(*text);
    };
    triple("camera_location_accuracy", accuracy.cameraLocation);
    triple("camera_rotation_accuracy", accuracy.cameraRotation);
    triple("marker_location_accuracy", accuracy.markerLocation);
    single("marker_projection_accuracy", accuracy.markerProjection);
    single("scalebar_accuracy", accuracy.scalebar);
    single("tiepoints_accuracy", accuracy.tiepoint);
    triple("accuracy_cameras", accuracy.cameraLocation);
    triple("accuracy_cameras_ypr", accuracy.cameraRotation);
    triple("accuracy_markers", accuracy.markerLocation);
    single("accuracy_projections", accuracy.markerProjection);
    single("accuracy_scalebars", accuracy.scalebar);
    single("accuracy_tiepoints", accuracy.tiepoint);
    // Sets two axes at once and therefore comes before the single axes.
    if (const std::string* text = find("accuracy_cameras_xy"))
        accuracy.cameraLocation.x = accuracy.cameraLocation.y = parseDouble(*text);
    single("accuracy_cameras_x", accuracy.cameraLocation.x);
    single("accuracy_cameras_y", accuracy.cameraLocation.y);
    single("accuracy_cameras_z", accuracy.cameraLocation.z);
    if (const std::string* text = find("accuracy_cameras_pr"))
        accuracy.cameraRotation.y = accuracy.cameraRotation.z = parseDouble(*text);
    single("accuracy_cameras_yaw", accuracy.cameraRotation.x);
    single("accuracy_cameras_pitch", accuracy.cameraRotation.y);
    single("accuracy_cameras_roll", accuracy.cameraRotation.z);
    if (const std::string* text = find("accuracy_markers_xy"))
        accuracy.markerLocation.x = accuracy.markerLocation.y = parseDouble(*text);
    single("accuracy_markers_x", accuracy.markerLocation.x);
    single("accuracy_markers_y", accuracy.markerLocation.y);
    single("accuracy_markers_z", accuracy.markerLocation.z);
}

// Goes through the children of the chunk element, most of which belong to the lists and are passed
// over here. What is not mentioned keeps its value. The sensors must have been read before,
// because an old camera_shift is spread over them.
void readChunkSettings(const DocNode& root, Chunk& chunk) {
    for (const DocNode* child : root.children()) {
        const std::string& name = child->name();
        if (name == "transform") {
            chunk.setTransform(readTransformElement(child));
        } else if (name == "reference") {
            const CoordinateSystem crs = crsFromText(child->text());
            if (crs.isValid()) {
                // The global system is a sibling that may stand anywhere in the element, but it
                // has to be set together with the reference, so it is fetched by name. If it is
                // missing or not valid, the default for crs takes its place.
                const DocNode* worldNode = root.findChild("global_crs");
                CoordinateSystem world = worldNode ? crsFromText(worldNode->text()) : CoordinateSystem();
                if (!world.isValid()) world = defaultGlobalCrs(crs);
                chunk.setCrs(crs, world);
            }
        } else if (name == "camera_reference") {
            // A system that cannot be understood is ignored here too, and the chunk's present one
            // stays.
            const CoordinateSystem crs = crsFromText(child->text());
            if (crs.isValid()) chunk.setCameraCrs(crs);
        } else if (name == "marker_reference") {
            const CoordinateSystem crs = crsFromText(child->text());
            if (crs.isValid()) chunk.setMarkerCrs(crs);
        } else if (name == "referenceAngles") {
            const std::string text = child->text();
            if (text == "YPR") chunk.setEulerAngles(1);
            else if (text == "OPK") chunk.setEulerAngles(2);
            else if (text == "POK") chunk.setEulerAngles(3);
            else if (text == "ANK") chunk.setEulerAngles(4);
        } else if (name == "region") {
            chunk.setRegion(readRegionElement(child));
        } else if (name == "settings") {
            // The properties are gathered in a map first, because the order in which they count is
            // fixed by the code and not by the document. If a name appears twice, the later value
            // stays; an empty name or value is dropped and cannot wipe out an earlier one.
            std::map<std::string, std::string> properties;
            for (const DocNode* property : child->children()) {
                if (property->name() != "property" && property->name() != "param" && property->name() != "meta")
                    continue;
                const std::string key = property->attribute("name");
                const std::string value = property->attribute("value");
                if (!key.empty() && !value.empty()) properties[key] = value;
            }
            // Both names are accepted. The newer one comes second and wins if a document has both.
            if (properties.count("master_channel")) chunk.setPrimaryChannel(parseInt(properties["master_channel"]));
            if (properties.count("primary_channel")) chunk.setPrimaryChannel(parseInt(properties["primary_channel"]));
            if (properties.count("image_brightness"))
                chunk.setImageBrightness(parseDouble(properties["image_brightness"]));
            if (properties.count("image_contrast")) chunk.setImageContrast(parseDouble(properties["image_contrast"]));
            // Starts from the chunk's accuracies, so properties that are missing do not reset
            // them.
            ChunkAccuracy accuracy = chunk.accuracy();
            readAccuracyProperties(properties, accuracy);
            chunk.setAccuracy(accuracy);
            if (const DocNode* shift = child->findChild("camera_shift")) {
                // Undoes the inversion made by writeChunkSettings. A stored shift of (-1, 0, 0)
                // without angles gives moved (-1, 0, 0), and its negative (1, 0, 0) is the
                // antenna's reference again.
                const matrix3x3<double> rt = ypr2mat(doubleAttribute(*shift, "yaw", 0), doubleAttribute(*shift, "pitch", 0),
                                                     doubleAttribute(*shift, "roll", 0))
                                                 .transposed();
                const vector3<double> moved = rt * vector3<double>(doubleAttribute(*shift, "x", 0),
                                                                   doubleAttribute(*shift, "y", 0),
                                                                   doubleAttribute(*shift, "z", 0));
                const vector3<double> angles = mat2ypr(rt);
                for (const auto& sensor : chunk.sensorList(0)) {
                    // The offset goes to each sensor, as the old form had one for all of them. It
                    // is entered as a fixed reference; accuracies and bias of the antenna stay as
                    // they are, which is why the present antenna is taken and changed.
                    Antenna antenna = sensor->antenna();
                    antenna.location.reference = vector3<double>(-moved.x, -moved.y, -moved.z);
                    antenna.rotation.reference = angles;
                    antenna.location.hasReference = antenna.rotation.hasReference = true;
                    antenna.location.fixed = antenna.rotation.fixed = true;
                    sensor->setAntenna(antenna);
                }
            }
        } else if (name == "meta") {
            chunk.setMeta(readMeta(child));
        } else if (name == "view") {
            // A document that lists its camera tracks carries the animation's track there too.
            if (root.hasChild("camera_tracks")) continue;
            if (const DocNode* animation = child->findChild("animation")) {
                // The path gets a track of its own with a new key, and this becomes the active
                // one, just as the writer stored the active track here.
                const auto track = chunk.addCameraTrack();
                readAnimationElement(*animation, *track);
                chunk.setActiveCameraTrackKey(track->key());
            }
        }
    }
}

// ---- Required version.

void requireChunkVersion(ProjectDump& dump, Chunk& chunk) {
    // Each call names the version a feature needs, going upwards from 1.2.0 to 2.3.0. A feature
    // that changes the form of the document needs its call here or, as with the global coordinate
    // systems, beside the code that writes it.
    requireVersion(dump, 1, 2, 0);
    // Rigs can show in the cameras or in the sensors, so both loops feed the same flag, and either
    // is enough for 1.4.0.
    bool slave = false;
    for (const auto& camera : chunk.cameras(0)) slave = slave || camera->isSlave();
    bool pointCloudLink = false;
    for (const auto& camera : chunk.cameras(0)) pointCloudLink = pointCloudLink || camera->hasPointCloud();
    bool newSensor = false;
    for (const auto& sensor : chunk.sensorList(0)) {
        slave = slave || sensor->isSlave();
        const int type = sensor->type();
        const Sensor::Reference reference = sensor->reference();
        const auto nonZero = [](const vector3<double>& v) { return !(v.x == 0.0 && v.y == 0.0 && v.z == 0.0); };
        // Sensor types 3 and 10, axes other than 11 and a reference that is not zero go with
        // 2.3.0. A reference of zeros does not raise the version, even if it is marked as present.
        if (type == 3 || type == 10 || sensor->axes() != 11 || (reference.hasLocation && nonZero(reference.location)) ||
            (reference.hasRotation && nonZero(reference.rotation)))
            newSensor = true;
    }
    if (slave) requireVersion(dump, 1, 4, 0);
    const auto components = chunk.components(0);
    // One component with key 0 is not counted as a use of components; a second one or another key
    // is.
    if (components.size() > 1 || (components.size() == 1 && components.front()->key() != 0))
        requireVersion(dump, 1, 7, 0);
    if (chunk.assetBaseCount(object_type::Images) > 0 || pointCloudLink) requireVersion(dump, 2, 0, 0);
    if (chunk.assetBaseCount(object_type::Masks) > 1) requireVersion(dump, 2, 2, 0);
    if (newSensor) requireVersion(dump, 2, 3, 0);
}

}  // namespace

// Writes the whole chunk into the given element. The required version is settled first from the
// contents; the writers that follow may ask for a higher one. The lists obey the dump's filter,
// while label, enabled state and settings are written regardless of it. Returns false without a
// chunk.
bool writeChunkContents(ProjectDump& dump, DocNode& element, const std::shared_ptr<Chunk>& chunk,
                        const std::string& basePath) {
    if (!chunk) return false;
    requireChunkVersion(dump, *chunk);
    element.setAttribute("label", chunk->label());
    element.setAttribute("enabled", chunk->enabled() ? "true" : "false");
    writeSensors(dump, element, *chunk);
    writeComponents(dump, element, *chunk);
    writeCameras(dump, element, *chunk);
    writeMarkers(dump, element, *chunk);
    writeScalebars(dump, element, *chunk);
    for (const AssetList& kind : kAssetLists)
        if (accepts(dump, kind.kind)) writeAssetList(dump, element, *chunk, kind);
    writeFrames(dump, element, *chunk, basePath);
    writeCameraTracks(dump, element, *chunk);
    writeChunkSettings(dump, element, *chunk);
    return true;
}

// Reads the whole chunk from its element; the order of the calls matters, as later lists look up
// objects of earlier ones. An error in the document throws from the reader that meets it, and what
// was read until then stays in the chunk. Returns false without a chunk.
bool readChunkContents(ProjectDump& dump, const DocNode& element, const std::shared_ptr<Chunk>& chunk,
                       const std::string& basePath, const std::string& projectFolder) {
    if (!chunk) return false;
    if (element.hasAttribute("label")) chunk->setLabel(element.attribute("label"));
    if (element.hasAttribute("enabled")) chunk->setEnabled(boolText(element.attribute("enabled")));
    // The angle convention names the camera reference attributes, so it is known before the cameras.
    if (const DocNode* angles = element.findChild("referenceAngles")) {
        const std::string text = angles->text();
        if (text == "YPR") chunk->setEulerAngles(1);
        else if (text == "OPK") chunk->setEulerAngles(2);
        else if (text == "POK") chunk->setEulerAngles(3);
        else if (text == "ANK") chunk->setEulerAngles(4);
    }
    // Filled by readCameras and used once the point clouds are there.
    std::map<int, int> pendingClouds;
    PendingFiducials fiducials;
    readSensors(dump, element.findChild("sensors"), *chunk, fiducials);
    readComponents(dump, element.findChild("components"), *chunk);
    readCameras(dump, element.findChild("cameras"), *chunk, pendingClouds);
    readMarkers(dump, element.findChild("markers"), *chunk);
    readScalebars(dump, element.findChild("scalebars"), *chunk);
    for (const AssetList& kind : kAssetLists)
        if (accepts(dump, kind.kind)) readAssetList(dump, element.findChild(kind.list), *chunk, kind);
    // The clouds are now in the chunk, unless the filter or the document left them out; a link
    // without its cloud is dropped without an error, unlike the links checked by linkedObject.
    for (const auto& [cameraKey, cloudKey] : pendingClouds) {
        const auto camera = chunk->camera(cameraKey);
        const auto cloud = chunk->assetBase(object_type::PointCloud, cloudKey);
        if (camera && cloud) camera->setPointCloud(cloud);
    }
    // Has to follow the linking of the clouds, because cameras with a point cloud are not assigned
    // to a component.
    assignAlignedCamerasToComponent(*chunk);
    // Runs after readMarkers, which would have removed these markers as not listed in the
    // document.
    createSensorFiducialMarkers(*chunk, fiducials);
    readFrames(dump, element.findChild("frames"), chunk, basePath, projectFolder);
    readCameraTracks(dump, element.findChild("camera_tracks"), *chunk);
    readChunkSettings(element, *chunk);
    // A transform without a coordinate system is given a local one, so that a chunk with a
    // transform also has a system its coordinates refer to.
    if (chunk->hasTransform() && !chunk->crs().isValid())
        chunk->setCrs(CoordinateSystem("LOCAL"), CoordinateSystem());
    return true;
}

// Opens the sensor writer to other sources. It fills the node it is given and adds neither
// master_id nor antenna; a caller that needs them has to write them itself, the antenna for
// instance with writeAntennaElement.
void writeSensorElement(ProjectDump& dump, DocNode& node, const Sensor& sensor) {
    writeSensorContent(dump, &node, sensor);
}

// The counterpart of writeSensorElement. Old fiducial marks are not applied to the sensor but put
// into the map, so the caller has to pass that on to createSensorFiducialMarkers.
void readSensorElement(ProjectDump& dump, const DocNode& node, Sensor& sensor, PendingFiducials& fiducials) {
    readSensorContent(dump, node, sensor, fiducials);
}

// Adds a child to the node, or nothing when the antenna is fixed with zero references. A caller
// must not count on finding the element afterwards.
void writeAntennaElement(DocNode& node, const Antenna& antenna) { writeAntenna(node, antenna); }

// Expects the antenna element itself and not its parent, unlike the writer above.
Antenna readAntennaElement(const DocNode& element) { return readAntenna(element); }

// Turns the marks set aside by readSensorContent into markers of type 2 linked to their sensor.
// The y changes its sign as in readMarkers and the third coordinate is 1: a mark at (3, 4) gets
// the reference (3, -4, 1). New markers are made on each call, so it may run only once for a map.
void createSensorFiducialMarkers(Chunk& chunk, const PendingFiducials& fiducials) {
    for (const auto& [sensorKey, marks] : fiducials) {
        const auto sensor = chunk.sensor(sensorKey);
        // The sensor may have been removed since its marks were noted; they are then dropped.
        if (!sensor) continue;
        for (const FiducialMark& mark : marks) {
            const auto marker = chunk.addMarker(nullptr);
            marker->setType(2);
            marker->setLabel(mark.label);
            MarkerBase::Reference reference;
            reference.location = vector3<double>(mark.x, -mark.y, 1.0);
            reference.hasLocation = true;
            marker->setReference(reference);
            marker->setSensor(sensor);
        }
    }
}

// Gives the row of a type or null if that type has no list, which callers use as the test for
// unknown types. The pointer leads into the constant table and stays valid.
const AssetList* assetListOf(int typeId) {
    for (const AssetList& kind : kAssetLists)
        if (kind.typeId == typeId) return &kind;
    return nullptr;
}

// Writes the list of one asset type on its own. The dump's filter is not asked here, in contrast
// to writeChunkContents, and a type without a row in the table does nothing.
void writeAssetGroups(ProjectDump& dump, DocNode& element, Chunk& chunk, int typeId) {
    if (const AssetList* kind = assetListOf(typeId)) writeAssetList(dump, element, chunk, *kind);
}

// Reads one list without asking the filter. A null list is not skipped: it removes the assets of
// that type, so a caller must pass null only when that is meant.
void readAssetGroups(ProjectDump& dump, const DocNode* list, Chunk& chunk, int typeId) {
    if (const AssetList* kind = assetListOf(typeId)) readAssetList(dump, list, chunk, *kind);
}

// The name under which the list of a type is found in its parent, to be used with readAssetGroups,
// or null for a type without a list.
const char* assetGroupsElementName(int typeId) {
    const AssetList* kind = assetListOf(typeId);
    return kind ? kind->list : nullptr;
}

void writeChunkCameraTracks(ProjectDump& dump, DocNode& element, Chunk& chunk) {
    writeCameraTracks(dump, element, chunk);
}

// Keeps the rule of readCameraTracks: a null list leaves the tracks as they are.
void readChunkCameraTracks(ProjectDump& dump, const DocNode* list, Chunk& chunk) {
    readCameraTracks(dump, list, chunk);
}

// Puts aligned cameras without a component into one. The first pass collects the keys, the second
// assigns, since a camera can qualify through another one of its rig that comes later in the list.
// Cameras that already have a component keep it, so a second run changes nothing for them.
void assignAlignedCamerasToComponent(Chunk& chunk) {
    KeySet keys;
    for (const auto& camera : chunk.cameras(0)) {
        // Cameras without a pose, keyframes and cameras with a point cloud do not count as aligned
        // photos here.
        if (!camera->hasTransform() || camera->type() != 0 || camera->hasPointCloud()) continue;
        // The rest of the rig comes along with an aligned camera, so a rig is not split between a
        // component and none.
        for (Object::key_t key : camera->rigKeys()) keys.insert(key);
        keys.insert(camera->key());
    }
    std::shared_ptr<Component> target;
    for (const auto& camera : chunk.cameras(0)) {
        if (!keys.count(camera->key()) || camera->component()) continue;
        // The component is looked for only when a camera needs it, so a chunk without such cameras
        // does not get an empty one. The chunk's current component is preferred to a new one.
        if (!target) target = chunk.component();
        if (!target) {
            // Transform and region are taken from the chunk before the new component exists, so
            // they are the values in force up to now, and the component then starts with them.
            const Transform transform = chunk.transform();
            const auto region = chunk.region();
            target = chunk.addComponent(nullptr);
            target->setTransform(transform);
            target->setRegion(region);
        }
        camera->setComponent(target);
    }
}

}  // namespace doc_xml
