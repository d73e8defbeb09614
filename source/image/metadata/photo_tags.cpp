/*
 * Turns the tag map of a decoded image into the text keys of a MetaData, and turns selected keys
 * back into tags. setImageInfo passes the tags to applyImageTags, which copies whole tables of
 * tags first, then writes the values that need converting, and hands the XMP packet to
 * applyXmpPacket last. That order carries meaning: a later write to a key replaces an earlier one,
 * so XMP values win over tag values. The sensor model step in applyXmpPacket also reads the
 * exposure time and ISO speed that the earlier steps stored.
 */
#include "image/metadata/photo_tags.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "image/formats/image_info.h"
#include "image/metadata/xmp_property.h"

namespace {

// One table row: the MetaData key to write or read, and the code that finds the tag in an
// ImageTagMap.
struct KeyTag {
    const char* key;
    int code;
};

// Copied whatever keepAll says. Row order matters where two rows share a key: with ISOSpeedRatings
// 100 and ISOSpeed 200 the key ends as 200, and without an ISOSpeed tag the 100 stays.
const KeyTag kCopiedTags[] = {
    {"Exif/Make", ImageTag::Make},
    {"Exif/Model", ImageTag::Model},
    {"Exif/Software", ImageTag::Software},
    {"Exif/DateTime", ImageTag::DateTime},
    {"Exif/Artist", ImageTag::Artist},
    {"Exif/ExposureTime", ImageTag::ExposureTime},
    {"Exif/DateTimeOriginal", ImageTag::DateTimeOriginal},
    {"Exif/ShutterSpeedValue", ImageTag::ShutterSpeedValue},
    {"Exif/ApertureValue", ImageTag::ApertureValue},
    {"Exif/FNumber", ImageTag::FNumber},
    {"Exif/FocalLength", ImageTag::FocalLength},
    {"Exif/Orientation", ImageTag::Orientation},
    {"Exif/ISOSpeedRatings", ImageTag::ISOSpeedRatings},
    {"Exif/ISOSpeedRatings", ImageTag::ISOSpeed},
    {"Exif/FocalLengthIn35mmFilm", ImageTag::FocalLengthIn35mmFilm},
    {"Exif/LensMake", ImageTag::LensMake},
    {"Exif/LensModel", ImageTag::LensModel},
};

// Also copied whatever keepAll says, as text and without unit conversion.
const KeyTag kMpfTags[] = {
    {"MPF/IndividualNum", ImageTag::MPIndividualNum},
    {"MPF/ConvergenceAngle", ImageTag::MPConvergenceAngle},
    {"MPF/BaselineLength", ImageTag::MPBaselineLength},
    {"MPF/VerticalDivergence", ImageTag::MPVerticalDivergence},
    {"MPF/AxisDistanceX", ImageTag::MPAxisDistanceX},
    {"MPF/AxisDistanceY", ImageTag::MPAxisDistanceY},
    {"MPF/AxisDistanceZ", ImageTag::MPAxisDistanceZ},
    {"MPF/YawAngle", ImageTag::MPYawAngle},
    {"MPF/PitchAngle", ImageTag::MPPitchAngle},
    {"MPF/RollAngle", ImageTag::MPRollAngle},
};

// Copied only with keepAll, so code that must work without it cannot count on these keys.
const KeyTag kExtendedTags[] = {
    {"Exif/ImageDescription", ImageTag::ImageDescription},
    {"Exif/ExposureProgram", ImageTag::ExposureProgram},
    {"Exif/BrightnessValue", ImageTag::BrightnessValue},
    {"Exif/ExposureBiasValue", ImageTag::ExposureBiasValue},
    {"Exif/SubjectDistance", ImageTag::SubjectDistance},
    {"Exif/MeteringMode", ImageTag::MeteringMode},
    {"Exif/LightSource", ImageTag::LightSource},
    {"Exif/Flash", ImageTag::Flash},
    {"Exif/ExposureMode", ImageTag::ExposureMode},
    {"Exif/WhiteBalance", ImageTag::WhiteBalance},
    {"Exif/DigitalZoomRatio", ImageTag::DigitalZoomRatio},
    {"Exif/SceneCaptureType", ImageTag::SceneCaptureType},
    {"Exif/Contrast", ImageTag::Contrast},
    {"Exif/Saturation", ImageTag::Saturation},
    {"Exif/Sharpness", ImageTag::Sharpness},
    {"Exif/ImageUniqueID", ImageTag::ImageUniqueID},
    {"Exif/CameraOwnerName", ImageTag::CameraOwnerName},
    {"Exif/BodySerialNumber", ImageTag::BodySerialNumber},
    {"Exif/LensSerialNumber", ImageTag::LensSerialNumber},
    {"Sony/InternalSerialNumber", ImageTag::SonyInternalSerialNumber},
};

// Read by imageTagsFromMetaData. A key may appear once for each tag it should produce; the ISO key
// yields ISOSpeedRatings alone here. The focal plane values are the stored ones in pixels per
// millimetre, and no unit tag accompanies them.
const KeyTag kReverseTags[] = {
    {"Exif/Make", ImageTag::Make},
    {"Exif/Model", ImageTag::Model},
    {"Exif/Software", ImageTag::Software},
    {"Exif/DateTime", ImageTag::DateTime},
    {"Exif/Artist", ImageTag::Artist},
    {"Exif/ExposureTime", ImageTag::ExposureTime},
    {"Exif/DateTimeOriginal", ImageTag::DateTimeOriginal},
    {"Exif/ShutterSpeedValue", ImageTag::ShutterSpeedValue},
    {"Exif/ApertureValue", ImageTag::ApertureValue},
    {"Exif/FNumber", ImageTag::FNumber},
    {"Exif/FocalLength", ImageTag::FocalLength},
    {"Exif/Orientation", ImageTag::Orientation},
    {"Exif/ISOSpeedRatings", ImageTag::ISOSpeedRatings},
    {"Exif/FocalLengthIn35mmFilm", ImageTag::FocalLengthIn35mmFilm},
    {"Exif/FocalPlaneXResolution", ImageTag::FocalPlaneXResolution},
    {"Exif/FocalPlaneYResolution", ImageTag::FocalPlaneYResolution},
    {"MPF/IndividualNum", ImageTag::MPIndividualNum},
    {"MPF/ConvergenceAngle", ImageTag::MPConvergenceAngle},
    {"MPF/BaselineLength", ImageTag::MPBaselineLength},
    {"MPF/VerticalDivergence", ImageTag::MPVerticalDivergence},
    {"MPF/AxisDistanceX", ImageTag::MPAxisDistanceX},
    {"MPF/AxisDistanceY", ImageTag::MPAxisDistanceY},
    {"MPF/AxisDistanceZ", ImageTag::MPAxisDistanceZ},
    {"MPF/YawAngle", ImageTag::MPYawAngle},
    {"MPF/PitchAngle", ImageTag::MPPitchAngle},
    {"MPF/RollAngle", ImageTag::MPRollAngle},
    {"Exif/ImageDescription", ImageTag::ImageDescription},
    {"Exif/XMLPacket", ImageTag::Xmp},
};

// An absent tag comes back as a default Variant, so callers can chain a conversion directly. Where
// absence must differ from a real value, they check isValid() or count() first.
Variant tagOf(const ImageTagMap& tags, int code) {
    auto it = tags.find(code);
    return it == tags.end() ? Variant() : it->second;
}

// Runs through the rows in table order. An absent tag does not erase a value that an earlier row
// or an earlier call has set.
void copyTags(MetaData& meta, const ImageTagMap& tags, const KeyTag* begin, const KeyTag* end) {
    for (const KeyTag* t = begin; t != end; ++t)
        setKeyFromTag(meta, t->key, tagOf(tags, t->code));
}

// Degrees, minutes and seconds to signed decimal degrees; false for another value count.
bool gpsDegrees(const ImageTagMap& tags, int valueCode, int refCode, const char* negativeRef, double& out) {
    // Nothing is written to out unless exactly three values are present, so the caller stores no
    // half-read coordinate.
    const std::vector<double> v = tagOf(tags, valueCode).toDoubleArray();
    if (v.size() != 3)
        return false;
    // With 46, 30 and 36 this gives 30/60 + 46 + 36/3600 = 46.51, and a reference of "S" turns it
    // into -46.51. Any reference text other than negativeRef leaves the value positive.
    out = v[1] / 60 + v[0] + v[2] / 3600;
    if (tagOf(tags, refCode).toString() == negativeRef)
        out = -out;
    return true;
}

}  // namespace

