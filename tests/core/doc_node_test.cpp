#include "core/doc_node.h"

#include <jsoncpp/json/json.h>

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "support/test_support.h"

namespace {

using testing_support::TempDir;

// A project document as the project writer lays it out.
const char* const kProjectDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<document version=\"2.0.0\">\n"
    "  <chunks next_id=\"2\">\n"
    "    <chunk id=\"0\" path=\"0/chunk.zip\"/>\n"
    "    <chunk id=\"1\" path=\"1/chunk.zip\" label=\"Gr&#xFC;n &amp; &lt;blau&gt;\"/>\n"
    "  </chunks>\n"
    "  <meta>\n"
    "    <property name=\"Info/LastSavedDateTime\" value=\"2024:01:02 03:04:05\"/>\n"
    "    <property name=\"Info/Note\" value=\"a&#9;b&#10;c\"/>\n"
    "  </meta>\n"
    "  <transform>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</transform>\n"
    "  <reference>GEOGCS[&quot;WGS 84&quot;]</reference>\n"
    "  <empty/>\n"
    "</document>\n";

TEST(DocNodeXml, ProjectDocumentRoundTripsByteForByte) {
    auto root = parseXml(kProjectDoc);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name(), "document");
    EXPECT_EQ(root->attribute("version"), "2.0.0");
    DocNode* chunks = root->findChild("chunks");
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->findChildren("chunk").size(), 2u);
    EXPECT_EQ(chunks->child(1)->attribute("label"), "Gr\xC3\xBCn & <blau>");
    EXPECT_EQ(root->findChild("meta")->child(1)->attribute("value"), "a\tb\nc");
    EXPECT_EQ(root->findChild("reference")->text(), "GEOGCS[\"WGS 84\"]");
    EXPECT_EQ(root->findChild("transform")->text(), "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1");

    const std::string written = writeXml(*root);
    // The writer spells the umlaut as UTF-8 and the quote in text literally; everything else is identical.
    std::string expected = kProjectDoc;
    expected.replace(expected.find("&#xFC;"), 6, "\xC3\xBC");
    expected.replace(expected.find("&quot;WGS 84&quot;"), 18, "\"WGS 84\"");
    EXPECT_EQ(written, expected);
    EXPECT_EQ(writeXml(*parseXml(written)), written);
}

