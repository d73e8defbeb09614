/*
 * Serialises small key sets with makeXmpPacket and checks the result byte for byte against text
 * built from kHead and kTail, by searching for fragments, and by having Python's XML parser read
 * it. The last test sends a packet on to applyXmpPacket and compares the key maps, so writer and
 * reader have to agree. The Python check works through files in a temporary directory and a child
 * process, so it needs an interpreter on the machine.
 */
#include "image/metadata/xmp_packet_writer.h"

#include <gtest/gtest.h>

#include "image/metadata/photo_tags.h"
#include "support/test_support.h"

using testing_support::TempDir;
using testing_support::runCommand;
using testing_support::systemPython;
using testing_support::writeFileBytes;

namespace {

// The escaped bytes are the UTF-8 byte order mark. LayoutIsByteExact compares head and tail
// literally, so a change of one space here fails that test.
const char* const kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.4.0\">\n"
    "   <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
const char* const kTail = "   </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";

// Parses the packet with Python's own XML parser and prints each element's tag and text.
std::string parseWithPython(const std::string& packet) {
    TempDir dir;
    // The packet travels in a file, not on the command line, so its quotes, newlines and raw bytes
    // need no shell quoting.
    writeFileBytes(dir.file("p.xmp"), packet);
    const std::string script =
        "import sys, xml.etree.ElementTree as ET\n"
        "root = ET.parse(sys.argv[1]).getroot()\n"
        "for e in root.iter():\n"
        "    print(e.tag, repr(e.text.strip() if e.text else ''))\n";
    writeFileBytes(dir.file("p.py"), script);
    return runCommand(std::string(systemPython()) + " " + dir.file("p.py") + " " + dir.file("p.xmp")).output;
}

}  // namespace

TEST(XmpPacketWriter, LayoutIsByteExact) {
    EXPECT_EQ(makeXmpPacket(MetaData()), std::string(kHead) + kTail);

    // The part of a key before the first slash selects the Description and its namespace, and a
    // further slash opens a structure: Camera/Pose/Yaw becomes Yaw inside Pose. System/FileSize
    // has no counterpart in the expected text.
    MetaData m;
    m.setValue("Camera/CameraType", "tls");
    m.setValue("Camera/Pose/Yaw", "90");
    m.setValue("Pix4D/BandName", "Red");
    m.setValue("System/FileSize", "10");
    const std::string expected = std::string(kHead) +
        "      <rdf:Description rdf:about=\"Camera Information\"\n"
        "            xmlns:camera=\"http://ns.tavisol.com/camera/1.0/\">\n"
        "         <camera:CameraType>tls</camera:CameraType>\n"
        "         <camera:Pose rdf:parseType=\"Resource\">\n"
        "            <camera:Yaw>90</camera:Yaw>\n"
        "         </camera:Pose>\n"
        "      </rdf:Description>\n"
        "      <rdf:Description xmlns:pix4d=\"http://pix4d.com/Camera/1.0/\">\n"
        "         <pix4d:BandName>Red</pix4d:BandName>\n"
        "      </rdf:Description>\n" + kTail;
    EXPECT_EQ(makeXmpPacket(m), expected);
}

TEST(XmpPacketWriter, StructuresFollowTheSortedKeys) {
    MetaData m;
    m.setValue("Camera/A", "1");
    m.setValue("Camera/A/B", "2");
    m.setValue("Camera/A-B", "3");
    m.setValue("Camera/A0", "4");
    const std::string packet = makeXmpPacket(m);
    // In byte order '-' (0x2D) comes before '/' (0x2F) and '/' before '0' (0x30). The structure
    // for A/B therefore opens after A-B and has to be closed again before A0.
    const size_t simple = packet.find("<camera:A>1</camera:A>");
    const size_t dash = packet.find("<camera:A-B>3</camera:A-B>");
    const size_t open = packet.find("<camera:A rdf:parseType=\"Resource\">");
    // The indentation makes this match a closing tag on its own line, not the one that follows the
    // value of the simple A element.
    const size_t close = packet.find("         </camera:A>\n");
    const size_t zero = packet.find("<camera:A0>4</camera:A0>");
    ASSERT_NE(open, std::string::npos);
    EXPECT_LT(simple, dash);
    EXPECT_LT(dash, open);
    EXPECT_LT(open, close);
    EXPECT_LT(close, zero);
}

TEST(XmpPacketWriter, AnyKeyGivesWellFormedXml) {
    MetaData m;
    m.setValue("Exif/Make", "a<b & c>d \"q\" 'a'");
    // Byte 0x07 is not allowed in XML 1.0 and is dropped, the tab stays, and the lone 0xE9 is
    // invalid UTF-8 and becomes U+FFFD.
    m.setValue("Exif/Model", "bell\x07 tab\t latin\xE9 ok\xC3\xA9");
    // Each of these six keys has a segment that cannot be an element name, such as an empty one or
    // one starting with a digit, and is left out whole.
    m.setValue("Exif/bad name", "skipped");
    m.setValue("Exif/x><evil>", "skipped");
    m.setValue("Exif/X//Y", "skipped");
    m.setValue("Exif/1st", "skipped");
    m.setValue("Exif/ns:name", "skipped");
    m.setValue("Exif/", "skipped");
    m.setValue("Exif/Lens/Ok\xC3\xA9", "kept");
    m.setValue("C-Astral/C3P_Yaw", "12");
    m.setValue("Sensefly/Yaw", "3");
    const std::string packet = makeXmpPacket(m);
    EXPECT_NE(packet.find("a&lt;b &amp; c&gt;d \"q\" 'a'"), std::string::npos);
    EXPECT_EQ(packet.find("skipped"), std::string::npos);
    EXPECT_EQ(escapeXmlText(std::string("x\x01y\xFFz", 5)), "xy\xEF\xBF\xBDz");

    const std::string parsed = parseWithPython(packet);
    // Python prints the text through repr, which wraps a text holding both kinds of quote in
    // single quotes and escapes the inner single ones.
    EXPECT_NE(parsed.find("{http://ns.adobe.com/exif/1.0/}Make 'a<b & c>d \"q\" \\'a\\''"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("{http://ns.adobe.com/exif/1.0/}Model 'bell tab\\t latin\xEF\xBF\xBD ok\xC3\xA9'"),
              std::string::npos)
        << parsed;
    EXPECT_NE(parsed.find("{http://www.c-astral.com/camera/}C3P_Yaw '12'"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("{Camera/}Yaw '3'"), std::string::npos) << parsed;
    EXPECT_EQ(parsed.find("Error"), std::string::npos) << parsed;
}

TEST(XmpPacketWriter, PacketReadsBackAsTheSameKeys) {
    MetaData m;
    m.setValue("Camera/CameraType", "tls");
    m.setValue("Camera/GPSINSOffsetYaw", "0.5");
    m.setValue("E57/pose/rotation/w", "1");
    m.setValue("Exif/Make", "Tavisol & Co");
    m.setValue("DJI/GimbalYawDegree", "+12.5");
    MetaData back;
    applyXmpPacket(back, makeXmpPacket(m), true);
    EXPECT_EQ(back.data(), m.data());
}