void setKeyFromTag(MetaData& meta, const std::string& key, const Variant& value) {
    if (value.isValid())
        meta.setValue(key, value.toString());
}

void applyImageTags(MetaData& meta, const ImageTagMap& tags, bool keepAll) {
    // 1. Focal plane resolution in pixels per millimetre; every unit other than 3, 4 and 5 counts as inch.
    double x = tagOf(tags, ImageTag::FocalPlaneXResolution).toDouble();
    double y = tagOf(tags, ImageTag::FocalPlaneYResolution).toDouble();
    const Variant unitTag = tagOf(tags, ImageTag::FocalPlaneResolutionUnit);
    // A missing unit tag becomes 2, which ends up in the inch branch below.
    const int unit = unitTag.isValid() ? unitTag.toInt32() : 2;
    // The three conversions agree on the same sensor: 0.1 per micrometre, 1000 per centimetre and
    // 2540 per inch all become 100 pixels per millimetre. Unit 4 is already per millimetre and
    // passes through unchanged.
    if (unit == 5) {
        x /= 0.001;
        y /= 0.001;
    } else if (unit == 3) {
        x /= 10;
        y /= 10;
    } else if (unit != 4) {
        x /= 25.4;
        y /= 25.4;
    }

    // 2. Tags copied as they are; ISOSpeed overrides ISOSpeedRatings by coming later.
    copyTags(meta, tags, std::begin(kCopiedTags), std::end(kCopiedTags));
    // A resolution of zero carries no information, so it is not written and a value already under
    // the key survives.
    if (x != 0)
        meta.setValue("Exif/FocalPlaneXResolution", Variant::fromDouble(x).toString());
    if (y != 0)
        meta.setValue("Exif/FocalPlaneYResolution", Variant::fromDouble(y).toString());
    copyTags(meta, tags, std::begin(kMpfTags), std::end(kMpfTags));

    // 3. A MicaSense firmware records 1/6329 s where the sensor exposed 0.274 ms.
    if (tagOf(tags, ImageTag::Make).toString() == "MicaSense" &&
        std::fabs(tagOf(tags, ImageTag::ExposureTime).toDouble() - 0.00015800284405119292) < 1e-6)
        meta.setValue("Exif/ExposureTime", toStringDouble(0.000274));

    // 4. Descriptive tags.
    if (keepAll)
        copyTags(meta, tags, std::begin(kExtendedTags), std::end(kExtendedTags));

    // 5. Converted items.
    if (tags.empty())
        return;
    // The clock text is written only for three values in range; otherwise the key stays as it was.
    // Hours and minutes are tested for being finite up front, while a NaN in the seconds fails the
    // s < 60 comparison.
    if (tags.count(ImageTag::GPSTimeStamp)) {
        const std::vector<double> t = tagOf(tags, ImageTag::GPSTimeStamp).toDoubleArray();
        if (t.size() == 3 && std::isfinite(t[0]) && std::isfinite(t[1])) {
            const double h = std::trunc(t[0]);
            const double m = std::trunc(t[1]);
            const double s = t[2];
            if (h >= 0 && h <= 23 && m >= 0 && m <= 59 && s < 60) {
                // Room for the longest regular form, "HH:MM:SS.mmm" with 12 characters, plus the
                // terminator.
                char text[13] = {};
                // Whole seconds print without a fraction: 9, 5, 7 gives "09:05:07", and 9, 5, 7.25
                // gives "09:05:07.250". The s >= 0 test must stay first, because converting a
                // negative double to an unsigned integer is undefined.
                if (s >= 0 && s == static_cast<double>(static_cast<uint32_t>(s)))
                    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(h), int(m),
                                  static_cast<int>(static_cast<uint32_t>(s)));
                else
                    std::snprintf(text, sizeof text, "%02d:%02d:%06.3lf", int(h), int(m), s);
                meta.setValue("Exif/GPSTime", text);
            }
        }
    }
    if (tags.count(ImageTag::GPSDateStamp)) {
        const std::string date = tagOf(tags, ImageTag::GPSDateStamp).toString();
        if (!date.empty())
            meta.setValue("Exif/GPSDate", date);
    }
    // Shared by both coordinates. That works because each one is written only after gpsDegrees has
    // returned true and so has just assigned it.
    double degrees = 0;
    if (tags.count(ImageTag::GPSLatitude) &&
        gpsDegrees(tags, ImageTag::GPSLatitude, ImageTag::GPSLatitudeRef, "S", degrees))
        meta.setValue("Exif/GPSLatitude", toStringDouble(degrees));
    if (tags.count(ImageTag::GPSLongitude) &&
        gpsDegrees(tags, ImageTag::GPSLongitude, ImageTag::GPSLongitudeRef, "W", degrees))
        meta.setValue("Exif/GPSLongitude", toStringDouble(degrees));
    if (tags.count(ImageTag::GPSAltitude)) {
        // Exif stores the altitude as a magnitude and uses reference 1 for below sea level, so
        // 12.5 with reference 1 is stored as -12.5.
        double altitude = tagOf(tags, ImageTag::GPSAltitude).toDouble();
        if (tagOf(tags, ImageTag::GPSAltitudeRef).toInt32() == 1)
            altitude = -altitude;
        meta.setValue("Exif/GPSAltitude", toStringDouble(altitude));
    }
    // Presence is tested before converting, since a plain double could no longer tell a missing
    // angle from a real one.
    if (tags.count(ImageTag::GPSImgDirection))
        meta.setValue("Exif/GPSImgDirection", toStringDouble(tagOf(tags, ImageTag::GPSImgDirection).toDouble()));
    if (tags.count(ImageTag::GPSPitch))
        meta.setValue("Exif/GPSPitch", toStringDouble(tagOf(tags, ImageTag::GPSPitch).toDouble()));
    if (tags.count(ImageTag::GPSRoll))
        meta.setValue("Exif/GPSRoll", toStringDouble(tagOf(tags, ImageTag::GPSRoll).toDouble()));
    if (tags.count(ImageTag::BlackLevel)) {
        // The levels are reduced to one number: 256, 256, 260 and 260 become 258. The empty check
        // prevents a division by zero.
        const std::vector<double> levels = tagOf(tags, ImageTag::BlackLevel).toDoubleArray();
        if (!levels.empty()) {
            double sum = 0;
            for (double v : levels)
                sum += v;
            meta.setValue("Exif/BlackLevel", toStringDouble(sum / double(levels.size())));
        }
    }
    if (tags.count(ImageTag::Xmp)) {
        // Comes after all tag conversions because applyXmpPacket may overwrite their keys and
        // adjusts the exposure time they wrote. The raw packet is kept only with keepAll.
        const std::string packet = tagBytes(tagOf(tags, ImageTag::Xmp));
        applyXmpPacket(meta, packet, keepAll);
        if (keepAll)
            meta.setValue("Exif/XMLPacket", packet);
    }
}

