/*
 * Checks the conversion of binary image tags and XMP packets into text metadata, and the way back
 * from metadata to tags. Units, hemisphere references and a few camera-specific values are
 * resolved during the conversion, so the stored text can be used without its companion tags. A
 * flag chooses between the full set and a reduced one that drops descriptive entries. XMP
 * properties are applied as keys too, with some of them moved to the Exif group.
 */
#include "image/metadata/photo_tags.h"

#include <gtest/gtest.h>

#include "image/formats/image_info.h"

namespace {

// Namespace identifiers, which must match exactly for a property to be recognised; the prefixes in
// the packet are just local names for them.
const std::string kExifNs = "http://ns.adobe.com/exif/1.0/";
const std::string kTiffNs = "http://ns.adobe.com/tiff/1.0/";
const std::string kPix4dNs = "http://pix4d.com/camera/1.0/";

// Wraps the body in a minimal RDF packet. The body goes in unescaped, so callers pass ready-made
// elements.
std::string xmp(const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
           "<rdf:Description rdf:about=\"\" xmlns:exif=\"" + kExifNs + "\" xmlns:tiff=\"" + kTiffNs +
           "\" xmlns:Camera=\"" + kPix4dNs + "\">" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

}  // namespace

TEST(PhotoTags, ImageInfoSizeKeys) {
    MetaData m;
    ImageInfo info;
    // The size is still zero at this point, and a zero width or height writes no key.
    m.setImageInfo(info, true);
    EXPECT_FALSE(m.contains("File/ImageWidth"));
    EXPECT_FALSE(m.contains("File/ImageHeight"));
    info.width = 4000;
    info.height = 3000;
    info.tags[ImageTag::Make] = Variant("Canon");
    m.setImageInfo(info, false);
    EXPECT_EQ(m.value("File/ImageWidth"), "4000");
    EXPECT_EQ(m.value("File/ImageHeight"), "3000");
    EXPECT_EQ(m.value("Exif/Make"), "Canon");
}

TEST(PhotoTags, FocalPlaneResolutionUnits) {
    struct Case {
        int unit;  // 0 = no unit tag
        double expected;
    };
    // Values are stored per millimetre. Unit 2 is inches, 4000 / 25.4 = 157.48; unit 3
    // centimetres, 4000 / 10 = 400; unit 4 millimetres; unit 5 micrometres, 4000 * 1000. A missing
    // unit or unit 1 is treated as inches.
    for (const Case& c : {Case{2, 4000 / 25.4}, Case{3, 400}, Case{4, 4000}, Case{5, 4000000}, Case{0, 4000 / 25.4},
                          Case{1, 4000 / 25.4}}) {
        ImageTagMap tags;
        tags[ImageTag::FocalPlaneXResolution] = Variant(4000.0);
        // A resolution of zero is dropped, as it would later serve as a divisor.
        tags[ImageTag::FocalPlaneYResolution] = Variant(0.0);
        if (c.unit)
            tags[ImageTag::FocalPlaneResolutionUnit] = Variant(static_cast<unsigned short>(c.unit));
        MetaData m;
        applyImageTags(m, tags, false);
        EXPECT_DOUBLE_EQ(parseRational(m.value("Exif/FocalPlaneXResolution")), c.expected) << c.unit;
        EXPECT_FALSE(m.contains("Exif/FocalPlaneYResolution"));
        // The unit is not stored, because the value is already per millimetre and a reader would
        // convert it a second time.
        EXPECT_FALSE(m.contains("Exif/FocalPlaneResolutionUnit"));
    }
}

TEST(PhotoTags, CopiedAndCorrectedTags) {
    ImageTagMap tags;
    tags[ImageTag::ISOSpeedRatings] = Variant(static_cast<unsigned short>(100));
    // Wins over the older ratings tag, so 200 is stored and not 100.
    tags[ImageTag::ISOSpeed] = Variant(200u);
    tags[ImageTag::Make] = Variant("MicaSense");
    // 1/6329 is about 0.000158. For this make, that exact value is replaced by 0.000274.
    tags[ImageTag::ExposureTime] = Variant(std::vector<double>{1.0 / 6329});
    tags[ImageTag::ImageDescription] = Variant("desc");
    tags[ImageTag::DigitalZoomRatio] = Variant(1.0);
    tags[ImageTag::Xmp] = bytesTag(xmp("<exif:Flash>1</exif:Flash>"));
    tags[ImageTag::MPConvergenceAngle] = Variant(std::vector<double>{1.5});
    MetaData reduced;
    applyImageTags(reduced, tags, false);
    EXPECT_EQ(reduced.value("Exif/ISOSpeedRatings"), "200");
    EXPECT_EQ(reduced.value("Exif/ExposureTime"), "0.000274");
    EXPECT_EQ(reduced.value("MPF/ConvergenceAngle"), "1.5");
    // The reduced form leaves out the description, a zoom of 1, the raw packet and the properties
    // inside it.
    for (const char* key : {"Exif/ImageDescription", "Exif/DigitalZoomRatio", "Exif/XMLPacket", "Exif/Flash"})
        EXPECT_FALSE(reduced.contains(key)) << key;

    MetaData full;
    applyImageTags(full, tags, true);
    EXPECT_EQ(full.value("Exif/ImageDescription"), "desc");
    EXPECT_EQ(full.value("Exif/Flash"), "1");
    EXPECT_TRUE(full.contains("Exif/XMLPacket"));

    // Other exposure times and other spellings of the make are left alone.
    tags[ImageTag::ExposureTime] = Variant(std::vector<double>{0.001});
    MetaData other;
    applyImageTags(other, tags, false);
    EXPECT_EQ(other.value("Exif/ExposureTime"), "0.001");
    tags[ImageTag::ExposureTime] = Variant(std::vector<double>{1.0 / 6329});
    // The make is compared with its exact case, so this spelling gets no correction.
    tags[ImageTag::Make] = Variant("Micasense");
    MetaData spelled;
    applyImageTags(spelled, tags, false);
    EXPECT_NE(spelled.value("Exif/ExposureTime"), "0.000274");
}

TEST(PhotoTags, GpsConversions) {
    struct TimeCase {
        std::vector<double> stamp;
        const char* text;  // null: no key
    };
    // Whole seconds are written without a fraction and others with three decimals. An hour of 24,
    // a minute of 60 or fewer than three numbers yields no key at all.
    for (const TimeCase& c : {TimeCase{{12, 34, 56}, "12:34:56"}, TimeCase{{12, 34, 56.5}, "12:34:56.500"},
                              TimeCase{{24, 0, 0}, nullptr}, TimeCase{{12, 60, 0}, nullptr},
                              TimeCase{{12, 34}, nullptr}}) {
        ImageTagMap tags;
        tags[ImageTag::GPSTimeStamp] = Variant(c.stamp);
        MetaData m;
        applyImageTags(m, tags, false);
        if (c.text)
            EXPECT_EQ(m.value("Exif/GPSTime"), c.text);
        else
            EXPECT_FALSE(m.contains("Exif/GPSTime"));
    }

    ImageTagMap tags;
    tags[ImageTag::GPSLatitude] = Variant(std::vector<double>{51, 30, 36});
    tags[ImageTag::GPSLatitudeRef] = Variant("S");
    tags[ImageTag::GPSLongitude] = Variant(std::vector<double>{0, 30, 0});
    tags[ImageTag::GPSLongitudeRef] = Variant("W");
    tags[ImageTag::GPSAltitude] = Variant(std::vector<double>{120});
    // Reference 1 means below sea level, so the altitude is stored as -120.
    tags[ImageTag::GPSAltitudeRef] = Variant(static_cast<unsigned char>(1));
    tags[ImageTag::GPSDateStamp] = Variant("2021:05:06");
    tags[ImageTag::GPSPitch] = Variant(std::vector<double>{-12.5});
    // The four channel levels are stored as their mean: (256 + 258 + 256 + 258) / 4 = 257.
    tags[ImageTag::BlackLevel] = Variant(std::vector<double>{256, 258, 256, 258});
    MetaData m;
    applyImageTags(m, tags, false);
    EXPECT_EQ(m.value("Exif/GPSLatitude"), "-51.51");
    EXPECT_EQ(m.value("Exif/GPSLongitude"), "-0.5");
    EXPECT_EQ(m.value("Exif/GPSAltitude"), "-120");
    EXPECT_EQ(m.value("Exif/GPSDate"), "2021:05:06");
    EXPECT_EQ(m.value("Exif/GPSPitch"), "-12.5");
    EXPECT_EQ(m.value("Exif/BlackLevel"), "257");

    // Only the capital letter turns the sign here, so a lowercase reference leaves the latitude
    // positive.
    tags[ImageTag::GPSLatitudeRef] = Variant("s");
    tags[ImageTag::GPSAltitudeRef] = Variant(static_cast<unsigned char>(0));
    MetaData lower;
    applyImageTags(lower, tags, false);
    EXPECT_EQ(lower.value("Exif/GPSLatitude"), "51.51");
    EXPECT_EQ(lower.value("Exif/GPSAltitude"), "120");
}

TEST(PhotoTags, XmpKeysAndTiffMoves) {
    MetaData m;
    m.setValue("Exif/Make", "FromExif");
    // The make arrives under the tiff namespace and is moved to the Exif group, where it replaces
    // the value already stored. No Tiff key remains afterwards.
    applyXmpPacket(m, xmp("<tiff:Make>FromXmp</tiff:Make><exif:FocalLength>8.8</exif:FocalLength>"), false);
    EXPECT_EQ(m.value("Exif/Make"), "FromXmp");
    EXPECT_FALSE(m.contains("Tiff/Make"));
    EXPECT_EQ(m.value("Exif/FocalLength"), "8.8");

    MetaData bad;
    // Text that does not parse leaves the metadata as it was and raises no error.
    applyXmpPacket(bad, "not xml", true);
    applyXmpPacket(bad, "", true);
    EXPECT_EQ(bad.size(), 0u);
}

TEST(PhotoTags, SensorModelExposureCorrection) {
    struct Case {
        const char* model;
        std::string expected;
    };
    // The added time fits the third number divided by the first times the ISO: 0.5 / (1000 * 100)
    // = 0.000005. In the second case the large first number counts as a thousandth, 0.6 / (6000 *
    // 100) = 0.000001. With two numbers there is no correction.
    for (const Case& c : {Case{"1000,0,0.5", "0.001005"}, Case{"6000000,0,0.6", "0.001001"}, Case{"1000,0", "0.001"}}) {
        MetaData m;
        m.setValue("Exif/ExposureTime", "0.001");
        m.setValue("Exif/ISOSpeedRatings", "100");
        applyXmpPacket(m, xmp(std::string("<Camera:SensorModel>") + c.model + "</Camera:SensorModel>"), false);
        EXPECT_EQ(m.value("Exif/ExposureTime"), c.expected) << c.model;
        // The sensor model is used up by the correction and not kept, so it cannot be applied
        // twice.
        EXPECT_FALSE(m.contains("Pix4D/SensorModel"));
    }
}

TEST(PhotoTags, ReverseView) {
    MetaData m;
    m.setValue("Exif/FNumber", "2.8");
    m.setValue("Exif/FocalPlaneXResolution", "157.48");
    m.setValue("Exif/XMLPacket", "<x/>");
    m.setValue("Exif/Flash", "1");
    const ImageTagMap tags = imageTagsFromMetaData(m);
    // Four keys give three tags, since Flash has no counterpart in this direction.
    EXPECT_EQ(tags.size(), 3u);
    EXPECT_DOUBLE_EQ(tags.at(ImageTag::FNumber).toDouble(), 2.8);
    // The stored text is passed on unchanged, still per millimetre, and no unit tag is added to
    // say so.
    EXPECT_EQ(tags.at(ImageTag::FocalPlaneXResolution).toString(), "157.48");
    EXPECT_EQ(tagBytes(tags.at(ImageTag::Xmp)), "<x/>");
    EXPECT_EQ(tags.count(ImageTag::FocalPlaneResolutionUnit), 0u);
}
