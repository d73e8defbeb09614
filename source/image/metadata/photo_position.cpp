/*
 * Finds a photo's position, orientation and their accuracies by trying metadata sources in a fixed
 * order and taking the first that qualifies. Positions and orientations qualify with any one of
 * their main keys, while accuracies need a complete set. Each function returning bool writes its
 * output only when it returns true, so callers can keep a default in it. Angles come out as yaw,
 * pitch, roll; gimbal angles, matrices and quaternions first pass through the camera-model
 * services.
 */
#include "image/metadata/photo_position.h"

#include <initializer_list>
#include <string>

#include "core/text_forms.h"
#include "geom/matrix.h"
#include "image/metadata/camera_model_services.h"

namespace {

double number(const MetaData& meta, const std::string& key) { return parseRational(meta.value(key, "")); }

bool anyOf(const MetaData& meta, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (meta.contains(key))
            return true;
    return false;
}

bool allOf(const MetaData& meta, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (!meta.contains(key))
            return false;
    return true;
}

// The caller's key order fixes the meaning of x, y and z. A missing key is parsed as an empty
// text, without a sign to the caller that it was absent.
vector3<double> triple(const MetaData& meta, const char* a, const char* b, const char* c) {
    return {number(meta, a), number(meta, b), number(meta, c)};
}

// A gimbal reports the camera axis pointing along the horizon at pitch 0; the camera frame looks along it
// after a quarter turn about x. cos(90 degrees) is kept as the double it computes to.
vector3<double> gimbalToCamera(const vector3<double>& angles) {
    const auto services = cameraModelServices();
    const matrix3x3<double> R = services->yawPitchRollToMatrix(angles.x, angles.y, angles.z);
    constexpr double c = 6.123233995736766e-17;
    matrix3x3<double> G;
    G.m[0] = 1;
    G.m[4] = c;
    G.m[5] = -1;
    G.m[7] = 1;
    G.m[8] = c;
    // The quarter turn stands on the right so that it applies in the camera's own frame, before
    // the gimbal rotation; the reverse order would turn about the outer x axis.
    return services->matrixToAngles(R * G);
}

}  // namespace

bool hasGpsLocation(const MetaData& meta) {
    return anyOf(meta, {"Exif/GPSLongitude", "Exif/GPSLatitude", "Exif/GPSAltitude"});
}

// Returns longitude as x and latitude as y, the reverse of the usual spoken order. The separate
// reference keys supply the signs: "7,30,0" with longitude reference "W" gives -7.5.
vector3<double> exifGpsLocation(const MetaData& meta) {
    double latitude = parseGpsCoordinate(meta.value("Exif/GPSLatitude", ""));
    double longitude = parseGpsCoordinate(meta.value("Exif/GPSLongitude", ""));
    double altitude = number(meta, "Exif/GPSAltitude");
    if (meta.value("Exif/GPSLongitudeRef") == "W")
        longitude = -longitude;
    if (meta.value("Exif/GPSLatitudeRef") == "S")
        latitude = -latitude;
    // Reference 1 marks an altitude below sea level, so "120/1" becomes -120.
    if (parseIntOrBool(meta.value("Exif/GPSAltitudeRef")) == 1)
        altitude = -altitude;
    return {longitude, latitude, altitude};
}

bool photoLocation(const MetaData& meta, vector3<double>& out) {
    // The order of the tests is the precedence: vendor positions are preferred to the Exif ones
    // that the same photo may also carry. Geographic sources are read longitude first, to match
    // exifGpsLocation.
    if (anyOf(meta, {"Hexagon/Latitude", "Hexagon/Longitude", "Hexagon/EllipsoidalHeight"})) {
        out = triple(meta, "Hexagon/Longitude", "Hexagon/Latitude", "Hexagon/EllipsoidalHeight");
        return true;
    }
    if (anyOf(meta, {"C-Astral/C3P_Latitude", "C-Astral/C3P_Longitude", "C-Astral/C3P_Altitude"})) {
        out = triple(meta, "C-Astral/C3P_Longitude", "C-Astral/C3P_Latitude", "C-Astral/C3P_Altitude");
        return true;
    }
    if (anyOf(meta, {"DJI/GpsLatitude", "DJI/GpsLongitude", "DJI/GpsLongtitude"})) {
        // Some firmware spells the longitude key with a stray t.
        out.x = number(meta, meta.contains("DJI/GpsLongitude") ? "DJI/GpsLongitude" : "DJI/GpsLongtitude");
        out.y = number(meta, "DJI/GpsLatitude");
        // The absolute altitude is preferred and the relative one is the substitute. Neither
        // selects this source on its own, since the test above looks only at the horizontal keys.
        out.z = number(meta, meta.contains("DJI/AbsoluteAltitude") ? "DJI/AbsoluteAltitude" : "DJI/RelativeAltitude");
        return true;
    }
    if (meta.contains("PTX/position")) {
        double values[3] = {out.x, out.y, out.z};
        // The numbers are parsed into a local array, so a malformed text leaves the output
        // untouched and the search goes on with the next source.
        if (parseDoubles(meta.value("PTX/position"), values, 3)) {
            out = {values[0], values[1], values[2]};
            return true;
        }
    }
    if (anyOf(meta, {"E57/pose/translation/x", "E57/pose/translation/y", "E57/pose/translation/z"})) {
        out = triple(meta, "E57/pose/translation/x", "E57/pose/translation/y", "E57/pose/translation/z");
        return true;
    }
    // Exif comes last, as the fallback when no source above supplied a position.
    if (hasGpsLocation(meta)) {
        out = exifGpsLocation(meta);
        return true;
    }
    return false;
}

