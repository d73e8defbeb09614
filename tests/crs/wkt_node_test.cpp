#include <gtest/gtest.h>

#include <cmath>

#include "crs/wkt_node.h"

namespace {

TEST(WktTree, ParsingNormalisesOutsideStrings) {
    WktNode t = parseWkt("geogcs [\"WGS 84\" , datum( \"WGS_1984\",spheroid[\"WGS 84\",6378 137,298.257223563]) ] trailing");
    EXPECT_EQ(t.text, "GEOGCS");
    ASSERT_EQ(t.children.size(), 2u);
    EXPECT_TRUE(t.children[0].quoted);
    EXPECT_EQ(t.children[0].text, "WGS 84");
    const WktNode& datum = t.child("DATUM");
    ASSERT_EQ(datum.children.size(), 2u);
    EXPECT_EQ(datum.children[0].text, "WGS_1984");
    const WktNode& spheroid = datum.child("SPHEROID");
    ASSERT_EQ(spheroid.children.size(), 3u);
    EXPECT_EQ(spheroid.children[1].text, "6378137");
    EXPECT_FALSE(spheroid.children[1].quoted);
    EXPECT_EQ(spheroid.children[2].toDouble(), 298.257223563);

    WktNode cs = parseWkt("CS[ellipsoidal,2]");
    EXPECT_EQ(cs.children[0].text, "ELLIPSOIDAL");
    EXPECT_EQ(cs.children[1].toInt(), 2);
}

TEST(WktTree, MalformedAndDegenerateTexts) {
    EXPECT_TRUE(parseWkt("GEOGCS[\"x\",").isEmpty());
    EXPECT_TRUE(parseWkt("A]B[X]").isEmpty());
    EXPECT_TRUE(parseWkt("").isEmpty());
    WktNode a = parseWkt("A[]");
    ASSERT_EQ(a.children.size(), 1u);
    EXPECT_TRUE(a.children[0].isEmpty());
    EXPECT_EQ(parseWkt("A[X,]").children.size(), 2u);
    WktNode quoted = parseWkt("\"abc\"");
    EXPECT_TRUE(quoted.quoted);
    EXPECT_EQ(quoted.text, "abc");
    WktNode quote = parseWkt("\"");
    EXPECT_FALSE(quote.quoted);
    EXPECT_EQ(quote.text, "\"");
    WktNode doubled = parseWkt("A[\"say \"\"hi\"\"\"]");
    EXPECT_EQ(doubled.children[0].text, "say \"\"hi\"\"");
    EXPECT_EQ(toWktText(doubled), "A[\"say \"\"hi\"\"\"]");
    // Nesting far beyond any real definition is refused instead of exhausting the stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "A[";
    deep += std::string(100000, ']');
    EXPECT_TRUE(parseWkt(deep).isEmpty());
}

TEST(WktTree, WritingAndQueries) {
    WktNode a("A", false);
    a.add("x", true);
    a.add(1.5);
    a.add(2);
    EXPECT_EQ(toWktText(a), "A[\"x\",1.5,2]");
    WktNode back = parseWkt(toWktText(a));
    EXPECT_TRUE(back.children[0].quoted);
    EXPECT_EQ(back.children[1].text, "1.5");
    EXPECT_EQ(back.children[2].text, "2");
    WktNode numbers("N", false);
    for (double v : {6378137.0, 0.9996, M_PI / 180, 3.14159265358979 / 180, 0.00001, 1.0}) numbers.add(v);
    EXPECT_EQ(toWktText(numbers), "N[6378137,0.9996,0.0174532925199433,0.01745329251994328,1e-05,1]");
    EXPECT_EQ(toWktText(WktNode()), "");

    EXPECT_EQ(WktNode("1E-05", false).toDouble(), 1e-05);
    EXPECT_EQ(WktNode("ABC", false).toDouble(), 0.0);
    EXPECT_EQ(WktNode("12ABC", false).toDouble(), 12.0);
    EXPECT_EQ(WktNode(-2.7).toInt(), -2);
    EXPECT_EQ(WktNode(1e300).toInt(), 0);
    EXPECT_EQ(WktNode(7).textValue(), "");

    WktNode p = parseWkt("PROJCS[\"p\",PARAMETER[\"Standard_Parallel_2\",1],PARAMETER[\"standard_parallel_1\"]]");
    EXPECT_TRUE(p.hasParameter("standard_parallel_2"));
    EXPECT_FALSE(p.hasParameter("standard_parallel_1"));
    EXPECT_TRUE(p.child("MISSING").isEmpty());
    EXPECT_FALSE(p.hasChild("MISSING"));

    EXPECT_EQ(parseWkt("X[AUTHORITY[\"EPSG\",\"4326\"]]").authorityChildText(), "EPSG::4326");
    EXPECT_EQ(parseWkt("X[ID[\"EPSG\",4326]]").idChildText(), "EPSG::4326");
    EXPECT_EQ(parseWkt("X[AUTHORITY[\"EPSG\"]]").authorityChildText(), "");
    EXPECT_EQ(toWktText(authorityNode("EPSG::7030")), "AUTHORITY[\"EPSG\",\"7030\"]");
    EXPECT_EQ(toWktText(authorityNode("EPSG", 9807)), "AUTHORITY[\"EPSG\",\"9807\"]");
    EXPECT_EQ(toWktText(idNode("EPSG::4326")), "ID[\"EPSG\",4326]");
    EXPECT_EQ(toWktText(idNode("EPSG::04326")), "ID[\"EPSG\",\"04326\"]");
    EXPECT_EQ(toWktText(idNode("EPSG::3857+5773")), "ID[\"EPSG\",\"3857+5773\"]");
    EXPECT_EQ(toWktText(idNode("EPSG", 8801)), "ID[\"EPSG\",8801]");

    WktNode list("L", false);
    list.add(1);
    list.insert(0, WktNode(0));
    list.insert(5, WktNode(2));
    EXPECT_EQ(toWktText(list), "L[0,1,2]");
    // The writing form of child never hands out the shared empty node.
    list.child("NOPE").text = "changed";
    EXPECT_TRUE(WktNode::emptyNode().isEmpty());
    EXPECT_TRUE(list.child("NOPE").isEmpty());
}

}  // namespace
