/*
 * Pins the table that ties XMP namespace URIs to group names, together with the lookups in both
 * directions and the list of known keys. A group may own several URIs, but a URI has to belong to
 * one group, because groupOfNamespace returns a single name. The last step sends a packet through
 * applyXmpPacket to show the lookup deciding where a property is stored.
 */
#include <gtest/gtest.h>

#include <set>

#include "image/metadata/meta_data.h"
#include "image/metadata/photo_tags.h"

TEST(XmpVocabulary, GroupsNamespacesAndKnownKeys) {
    const auto& table = MetaData::xmpNamespaces();
    ASSERT_EQ(table.size(), 18u);
    EXPECT_EQ(table.front().group, "Exif");
    EXPECT_EQ(table.back().group, "Hexagon");
    // The set drops repeats while total counts them, so the two sizes agree just when no URI
    // occurs twice.
    std::set<std::string> uris;
    size_t total = 0;
    for (const auto& entry : table) {
        EXPECT_FALSE(entry.uris.empty()) << entry.group;
        total += entry.uris.size();
        uris.insert(entry.uris.begin(), entry.uris.end());
    }
    EXPECT_EQ(uris.size(), total) << "a URI is in two groups";

    EXPECT_EQ(MetaData::groupOfNamespace("Camera/"), "Sensefly");
    EXPECT_EQ(MetaData::groupOfNamespace("http://pix4d.com/camera/1.0/"), "Pix4D");
    EXPECT_EQ(MetaData::groupOfNamespace("http://pix4d.com/Camera/1.0/"), "Pix4D");
    // Matching is exact: a missing final slash or an upper-case scheme yields the empty string,
    // which stands for an unknown URI.
    EXPECT_EQ(MetaData::groupOfNamespace("http://ns.adobe.com/exif/1.0"), "");
    EXPECT_EQ(MetaData::groupOfNamespace("HTTP://ns.adobe.com/exif/1.0/"), "");
    EXPECT_EQ(MetaData::namespaceOfGroup("Pix4D"), "http://pix4d.com/Camera/1.0/");
    EXPECT_EQ(MetaData::namespaceOfGroup("Sensefly"), "Camera/");
    EXPECT_EQ(MetaData::groupCaptions().at("Exif"), "General Camera Information");
    EXPECT_EQ(MetaData::groupCaptions().count("Pix4D"), 0u);

    EXPECT_TRUE(MetaData::isKnownXmpKey("DJI/GpsLongitude"));
    EXPECT_TRUE(MetaData::isKnownXmpKey("DJI/GpsLongtitude"));
    EXPECT_TRUE(MetaData::isKnownXmpKey("PTX/transform"));
    EXPECT_FALSE(MetaData::isKnownXmpKey("Exif/Flash"));
    EXPECT_FALSE(MetaData::isKnownXmpKey("exif/Make"));

    // A property of the bare "Camera/" namespace lands in the Sensefly group, not in Camera.
    MetaData meta;
    applyXmpPacket(meta,
                   "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                   "xmlns:Camera=\"Camera/\" Camera:Yaw=\"12\"/></rdf:RDF>",
                   false);
    EXPECT_EQ(meta.value("Sensefly/Yaw"), "12");
    EXPECT_FALSE(meta.hasGroup("Camera"));
}