bool photoOrientation(const MetaData& meta, vector3<double>& out) {
    struct Group {
        const char* yaw;
        const char* pitch;
        const char* roll;
        bool gimbal;
    };
    // Row order is precedence, so moving a row changes the result for photos that carry several
    // groups. Gimbal angles stand before the other angles of the same vendor: a photo with both
    // "DJI/GimbalYawDegree" and "DJI/FlightYawDegree" uses the gimbal. The last column marks rows
    // that need the turn into the camera frame.
    static const Group kBeforeMatrices[] = {
        {"Leica/Azimuth", "Leica/Pitch", "Leica/Roll", false},
        {"Hexagon/Yaw", "Hexagon/Pitch", "Hexagon/Roll", false},
        {"GeoCue/CameraYaw", "GeoCue/CameraPitch", "GeoCue/CameraRoll", false},
        {"Parrot/CameraYawDegree", "Parrot/CameraPitchDegree", "Parrot/CameraRollDegree", true},
        {"Yuneec/GimbalYaw", "Yuneec/GimbalPitch", "Yuneec/GimbalRoll", true},
        {"Yuneec/CameraYaw", "Yuneec/CameraPitch", "Yuneec/CameraRoll", false},
        {"C-Astral/C3P_Yaw", "C-Astral/C3P_Pitch", "C-Astral/C3P_Roll", false},
        {"PhaseOne/GPSIMUYaw", "PhaseOne/GPSIMUPitch", "PhaseOne/GPSIMURoll", false},
        {"DJI/GimbalYawDegree", "DJI/GimbalPitchDegree", "DJI/GimbalRollDegree", true},
        {"DJI/FlightYawDegree", "DJI/FlightPitchDegree", "DJI/FlightRollDegree", false},
        {"Gamaya/Yaw", "Gamaya/Pitch", "Gamaya/Roll", false},
        {"Sensefly/Heading", "Sensefly/PitchAngle", "Sensefly/RollAngle", false},
        {"Sensefly/Yaw", "Sensefly/Pitch", "Sensefly/Roll", false},
        {"Pix4D/Yaw", "Pix4D/Pitch", "Pix4D/Roll", false},
    };
    for (const Group& g : kBeforeMatrices) {
        // One key is enough to settle on a row; its absent angles are not filled in from a later
        // row.
        if (!anyOf(meta, {g.yaw, g.pitch, g.roll}))
            continue;
        const vector3<double> angles = triple(meta, g.yaw, g.pitch, g.roll);
        out = g.gimbal ? gimbalToCamera(angles) : angles;
        return true;
    }
    if (meta.contains("PTX/rotation")) {
        matrix3x3<double> m;
        // Nine numbers fill the matrix in text order. If they cannot be parsed, the search
        // continues with the quaternion keys.
        if (parseDoubles(meta.value("PTX/rotation"), m.m, 9)) {
            out = cameraModelServices()->matrixToAngles(m);
            return true;
        }
    }
    if (anyOf(meta, {"E57/pose/rotation/w", "E57/pose/rotation/x", "E57/pose/rotation/y", "E57/pose/rotation/z"})) {
        const double w = number(meta, "E57/pose/rotation/w");
        const double x = number(meta, "E57/pose/rotation/x");
        const double y = number(meta, "E57/pose/rotation/y");
        const double z = number(meta, "E57/pose/rotation/z");
        // Dividing by the squared length makes the result a proper rotation even when the
        // quaternion is not of unit length. For w = z = 2 and x = y = 0, s is 2 / 8 = 0.25, so
        // m[0] and m[4] are 0, m[1] is -1, m[3] is 1 and m[8] is 1: a quarter turn about z.
        const double s = 2 / (w * w + x * x + y * y + z * z);
        matrix3x3<double> m;
        m.m[0] = 1 - s * (y * y + z * z);
        m.m[1] = s * (x * y - w * z);
        m.m[2] = s * (x * z + w * y);
        m.m[3] = s * (x * y + w * z);
        m.m[4] = 1 - s * (x * x + z * z);
        m.m[5] = s * (y * z - w * x);
        m.m[6] = s * (x * z - w * y);
        m.m[7] = s * (y * z + w * x);
        m.m[8] = 1 - s * (x * x + y * y);
        out = cameraModelServices()->matrixToAngles(m);
        return true;
    }
    // The image direction serves as yaw. These angles are returned as read, without the gimbal
    // turn.
    if (anyOf(meta, {"Exif/GPSImgDirection", "Exif/GPSPitch", "Exif/GPSRoll"})) {
        out = triple(meta, "Exif/GPSImgDirection", "Exif/GPSPitch", "Exif/GPSRoll");
        return true;
    }
    return false;
}

