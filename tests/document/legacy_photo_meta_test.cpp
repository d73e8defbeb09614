// Photo properties of older documents: the short-name list read into tag fields and then into metadata.

#include "core/doc_node.h"
#include "document/legacy_photo_meta.h"
#include "image/metadata/photo_tags.h"

#include <gtest/gtest.h>

namespace {

// The reader works on the photo element, so the children are wrapped in one. The map starts empty,
// which means that a field found in it afterwards was set by the reader.
ImageTagMap read(const std::string& children) {
    const std::unique_ptr<DocNode> photo = parseXml("<photo>" + children + "</photo>");
    ImageTagMap fields;
    readLegacyPhotoMeta(*photo, fields);
    return fields;
}

}  // namespace

TEST(LegacyPhotoMeta, ShortNamesFillTheirFieldsWithTheirTypes) {
    struct Case {
        const char* children;
        int field;
        const char* expected;  // the value's text; nullptr for "not set"
        Variant::Type type;
    };
    // An empty integer is stored as 0, but an empty text sets no field. For exposure "0" means not
    // set while "0.0" is stored as zero, so the text decides, not the number. Letters after an
    // integer are cut off, "12abc" giving 12. Names are case-sensitive, entries without a name and
    // elements other than meta are ignored, and of two entries with one name the later wins.
    const Case cases[] = {
        {R"(<meta name="width" value="4000"/>)", 0, "4000", Variant::Int32},
        {R"(<meta name="width" value=""/>)", 0, "0", Variant::Int32},
        {R"(<meta name="make" value=""/>)", ImageTag::Make, nullptr, Variant::String},
        {R"(<meta name="exposure" value="0"/>)", ImageTag::ExposureTime, nullptr, Variant::Float},
        {R"(<meta name="exposure" value="0.0"/>)", ImageTag::ExposureTime, "0", Variant::Float},
        {R"(<meta name="iso" value="100"/>)", ImageTag::ISOSpeedRatings, "100", Variant::Int32},
        {R"(<meta name="iso" value="12abc"/>)", ImageTag::ISOSpeedRatings, "12", Variant::Int32},
        {R"(<meta name="Model" value="X"/>)", ImageTag::Model, nullptr, Variant::String},
        {R"(<meta value="X"/><param name="model" value="X"/>)", ImageTag::Model, nullptr, Variant::String},
        {R"(<meta name="model" value="first"/><meta name="model" value="second"/>)", ImageTag::Model, "second",
         Variant::String},
    };
    for (const Case& c : cases) {
        const ImageTagMap fields = read(c.children);
        const auto it = fields.find(c.field);
        // An absent field has no value to compare, so the type given in such a case is not
        // checked.
        if (!c.expected) {
            EXPECT_TRUE(it == fields.end()) << c.children;
            continue;
        }
        // Has to be fatal, since the iterator is dereferenced next.
        ASSERT_TRUE(it != fields.end()) << c.children;
        EXPECT_EQ(it->second.type(), c.type) << c.children;
        EXPECT_EQ(it->second.toString(), c.expected) << c.children;
    }
    // Compared as float, because 0.004 read as a float does not equal the double 0.004.
    const ImageTagMap exposure = read(R"(<meta name="exposure" value="0.004"/>)");
    EXPECT_EQ(exposure.at(ImageTag::ExposureTime).toFloat(), 0.004f);
}

TEST(LegacyPhotoMeta, FieldsBecomeThePhotoKeys) {
    const ImageTagMap fields = read(R"(<meta name="make" value="Tavisol"/><meta name="flength" value="6.5"/>)"
                                    R"(<meta name="orientation" value="6"/><meta name="fplane_xres" value="254"/>)");
    MetaData meta;
    applyImageTags(meta, fields, false);
    EXPECT_EQ(meta.value("Exif/Make"), "Tavisol");
    EXPECT_EQ(meta.value("Exif/FocalLength"), "6.5");
    EXPECT_EQ(meta.value("Exif/Orientation"), "6");
    // With no unit recorded the value counts as per inch; the key holds pixels per millimetre.
    EXPECT_EQ(meta.value("Exif/FocalPlaneXResolution"), "10");
    // 254 per inch / 25.4 gives the 10 per millimetre above; the vertical key must not be filled
    // in from the horizontal one.
    EXPECT_FALSE(meta.contains("Exif/FocalPlaneYResolution"));
}