void applyXmpPacket(MetaData& meta, const std::string& packet, bool keepAll) {
    if (packet.empty())
        return;
    std::vector<XmpProperty> properties;
    if (!flattenXmpProperties(packet, properties))
        return;
    // Where two properties map to the same key, the one later in the list wins, and that list
    // follows the order in which flattenXmpProperties emits, not document order.
    for (const XmpProperty& property : properties) {
        // The group comes from the namespace URI, never from the prefix used in the packet.
        // Attributes such as rdf:about drop out here, because the RDF namespace is not in the
        // table.
        const std::string group = MetaData::groupOfNamespace(property.namespaceUri);
        if (group.empty())
            continue;
        // A nested path keeps its slashes: "pose/translation/x" in the E57 namespace becomes
        // "E57/pose/translation/x".
        const std::string key = group + "/" + property.path;
        if (keepAll || MetaData::isKnownXmpKey(key))
            meta.setValue(key, property.value);
        // Checked outside the condition above because this key is not among the known ones:
        // without keepAll it is not stored, yet its effect on the exposure time still applies.
        if (key == "Pix4D/SensorModel") {
            // The sensor model's constant term adds to the exposure the camera recorded.
            const std::vector<std::string> parts = splitList(property.value);
            // The first and third parts are used below, so a shorter list is skipped.
            if (parts.size() < 3)
                continue;
            double a = parseRational(parts[0]);
            const double c = parseRational(parts[2]);
            if (a > 5000000)
                a *= 0.001;
            // Without an exposure time there is nothing to add to, and the default of 0 skips the
            // step; a missing ISO speed counts as 100. With a = 2000, c = 4, ISO 100 and 0.01 s,
            // the result is 4 / (2000 * 100) + 0.01 = 0.01002 s.
            const double t = parseRational(meta.value("Exif/ExposureTime", "0"));
            const double g = parseRational(meta.value("Exif/ISOSpeedRatings", "100"));
            if (t != 0 && g != 0)
                meta.setValue("Exif/ExposureTime", toStringDouble(c / (a * g) + t));
        }
    }
    // The rest of the system reads these three under Exif. The Tiff names are among the known XMP
    // keys, so they reach this point without keepAll too. A packet that could not be read returns
    // earlier and renames nothing.
    meta.renameKey("Tiff/Make", "Exif/Make");
    meta.renameKey("Tiff/Model", "Exif/Model");
    meta.renameKey("Tiff/Orientation", "Exif/Orientation");
}

ImageTagMap imageTagsFromMetaData(const MetaData& meta) {
    ImageTagMap tags;
    // Presence decides, not content: a key holding an empty text still produces a tag.
    for (const KeyTag& t : kReverseTags)
        if (meta.contains(t.key))
            tags[t.code] = Variant(meta.value(t.key));
    return tags;
}

void MetaData::setImageInfo(const ImageInfo& info, bool keepAll) {
    // A zero dimension means the size is not known, so it must not replace one that is already
    // set.
    if (info.width != 0)
        setImageWidth(static_cast<int>(info.width));
    if (info.height != 0)
        setImageHeight(static_cast<int>(info.height));
    applyImageTags(*this, info.tags, keepAll);
}
