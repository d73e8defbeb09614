// The groups that stand for XMP namespaces, their captions and the XMP keys the system interprets.
//
// The host of the system's own namespaces (camera, e57, ptx) is part of every packet ever written: it must
// never change.

#include <set>

#include "image/metadata/meta_data.h"

namespace {

const char* const kOwnHost = "http://ns.tavisol.com";

std::vector<MetaData::XmpNamespace> buildNamespaces() {
    const std::string own = kOwnHost;
    // The order within a row matters: every URI is recognised on reading, but the last is the one
    // written. A further alias must go in front of it, or new packets change their namespace. URIs
    // are compared exactly, which is why variants in letter case or trailing slash have entries of
    // their own. The order of the rows is the order of the Description elements in a written
    // packet.
    return {
        {"Exif", {"http://ns.adobe.com/exif/1.0/"}},
        {"Tiff", {"http://ns.adobe.com/tiff/1.0/"}},
        {"Camera", {own + "/camera/1.0/"}},
        {"E57", {own + "/e57/1.0/"}},
        {"PTX", {own + "/ptx/1.0/"}},
        {"Pix4D",
         {"http://www.pix4d.com", "http://pix4d.com/1.0", "http://pix4d.com/1.0/", "http://pix4d.com/camera/1.0",
          "http://pix4d.com/camera/1.0/", "http://pix4d.com/Camera/1.0/"}},
        {"Sensefly", {"http://www.sensefly.com/Camera/1.0/", "http://www.sensefly.com/sensefly/1.0/", "Camera/"}},
        {"DJI", {"http://www.dji.com/drone-dji/1.0/", "http://www.uav.com/drone-dji/1.0/"}},
        {"FLIR", {"http://www.dji.com/FLIR/1.0/"}},
        {"Gamaya", {"http://www.gamaya.com/camera/1.0/"}},
        {"PhaseOne", {"http://www.phaseone.com/aerialgps/"}},
        {"C-Astral", {"http://www.c-astral.com/camera/"}},
        {"MicaSense", {"http://micasense.com/MicaSense/1.0/"}},
        {"DLS", {"http://micasense.com/DLS/1.0/"}},
        {"Yuneec", {"http://www.yuneec.com/drone-yuneec/1.0/"}},
        {"Parrot", {"http://www.parrot.com/drone-parrot/1.0/"}},
        {"GeoCue", {"https://www.geocue.com/GeoCue/1.0/"}},
        {"Hexagon",
         {"http://www.hexagon.com/schema/imaging/camera-pose/1.0/",
          "http://www.hexagon.com/schema/imaging/camera-calibration/1.0/"}},
    };
}

// The filter applyXmpPacket uses without keepAll; a key missing here is then dropped. Entries must
// match the group name plus the property path exactly as files spell it, which is why one
// longitude key is listed in two spellings. The three Tiff keys must stay, because applyXmpPacket
// renames them to Exif keys afterwards.
const std::set<std::string>& knownKeys() {
    // Built once on first use, so other static initialisers may call this without depending on
    // initialisation order.
    static const std::set<std::string> keys = {
        "Tiff/Make", "Tiff/Model", "Tiff/Orientation", "Exif/Make", "Exif/Model", "Exif/Orientation",
        "Exif/DateTimeOriginal", "Exif/ExposureTime", "Exif/FNumber", "Exif/FocalLength",
        "Exif/FocalLengthIn35mmFilm", "Exif/ISOSpeedRatings", "Exif/PixelXDimension", "Exif/PixelYDimension",
        "Exif/GPSLatitude", "Exif/GPSLongitude", "Exif/GPSAltitude", "Exif/GPSAltitudeRef",
        "Pix4D/GPSXYAccuracy", "Pix4D/GPSZAccuracy", "Pix4D/CentralWavelength", "Pix4D/BandName",
        "Pix4D/WavelengthFWHM", "Pix4D/RigName", "Pix4D/RigCameraIndex", "Pix4D/Yaw", "Pix4D/Pitch", "Pix4D/Roll",
        "Pix4D/BlackCurrent", "Pix4D/CalibrationPicture",
        "Sensefly/GPSXYAccuracy", "Sensefly/GPSZAccuracy", "Sensefly/Yaw", "Sensefly/Pitch", "Sensefly/Roll",
        "Sensefly/AboveGroundAltitude", "Sensefly/PitchAngle", "Sensefly/RollAngle", "Sensefly/Heading",
        "DJI/GpsLatitude", "DJI/GpsLongitude", "DJI/GpsLongtitude", "DJI/AbsoluteAltitude", "DJI/RelativeAltitude",
        "DJI/GimbalRollDegree", "DJI/GimbalYawDegree", "DJI/GimbalPitchDegree", "DJI/FlightRollDegree",
        "DJI/FlightYawDegree", "DJI/FlightPitchDegree", "DJI/RtkFlag", "DJI/RtkStdLon", "DJI/RtkStdLat",
        "DJI/RtkStdHgt",
        "Gamaya/Yaw", "Gamaya/Pitch", "Gamaya/Roll",
        "PhaseOne/GPSIMUYawRef", "PhaseOne/GPSIMUYaw", "PhaseOne/GPSIMURoll", "PhaseOne/GPSIMUPitch",
        "Yuneec/AboveHomeAltitude", "Yuneec/GPSAltitude", "Yuneec/CameraYaw", "Yuneec/CameraPitch",
        "Yuneec/CameraRoll", "Yuneec/GimbalYaw", "Yuneec/GimbalPitch", "Yuneec/GimbalRoll", "Yuneec/DroneYaw",
        "Yuneec/DronePitch", "Yuneec/DroneRoll",
        "Parrot/CameraYawDegree", "Parrot/CameraPitchDegree", "Parrot/CameraRollDegree",
        "DLS/SpectralIrradiance", "DLS/HorizontalIrradiance", "DLS/Yaw", "DLS/Pitch", "DLS/Roll",
        "FLIR/CentralTemperature", "FLIR/TlinearGain", "FLIR/BandName", "FLIR/CentralWavelength",
        "FLIR/WavelengthFWHM",
        "C-Astral/C3P_GPSXAccuracy", "C-Astral/C3P_GPSYAccuracy", "C-Astral/C3P_GPSZAccuracy", "C-Astral/C3P_Yaw",
        "C-Astral/C3P_Pitch", "C-Astral/C3P_Roll", "C-Astral/C3P_AltitudeAGL",
        "GeoCue/CameraGPSXAccuracy", "GeoCue/CameraGPSYAccuracy", "GeoCue/CameraGPSXYAccuracy",
        "GeoCue/CameraGPSZAccuracy", "GeoCue/CameraPitch", "GeoCue/CameraRoll", "GeoCue/CameraRollPitchAccuracy",
        "GeoCue/CameraYaw", "GeoCue/CameraYawAccuracy",
        "Hexagon/Yaw", "Hexagon/Pitch", "Hexagon/Roll", "Hexagon/StdDevLatitude", "Hexagon/StdDevLongitude",
        "Hexagon/StdDevEllipsoidalHeight",
        "E57/pose/translation/x", "E57/pose/translation/y", "E57/pose/translation/z", "E57/pose/rotation/w",
        "E57/pose/rotation/x", "E57/pose/rotation/y", "E57/pose/rotation/z",
        "PTX/position", "PTX/rotation", "PTX/transform",
    };
    return keys;
}

// The table is built on the first call and lives until the program ends, so callers may hold
// references to its rows.
const std::vector<MetaData::XmpNamespace>& namespaceTable() {
    static const std::vector<MetaData::XmpNamespace> table = buildNamespaces();
    return table;
}

}  // namespace