TEST(DocNodeXml, TextCdataAndBlanks) {
    auto a = parseXml("<a>x<b/>y</a>");
    EXPECT_EQ(a->text(), "y");
    ASSERT_EQ(a->childCount(), 1u);
    EXPECT_EQ(a->child(0)->name(), "b");
    EXPECT_EQ(parseXml("<a>\n  <b>t</b>\n</a>")->text(), "");

    auto c = parseXml("<c><![CDATA[1 < 2]]></c>");
    EXPECT_EQ(c->text(), "1 < 2");
    EXPECT_EQ(writeXml(*c), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<c>1 &lt; 2</c>\n");

    // Comments, processing instructions and a document type are passed over; trailing zero bytes dropped.
    auto d = parseXml("<?xml version=\"1.0\"?><!DOCTYPE d><!-- c --><d><?pi x?>v</d>" + std::string(2, '\0'));
    EXPECT_EQ(d->name(), "d");
    EXPECT_EQ(d->text(), "v");
}

TEST(DocNodeXml, Namespaces) {
    auto a = parseXml("<p:a xmlns:p=\"u\" p:x=\"1\" y=\"2\"/>");
    EXPECT_EQ(a->name(), "a");
    EXPECT_EQ(a->namespaceUri(), "u");
    ASSERT_EQ(a->attributes().size(), 3u);
    EXPECT_EQ(a->attributes()[0].name, "p");
    EXPECT_EQ(a->attributes()[0].value, "u");
    EXPECT_EQ(a->attributes()[0].namespaceUri, "http://www.w3.org/2000/xmlns/");
    EXPECT_EQ(a->attributes()[1].name, "x");
    EXPECT_EQ(a->attributes()[1].value, "1");
    EXPECT_EQ(a->attributes()[1].namespaceUri, "u");
    EXPECT_EQ(a->attributes()[2].namespaceUri, "");
    // The declaration is written as one, and the attribute keeps its namespace under the declared prefix.
    const std::string written = writeXml(*a);
    EXPECT_EQ(written, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a xmlns:p=\"u\" p:x=\"1\" y=\"2\"/>\n");
    // Each open and save gives the same document: declarations written as plain attributes grew by one
    // attribute per cycle (an input the fuzzer found).
    for (const char* text : {"<p:a xmlns:p=\"u\" p:x=\"1\" y=\"2\"/>",
                             "<a xmlns:p=\"urn:p\" p:x=\"1\" xml:lang=\"de\"><p:b>t<![CDATA[c]]></p:b><!--n--></a>",
                             "<a xmlns=\"urn:d\" xmlns:q=\"urn:q\"><b q:z=\"2\" z=\"3\"/></a>"}) {
        const std::string once = writeXml(*parseXml(text));
        EXPECT_EQ(writeXml(*parseXml(once)), once) << text;
        auto again = parseXml(once);
        EXPECT_EQ(again->attributes().size(), parseXml(text)->attributes().size()) << text;
    }

    auto b = parseXml("<b xmlns=\"urn:x\"><c/></b>");
    EXPECT_EQ(b->attribute("xmlns"), "urn:x");
    EXPECT_EQ(b->child(0)->namespaceUri(), "urn:x");
}

TEST(DocNodeXml, Failures) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "Empty XML data"},
        {std::string(3, '\0'), "XML syntax error"},
        {"<a><b></a>", "XML syntax error"},
        {"just text", "XML syntax error"},
        {"<a/><b/>", "XML syntax error"},
        {"<a x=\"1\" x=\"2\"/>", "XML syntax error"},
    };
    for (const auto& c : cases) {
        try {
            parseXml(c.text, false);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(DocNodeXml, HostileDocumentsAreBounded) {
    // Entity declarations are refused outright, so nothing is expanded or read from outside.
    TempDir dir;
    testing_support::writeFileBytes(dir.file("secret.txt"), "SECRET");
    EXPECT_THROW(parseXml("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">"
                          "<!ENTITY x SYSTEM \"file://" + dir.file("secret.txt") + "\">]><r>&b;&x;<q>&a;</q>end</r>",
                          false),
                 std::runtime_error);

    // A billion-laughs document: refused, or at least never blown up.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e0 \"laugh laugh laugh laugh\">";
    for (int level = 1; level <= 9; ++level) {
        bomb += "<!ENTITY e" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += "&e" + std::to_string(level - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><r>&e9;</r>";
    try {
        EXPECT_LT(parseXml(bomb, false)->text().size(), 1000u);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "XML syntax error");
    }

    // Far deeper than any real document: read without recursion, or refused cleanly; never a stack overflow.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    for (int i = 0; i < 100000; ++i)
        deep += "</a>";
    try {
        EXPECT_EQ(parseXml(deep, false)->childCount(), 1u);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "XML syntax error");
    }
}

TEST(DocNodeXml, DeepTreesAreWrittenAndDestroyedWithoutRecursion) {
    auto root = makeDocNode("a");
    DocNode* node = root.get();
    for (int i = 0; i < 200000; ++i)
        node = node->addChild("a");
    node->setText("bottom");
    const std::string xml = writeXml(*root);
    EXPECT_NE(xml.find("<a>bottom</a>"), std::string::npos);
    deleteDocNode(root);
    EXPECT_FALSE(root);
    deleteDocNode(root);
    EXPECT_EQ(writeXml(*makeDocNode("x")), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<x/>\n");
}

TEST(DocNodeXml, WriterCleansControlBytes) {
    auto n = makeDocNode("n");
    n->setText(std::string("a\x01" "b\tc"));
    n->setAttribute("v", "x\ty\x02");
    EXPECT_EQ(writeXml(*n), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<n v=\"x&#9;y?\">a?b\tc</n>\n");
    n->setText(std::string("cut\0here", 8));
    EXPECT_NE(writeXml(*n).find(">cut</n>"), std::string::npos);
}

TEST(DocNode, ChildrenAndAttributes) {
    DocNode node("n");
    DocNode* a = node.addChild("a", 0.1);
    EXPECT_EQ(a->text(), "0.10000000000000001");
    node.addChild("b", std::vector<int32_t>{1, 2});
    node.addChild(std::unique_ptr<DocNode>());
    node.addChild(makeDocNode("a"));
    EXPECT_EQ(node.childCount(), 3u);
    EXPECT_EQ(node.child(3), nullptr);
    EXPECT_EQ(node.child(1)->text(), "1;2");
    EXPECT_EQ(node.findChildren("a").size(), 2u);
    EXPECT_EQ(node.findChild("a"), a);
    EXPECT_FALSE(node.hasChild("c"));
    EXPECT_EQ(node.children().size(), 3u);

    node.setAttribute("x", "1");
    node.setAttribute("y", 2.5);
    node.setAttribute("z", std::string("3"), "urn:z");
    node.setAttribute("x", "4", "urn:other");
    ASSERT_EQ(node.attributes().size(), 3u);
    EXPECT_EQ(node.attributes()[0].name, "x");
    EXPECT_EQ(node.attributes()[0].value, "4");
    EXPECT_EQ(node.attributes()[0].namespaceUri, "");
    EXPECT_EQ(node.attribute("y"), "2.5");
    EXPECT_EQ(node.attribute("w", "def"), "def");
    EXPECT_EQ(node.attributeVariant("y").type(), Variant::String);
    EXPECT_EQ(node.attributeVariant("y").toDouble(), 2.5);
    EXPECT_EQ(node.attributeVariant("w", Variant(7)).toInt32(), 7);
    node.removeAttribute("absent");
    EXPECT_EQ(node.attributes().size(), 3u);
    node.removeAttribute("x");
    ASSERT_EQ(node.attributes().size(), 2u);
    EXPECT_EQ(node.attributes()[0].name, "y");
    EXPECT_TRUE(node.hasAttribute("z"));
}

TEST(DocNodeJson, TreeRoundTrip) {
    auto root = parseXml("<doc a=\"1\"><c>one</c><b k=\"v\"/><c>two</c><e/>top</doc>");
    const std::string json = writeJsonTree(*root);
    EXPECT_EQ(json,
              "{\n\t\"doc\" : \n\t{\n\t\t\"#text\" : \"top\",\n\t\t\"@a\" : \"1\",\n\t\t\"b\" : \n\t\t{\n"
              "\t\t\t\"@k\" : \"v\"\n\t\t},\n\t\t\"c\" : \n\t\t[\n\t\t\t{\n\t\t\t\t\"#text\" : \"one\"\n\t\t\t},\n"
              "\t\t\t{\n\t\t\t\t\"#text\" : \"two\"\n\t\t\t}\n\t\t],\n\t\t\"e\" : null\n\t}\n}");
    auto back = parseJsonTree(json);
    EXPECT_EQ(back->name(), "doc");
    EXPECT_EQ(back->text(), "top");
    ASSERT_EQ(back->childCount(), 4u);
    EXPECT_EQ(back->child(0)->name(), "b");
    EXPECT_EQ(back->child(1)->text(), "one");
    EXPECT_EQ(back->child(2)->text(), "two");
    EXPECT_EQ(back->child(3)->name(), "e");
    EXPECT_EQ(writeJsonTree(*back), json);

    EXPECT_TRUE(docNodeToJson(DocNode("empty")).isNull());
    auto empty = docNodeFromJson(Json::Value());
    EXPECT_EQ(empty->childCount(), 0u);
    EXPECT_TRUE(empty->attributes().empty());
}

TEST(DocNodeJson, ScalarsAndFailures) {
    auto a = parseJsonTree("{\"a\": {\"@k\": 5, \"#text\": true}}");
    EXPECT_EQ(a->attribute("k"), "5");
    EXPECT_EQ(a->text(), "true");

    EXPECT_THROW(parseJsonTree("{\"a\": {\"b\": \"s\"}}"), Json::LogicError);
    EXPECT_THROW(parseJsonTree("{\"a\": {\"#text\": [1]}}"), Json::LogicError);
    EXPECT_THROW(parseJsonTree("[1, 2]"), Json::LogicError);
    for (const char* text : {"{\"a\": 1, \"b\": 2}", "null", "{}"}) {
        try {
            parseJsonTree(text);
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid syntax") << text;
        }
    }
    try {
        parseJsonTree("{\"a\": ");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Line 1"), std::string::npos) << e.what();
    }
    // Deeper than the reader allows: a clean error.
    std::string deep(5000, '[');
    EXPECT_THROW(parseJsonTree("{\"a\":" + deep), std::runtime_error);
}

}  // namespace

namespace {

TEST(DocNodeFiles, WrittenDocumentsReadBackWithPython) {
    TempDir dir;
    auto root = makeDocNode("document");
    root->setAttribute("version", "2.0.0");
    DocNode* chunk = root->addChild("chunk");
    chunk->setAttribute("label", "a \"quoted\" <label> & tab\there");
    chunk->addChild("note", std::string("line1\nline2 \xC3\xBC"));
    root->addChild("value", 0.1);
    const std::string xmlPath = dir.file("doc.xml");
    writeXmlFile(*root, xmlPath);
    EXPECT_EQ(writeXml(*parseXmlFile(xmlPath)), testing_support::readFileBytes(xmlPath));

    const std::string script = dir.file("check.py");
    testing_support::writeFileBytes(script,
        "import sys, json, xml.etree.ElementTree as ET\n"
        "r = ET.parse(sys.argv[1]).getroot()\n"
        "c = r.find('chunk')\n"
        "assert r.tag == 'document' and r.get('version') == '2.0.0'\n"
        "assert c.get('label') == 'a \"quoted\" <label> & tab\\there', repr(c.get('label'))\n"
        "assert c.find('note').text == 'line1\\nline2 \\u00fc', repr(c.find('note').text)\n"
        "assert r.find('value').text == '0.10000000000000001'\n"
        "j = json.load(open(sys.argv[2]))\n"
        "d = j['document']\n"
        "assert d['@version'] == '2.0.0' and d['chunk']['note']['#text'] == 'line1\\nline2 \\u00fc'\n"
        "assert d['chunk']['@label'] == c.get('label') and d['value']['#text'] == '0.10000000000000001'\n"
        "print('ok')\n");
    const std::string jsonPath = dir.file("doc.json");
    testing_support::writeFileBytes(jsonPath, writeJsonTree(*root));
    const auto result = testing_support::runCommand(std::string(testing_support::systemPython()) + " " + script +
                                                    " " + xmlPath + " " + jsonPath);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(result.output, "ok\n");

    EXPECT_THROW(parseXmlFile(dir.file("missing.xml")), file_io_error);
}

}  // namespace

// What the writer produces, the reader and Python's xml.etree read back unchanged: a Latin-1 label (its bytes
// are not UTF-8 and become U+FFFD), a 12 MB text node, 1,000 levels of nesting, and two attributes of one
// local name under different namespaces.
TEST(DocNodeXml, WrittenDocumentsAlwaysReadBack) {
    auto root = makeDocNode("project");
    root->addChild("label", Variant(std::string("Caf\xE9 \xFF")));
    const std::string points(12 * 1024 * 1024, '7');
    root->addChild("points", Variant(points));
    DocNode* node = root.get();
    for (int i = 0; i < 1000; ++i) node = node->addChild("level");
    node->setText("bottom");
    auto lang = parseXml("<t xml:lang=\"de\" lang=\"en\"/>");
    ASSERT_EQ(lang->attributes().size(), 2u);
    root->addChild(std::move(lang));

    const std::string text = writeXml(*root);
    auto back = parseXml(text);
    EXPECT_EQ(back->findChild("label")->text(), "Caf\xEF\xBF\xBD \xEF\xBF\xBD");
    EXPECT_EQ(back->findChild("points")->text(), points);
    const DocNode* deep = back.get();
    for (int i = 0; i < 1000; ++i) deep = deep->findChild("level");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(deep->text(), "bottom");
    const DocNode* t = back->findChild("t");
    ASSERT_EQ(t->attributes().size(), 2u);

    TempDir dir;
    const std::string path = dir.file("written.xml");
    testing_support::writeFileBytes(path, text);
    const testing_support::CommandResult outside = testing_support::runCommand(
        std::string(testing_support::systemPython()) + " -c \"import sys, xml.etree.ElementTree as E\n"
        "r = E.parse(sys.argv[1]).getroot()\n"
        "n = r\n"
        "for i in range(1000): n = n.find('level')\n"
        "t = r.find('t')\n"
        "print(repr(r.find('label').text), len(r.find('points').text), n.text, sorted(t.attrib.values()))\" " +
        path);
    EXPECT_EQ(outside.output, "'Caf\xEF\xBF\xBD \xEF\xBF\xBD' 12582912 bottom ['de', 'en']\n");
}

TEST(DocNodeXml, BadNamesAreRefusedAndUtf16ReadsBack) {
    for (const std::string& name : {std::string("1st"), std::string("a b"), std::string("x\xE9"), std::string()}) {
        auto element = makeDocNode(name);
        EXPECT_THROW(writeXml(*element), std::runtime_error) << name;
        auto holder = makeDocNode("ok");
        holder->setAttribute(name, "v");
        EXPECT_THROW(writeXml(*holder), std::runtime_error) << name;
    }
    // UTF-16LE with a byte-order mark: its last character ends in a zero byte.
    const std::string ascii = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>x</r>";
    std::string wide = "\xFF\xFE";
    for (const char c : ascii) {
        wide += c;
        wide += '\0';
    }
    auto r = parseXml(wide);
    EXPECT_EQ(r->name(), "r");
    EXPECT_EQ(r->text(), "x");
}

TEST(DocNodeJson, TreesTooDeepForJsonAreRefused) {
    auto root = makeDocNode("a");
    DocNode* node = root.get();
    for (int i = 0; i < 100000; ++i) node = node->addChild("a");
    EXPECT_THROW(writeJsonTree(*root), std::runtime_error);
    // A moderately deep tree still round-trips through Python's json.
    auto modest = makeDocNode("a");
    node = modest.get();
    for (int i = 0; i < 500; ++i) node = node->addChild("a");
    node->setText("end");
    const std::string json = writeJsonTree(*modest);
    EXPECT_EQ(parseJsonTree(json)->childCount(), 1u);
    TempDir dir;
    testing_support::writeFileBytes(dir.file("tree.json"), json);
    const testing_support::CommandResult outside = testing_support::runCommand(
        std::string(testing_support::systemPython()) + " -c \"import json, sys\n"
        "v = json.load(open(sys.argv[1]))['a']\n"
        "for i in range(500): v = v['a']\n"
        "print(v['#text'])\" " + dir.file("tree.json"));
    EXPECT_EQ(outside.output, "end\n");
}