bool photoLocationAccuracy(const MetaData& meta, vector3<double>& out) {
    // The full set is required, so that an incomplete one is passed over in favour of a later
    // source. Components keep the order of photoLocation: longitude, latitude, height.
    if (allOf(meta, {"Hexagon/StdDevLongitude", "Hexagon/StdDevLatitude", "Hexagon/StdDevEllipsoidalHeight"})) {
        out = triple(meta, "Hexagon/StdDevLongitude", "Hexagon/StdDevLatitude", "Hexagon/StdDevEllipsoidalHeight");
        return true;
    }
    if (meta.contains("Leica/GPSAccuracy")) {
        const double a = number(meta, "Leica/GPSAccuracy");
        // A single figure is given for the whole position, so it is used on every axis.
        out = {a, a, a};
        return true;
    }
    // Horizontal accuracy may come as separate X and Y values or as one joint value, but the
    // vertical one is always needed.
    if ((allOf(meta, {"GeoCue/CameraGPSXAccuracy", "GeoCue/CameraGPSYAccuracy"}) ||
         meta.contains("GeoCue/CameraGPSXYAccuracy")) &&
        meta.contains("GeoCue/CameraGPSZAccuracy")) {
        // Each axis prefers its own key. The condition above ensures the joint key exists whenever
        // either is missing: with X and XY but no Y, x is read from X and y from XY.
        out.x = number(meta, meta.contains("GeoCue/CameraGPSXAccuracy") ? "GeoCue/CameraGPSXAccuracy"
                                                                         : "GeoCue/CameraGPSXYAccuracy");
        out.y = number(meta, meta.contains("GeoCue/CameraGPSYAccuracy") ? "GeoCue/CameraGPSYAccuracy"
                                                                         : "GeoCue/CameraGPSXYAccuracy");
        out.z = number(meta, "GeoCue/CameraGPSZAccuracy");
        return true;
    }
    if (allOf(meta, {"C-Astral/C3P_GPSXAccuracy", "C-Astral/C3P_GPSYAccuracy", "C-Astral/C3P_GPSZAccuracy"})) {
        out = triple(meta, "C-Astral/C3P_GPSXAccuracy", "C-Astral/C3P_GPSYAccuracy", "C-Astral/C3P_GPSZAccuracy");
        return true;
    }
    if (allOf(meta, {"DJI/RtkStdLon", "DJI/RtkStdLat", "DJI/RtkStdHgt"})) {
        out = triple(meta, "DJI/RtkStdLon", "DJI/RtkStdLat", "DJI/RtkStdHgt");
        return true;
    }
    // Both groups use the same two key names, and Sensefly is tried first. The horizontal value
    // serves x and y: 0.02 and 0.05 give (0.02, 0.02, 0.05).
    for (const char* group : {"Sensefly", "Pix4D"}) {
        const std::string xy = std::string(group) + "/GPSXYAccuracy";
        const std::string z = std::string(group) + "/GPSZAccuracy";
        if (meta.contains(xy) && meta.contains(z)) {
            const double h = number(meta, xy);
            out = {h, h, number(meta, z)};
            return true;
        }
    }
    return false;
}

bool photoRotationAccuracy(const MetaData& meta, vector3<double>& out) {
    if (!allOf(meta, {"GeoCue/CameraRollPitchAccuracy", "GeoCue/CameraYawAccuracy"}))
        return false;
    const double rollPitch = number(meta, "GeoCue/CameraRollPitchAccuracy");
    // The order follows photoOrientation, with yaw first and the shared value for pitch and roll:
    // a yaw accuracy of 0.1 and a shared one of 0.03 give (0.1, 0.03, 0.03).
    out = {number(meta, "GeoCue/CameraYawAccuracy"), rollPitch, rollPitch};
    return true;
}
