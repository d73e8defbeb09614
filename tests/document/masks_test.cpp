/*
 * Stores masks in a zip container and reads them back, once with a Python script as an independent
 * reader and once with a fresh Masks object. Some tests rewrite the container's document or patch
 * its bytes to hold plane entries, a version that is too new or a broken directory entry; a failed
 * load must give the expected message and hold no masks. The last test edits a mask between its
 * store and the commit of the save, where the later edit has to survive.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "document/camera.h"
#include "document/camera_base.h"
#include "document/masks.h"
#include "document/save_commit.h"
#include "document/sensor.h"
#include "stored_frame.h"

using stored_frame::python;
using stored_frame::rewriteDocument;
using stored_frame::StoredFrame;

namespace {

const ProgressCallback silent;

// A mask whose samples tell the camera and the position apart.
typed_image<std::uint8_t> pattern(int seed) {
    // Width and height differ, so swapped axes would show up. The sample at (3, 4) with seed 5 is
    // 51 + 124 + 5 = 180.
    typed_image<std::uint8_t> image(13, 7, 1);
    for (std::uint64_t y = 0; y < image.height; ++y)
        for (std::uint64_t x = 0; x < image.width; ++x) image.at(x, y, 0) = std::uint8_t((x * 17 + y * 31 + seed) % 256);
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::Gray));
    return image;
}

// Prints the root tag, version and member order, then one line per mask, and fails if a mask
// member is compressed. The extra code runs last and finds the decoded images in masks, keyed by
// camera id as text. The path goes into a quoted Python string, so it must not contain quotes or
// backslashes.
std::string checkScript(const std::string& container, const std::string& extra) {
    return "import io, zipfile, numpy, xml.etree.ElementTree as ET\n"
           "from PIL import Image\n"
           "z = zipfile.ZipFile('" + container + "')\n"
           "doc = ET.fromstring(z.read('doc.xml'))\n"
           "print(doc.tag, doc.get('version'), [i.filename for i in z.infolist()])\n"
           "masks = {}\n"
           "for e in doc.findall('mask'):\n"
           "    info = z.getinfo(e.get('path'))\n"
           "    assert info.compress_type == zipfile.ZIP_STORED\n"
           "    image = Image.open(io.BytesIO(z.read(info)))\n"
           "    masks[e.get('camera_id')] = numpy.asarray(image)\n"
           "    print(e.get('camera_id'), image.mode, image.size)\n" + extra;
}

}  // namespace

TEST(Masks, RoundTripThroughMasksZip) {
    StoredFrame s;
    auto masks = std::make_shared<Masks>();
    // The masks have no path yet; storing places them in the folder of their frame, so they need
    // one first.
    s.frame->setMasks(masks);
    masks->setMask(2, encodeMask(pattern(2)));
    masks->setMask(5, encodeMask(pattern(5)));
    masks->setMask(9, invertMask(encodeMask(pattern(5))));
    masks->setMetaValue("BuildMasks/method", "background");
    masks->store(silent);
    const std::string container = s.frame->parentFolder() + "/masks/masks.zip";
    ASSERT_EQ(masks->path(), container);
    EXPECT_FALSE(masks->isModified());

    const std::string out = python(checkScript(
        container, "assert (masks['9'] == 255 - masks['5']).all()\n"
                   "print(ET.tostring(doc.find('meta')).decode().count('BuildMasks/method'))\n"));
    EXPECT_EQ(out,
              "masks 1.2.0 ['c2.png', 'c5.png', 'c9.png', 'doc.xml']\n2 L (13, 7)\n5 L (13, 7)\n9 L (13, 7)\n1\n");

    // The bytes stay held after the store; a reader of the container finds the same masks and metadata.
    EXPECT_EQ(masks->maskImage(5).at(3, 4, 0), pattern(5).at(3, 4, 0));
    auto reopened = std::make_shared<Masks>(container);
    reopened->load(silent);
    EXPECT_EQ(reopened->keys(), (KeySet{2, 5, 9}));
    EXPECT_EQ(reopened->meta().value("BuildMasks/method"), "background");
    const auto decoded = reopened->maskImage(9);
    // The pattern gives 102 + 62 + 5 = 169 here, so the inverted mask holds 86.
    EXPECT_EQ(decoded.at(6, 2, 0), 255 - pattern(5).at(6, 2, 0));
    EXPECT_TRUE(reopened->mask(4).empty());
    EXPECT_FALSE(reopened->hasMask(4));

    // One changed mask rewrites the container with the others read from the old file.
    s.frame->setMasks(reopened);
    // Only camera 2 changes; the check of camera 9 below shows that an untouched mask survives the
    // rewrite of the file it came from.
    reopened->setMask(2, encodeMask(pattern(100)));
    reopened->store(silent);
    auto again = std::make_shared<Masks>(container);
    again->load(silent);
    EXPECT_EQ(again->maskImage(2).at(0, 0, 0), pattern(100).at(0, 0, 0));
    EXPECT_EQ(again->maskImage(9).at(6, 2, 0), 255 - pattern(5).at(6, 2, 0));

    // An unchanged loaded asset writes nothing.
    const std::string before = testing_support::readFileBytes(container);
    again->store(silent);
    EXPECT_EQ(testing_support::readFileBytes(container), before);

    // Copies keep the masks and the metadata; an asset never read is read before it is written elsewhere.
    auto target = s.chunk->addFrame();
    const KeyMap renumbering{{2, 20}, {9, 90}};
    // Masks whose camera is missing from the renumbering are dropped: 2 and 9 become 20 and 90,
    // and 5 goes. The copy is also attached to the target frame.
    auto copy = std::dynamic_pointer_cast<Masks>(again->copyTransformed(target, -1, &renumbering, nullptr, silent));
    EXPECT_EQ(target->masks(), copy);
    EXPECT_EQ(copy->keys(), (KeySet{20, 90}));
    EXPECT_EQ(copy->meta().value("BuildMasks/method"), "background");
    auto unread = std::make_shared<Masks>(container);
    unread->storeAs(s.dir.file("elsewhere/masks.zip"), silent);
    auto moved = std::make_shared<Masks>(s.dir.file("elsewhere/masks.zip"));
    moved->load(silent);
    EXPECT_EQ(moved->keys(), (KeySet{2, 5, 9}));
}

TEST(Masks, RigsWriteTheNewerVersionAndPlanesResolveToCameras) {
    StoredFrame s;
    auto master = s.chunk->addSensor(), slave = s.chunk->addSensor();
    slave->setMaster(master);
    slave->setLayerIndex(1);
    auto front = s.chunk->addCamera(), side = s.chunk->addCamera();
    front->setSensor(master);
    side->setSensor(slave);
    side->setMaster(front);
    auto masks = std::make_shared<Masks>();
    s.frame->setMasks(masks);
    masks->setMask(front->key(), encodeMask(pattern(1)));
    masks->store(silent);
    const std::string container = masks->path();
    // The rig in the chunk is enough to raise the version from 1.2.0 to 1.4.0, even though the
    // stored mask belongs to the master camera.
    EXPECT_EQ(python(checkScript(container, "")),
              "masks 1.4.0 ['c" + std::to_string(front->key()) + ".png', 'doc.xml']\n" +
                  std::to_string(front->key()) + " L (13, 7)\n");

    // A mask filed under the rig's first camera and plane 1 belongs to the slave camera.
    const std::string member = "c" + std::to_string(front->key()) + ".png";
    rewriteDocument(container, "<masks version=\"1.4.0\"><mask camera_id=\"" + std::to_string(front->key()) +
                                   "\" plane=\"1\" path=\"" + member + "\"/></masks>");
    auto planes = std::make_shared<Masks>(container);
    // The container does not describe the rig, so the asset must be in a frame before loading;
    // plane 1 is then matched to the slave sensor's layer index.
    s.frame->setMasks(planes);
    planes->load(silent);
    EXPECT_EQ(planes->keys(), KeySet{side->key()});

    // A plane that names no camera of the rig fails the load and leaves the asset unread.
    rewriteDocument(container, "<masks version=\"1.4.0\"><mask camera_id=\"" + std::to_string(front->key()) +
                                   "\" plane=\"4\" path=\"" + member + "\"/></masks>");
    auto invalid = std::make_shared<Masks>(container);
    s.frame->setMasks(invalid);
    try {
        invalid->load(silent);
        // FAIL returns from the test instead of throwing, so the handler sees nothing but
        // exceptions from the load.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid camera id");
    }
    EXPECT_FALSE(invalid->isLoaded());
    EXPECT_FALSE(invalid->flag());

    rewriteDocument(container, "<masks version=\"3.0.0\"/>");
    auto newer = std::make_shared<Masks>(container);
    try {
        newer->load(silent);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported project version");
    }
    EXPECT_TRUE(newer->keys().empty());

    // A directory entry that points past the end of the file names no readable member.
    rewriteDocument(container, "<masks version=\"1.4.0\"><mask camera_id=\"" + std::to_string(front->key()) +
                                   "\" path=\"" + member + "\"/></masks>");
    // PK\x01\x02 opens an entry of the zip central directory, and the four bytes at offset 42 in
    // it hold the position of the member. The first entry found is patched, which has to be the
    // image and not doc.xml.
    python("import struct\n"
           "path = '" + container + "'\n"
           "data = bytearray(open(path, 'rb').read())\n"
           "at = data.find(b'PK\\x01\\x02')\n"
           "data[at + 42:at + 46] = struct.pack('<I', 0x7FFFFFF0)\n"
           "open(path, 'wb').write(bytes(data))\n");
    auto beyond = std::make_shared<Masks>(container);
    try {
        beyond->load(silent);
        FAIL();
    } catch (const file_io_error& e) {
        // rfind with position 0 tests for a prefix, so whatever follows the member name in the
        // message is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Invalid member position: " + member, 0), 0u) << e.what();
    }
    EXPECT_FALSE(beyond->isLoaded());
}

TEST(Masks, HelpersAndEditsDuringASave) {
    EXPECT_TRUE(encodeMask(any_image()).empty());
    EXPECT_TRUE(invertMask(shared_buffer()).empty());
    EXPECT_TRUE(decodeMask(shared_buffer()).empty());
    // Colour bytes decode to one grey channel.
    any_image colour(4, 3, 3, DT_UINT8);
    // Each row holds 4 pixels of 3 bytes. Rows are addressed one at a time, so the code does not
    // depend on how they are spaced in memory.
    for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 12; ++x) static_cast<std::uint8_t*>(colour.rowAddress(y))[x] = 200;
    colour.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    const auto grey = decodeMask(encodeMask(colour));
    EXPECT_EQ(grey.channels, 1u);
    // All three channels are equal, so the grey value is 200 whatever weights the conversion uses.
    EXPECT_EQ(grey.at(1, 1, 0), 200);

    StoredFrame s;
    auto masks = std::make_shared<Masks>();
    s.frame->setMasks(masks);
    masks->setMask(1, encodeMask(pattern(1)));
    const shared_buffer later = encodeMask(pattern(77));
    {
        // The second mask arrives after the store but before the commit, so the file does not
        // contain it. The commit must therefore neither clear the modified mark nor bring back the
        // stored bytes, or the edit would be lost.
        SaveCommit commit(s.dir.path());
        masks->store(silent);
        masks->setMask(1, later);
        commit.commit();
    }
    EXPECT_TRUE(masks->isModified());
    EXPECT_EQ(masks->mask(1).toString(), later.toString());
    // Camera 42 has no mask; removing it must not reset the pending mark.
    masks->removeCameras(KeySet{42}, silent);
    EXPECT_TRUE(masks->isModified());
}
