/*
 * Feeds hand-written RDF packets to flattenXmpProperties and checks the flat list of namespace,
 * path and value it returns, order included. packet wraps a body in the usual envelope, and paths
 * reduces a result to "path=value" strings of one namespace, which keeps the expected lists short.
 */
#include "image/metadata/xmp_property.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::string packet(const std::string& body) {
    return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
           body + "</rdf:RDF></x:xmpmeta>";
}

std::vector<std::string> paths(const std::vector<XmpProperty>& list, const std::string& ns) {
    std::vector<std::string> out;
    for (const XmpProperty& p : list)
        if (p.namespaceUri == ns)
            out.push_back(p.path + "=" + p.value);
    return out;
}

const std::string kNs = "http://example.com/ns/1.0/";

}  // namespace

TEST(XmpProperty, RefusesWhatIsNotAnRdfPacket) {
    std::vector<XmpProperty> out;
    EXPECT_FALSE(flattenXmpProperties("", out));
    EXPECT_FALSE(flattenXmpProperties("<a><b", out));
    // This input is well formed, but rdf:RDF sits two levels below the root. The accepted packets
    // in the other tests have it as the root or directly beneath.
    EXPECT_FALSE(flattenXmpProperties("<a><b><rdf:RDF xmlns:rdf=\"r\"/></b></a>", out));
    EXPECT_TRUE(out.empty());
}

TEST(XmpProperty, AttributesComeFirstThenElementsFromTheStack) {
    const std::string body =
        "<rdf:Description rdf:about=\"\" xmlns:v=\"" + kNs + "\" v:IntMaxValue=\"255\">"
        "<v:First>1</v:First>"
        "<v:Lens rdf:parseType=\"Resource\"><v:Offset>2</v:Offset><v:Model>M</v:Model></v:Lens>"
        "<v:Bands><rdf:Seq><rdf:li>a</rdf:li><rdf:li>b</rdf:li><rdf:li>c</rdf:li></rdf:Seq></v:Bands>"
        "<v:Empty><rdf:Seq/></v:Empty>"
        "<v:Bag><rdf:Bag><rdf:li>x</rdf:li></rdf:Bag></v:Bag>"
        "<v:Plain><v:Inner>9</v:Inner></v:Plain>"
        "<v:Last>3</v:Last>"
        "</rdf:Description>"
        "<rdf:Description xmlns:v=\"" + kNs + "\"><v:First>again</v:First></rdf:Description>";
    std::vector<XmpProperty> out;
    ASSERT_TRUE(flattenXmpProperties(packet(body), out));
    // The root's own attributes are not properties; the Description's are, declarations included.
    ASSERT_GE(out.size(), 3u);
    // A set is used because the order among the three attributes is left open. The namespace
    // declaration counts as a property too, with its prefix as the path.
    std::set<std::string> attributes;
    for (size_t i = 0; i < 3; ++i)
        attributes.insert(out[i].path + "=" + out[i].value);
    EXPECT_EQ(attributes, (std::set<std::string>{"about=", "v=" + kNs, "IntMaxValue=255"}));
    // Children are taken last first: the second Description precedes the first, Last precedes
    // Bands, and First=1 ends the list. Sequence items are joined with semicolons, and fields of a
    // Resource structure get the parent's name as a path prefix. Empty, Bag and Plain add no entry
    // in this namespace.
    EXPECT_EQ(paths(out, kNs), (std::vector<std::string>{"IntMaxValue=255", "First=again", "Last=3", "Bands=a;b;c",
                                                         "Lens/Model=M", "Lens/Offset=2", "First=1"}));
}

TEST(XmpProperty, RootMayBeTheRdfElement) {
    std::vector<XmpProperty> out;
    ASSERT_TRUE(flattenXmpProperties("<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                                     "<rdf:Description xmlns:v=\"" + kNs + "\"><v:A>1</v:A></rdf:Description></rdf:RDF>",
                                     out));
    EXPECT_EQ(paths(out, kNs), (std::vector<std::string>{"A=1"}));
}