const std::vector<MetaData::XmpNamespace>& MetaData::xmpNamespaces() { return namespaceTable(); }

// makeXmpPacket writes the caption as the rdf:about attribute and leaves that attribute out for
// groups not listed here. The text goes into the packet without escaping, so a caption must not
// contain quotes, "&" or "<".
const std::map<std::string, std::string>& MetaData::groupCaptions() {
    static const std::map<std::string, std::string> captions = {
        {"Exif", "General Camera Information"},
        {"Camera", "Camera Information"},
        {"E57", "E57 Point Cloud Information"},
        {"PTX", "PTX Point Cloud Information"},
    };
    return captions;
}

// An exact, case-sensitive match on the full key: "E57/pose/translation/x" is known, while
// "E57/pose" alone is not.
bool MetaData::isKnownXmpKey(const std::string& key) { return knownKeys().count(key) != 0; }

// Returns the group of the first row containing the URI. An empty result means the namespace is
// not in the table, and applyXmpPacket skips such properties.
std::string MetaData::groupOfNamespace(const std::string& uri) {
    for (const XmpNamespace& entry : xmpNamespaces())
        for (const std::string& candidate : entry.uris)
            if (candidate == uri)
                return entry.group;
    return std::string();
}

// Gives the URI that is used for writing, or an empty text for an unknown group. Passing the
// result to groupOfNamespace leads back to the same group, since no URI stands in two rows. The
// opposite trip can change the URI: an older alias maps to its group, and the group maps to the
// last URI of its row.
std::string MetaData::namespaceOfGroup(const std::string& group) {
    for (const XmpNamespace& entry : xmpNamespaces())
        if (entry.group == group)
            return entry.uris.empty() ? std::string() : entry.uris.back();
    return std::string();
}
