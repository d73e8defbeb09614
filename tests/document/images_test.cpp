/*
 * Checks how a frame's images are kept on disk: encoded images in numbered block archives, and an
 * index archive that says which camera keys each block holds. New images gather in an unsaved
 * block, which store() writes as the next data file before the index points to it. Most tests
 * store through one object and then open a second one on the same path, so that results come from
 * the files and not from memory. Others renumber cameras, copy to another frame, rewrite the
 * archived documents by hand, or change an image in the middle of a save.
 */
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/file_system.h"
#include "document/images.h"
#include "document/save_commit.h"
#include "image/image_io.h"
#include "stored_frame.h"

using stored_frame::python;
using stored_frame::rewriteDocument;
using stored_frame::StoredFrame;

namespace {

const ProgressCallback silent;

// Fills a small image with one value, so images made with different values can be told apart by
// their encoded bytes. Tests compare those bytes and never decoded pixels, so the loss in JPEG
// does not matter.
shared_buffer encoded(ImageFormat format, std::uint8_t value) {
    any_image image(8, 6, 3, DT_UINT8);
    // A row is 8 pixels of 3 channels, 24 bytes.
    for (std::uint64_t y = 0; y < 6; ++y)
        for (std::uint64_t x = 0; x < 24; ++x) static_cast<std::uint8_t*>(image.rowAddress(y))[x] = value;
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    return compressImage(image, format);
}

std::string text(const shared_buffer& bytes) {
    return bytes.toString();
}

}  // namespace

TEST(Images, BlocksAreWrittenOnceAndIndexed) {
    StoredFrame s;
    auto images = std::make_shared<Images>();
    s.frame->setImages(images);
    // The two formats also check the member names, which end in .jpg or .png to match the data.
    const shared_buffer jpeg = encoded(ImageFormatJPEG, 40), png = encoded(ImageFormatPNG, 90);
    images->setImage(1, jpeg);
    images->setImage(2, png);
    images->store(silent);
    const std::string folder = s.frame->parentFolder() + "/images";
    EXPECT_EQ(images->path(), folder + "/images.zip");
    EXPECT_FALSE(images->isModified());
    // Kept to show later that the next store leaves this file byte for byte the same.
    const std::string data0 = testing_support::readFileBytes(folder + "/data0.zip");

    // The second store writes only the new block; the first file is not touched.
    const shared_buffer later = encoded(ImageFormatPNG, 200);
    images->setImage(7, later);
    images->store(silent);
    EXPECT_EQ(testing_support::readFileBytes(folder + "/data0.zip"), data0);
    // Storing again without a change writes nothing.
    const std::string index = testing_support::readFileBytes(folder + "/images.zip");
    images->store(silent);
    EXPECT_EQ(testing_support::readFileBytes(folder + "/images.zip"), index);

    // Python's own zip and XML modules read the archives, so a mistake shared by this program's
    // writer and reader would still show. testzip() also checks every member's checksum.
    const std::string out = python(
        "import zipfile, xml.etree.ElementTree as ET\n"
        "folder = '" + folder + "'\n"
        "for name in ('data0.zip', 'data1.zip'):\n"
        "    with zipfile.ZipFile(folder + '/' + name) as z:\n"
        "        assert z.testzip() is None\n"
        "        infos = z.infolist()\n"
        "        print(name, [(i.filename, i.compress_type) for i in infos])\n"
        "        doc = ET.fromstring(z.read('doc.xml'))\n"
        "        print(doc.tag, doc.get('version'), [(e.get('camera_id'), e.get('path')) for e in doc])\n"
        "with zipfile.ZipFile(folder + '/images.zip') as z:\n"
        "    print(z.namelist())\n"
        "    doc = ET.fromstring(z.read('doc.xml'))\n"
        "    print(doc.tag, doc.get('version'))\n"
        "    for block in doc.find('blocks'):\n"
        "        print(block.get('path'), [i.get('camera_id') for i in block])\n");
    // Images are stored as they are (method 0), being compressed already, and only the document is
    // deflated (method 8). The blocks and the index carry different document versions, and the
    // index lists the camera keys but not the member names.
    EXPECT_NE(out.find("data0.zip [('c1.jpg', 0), ('c2.png', 0), ('doc.xml', 8)]\n"
                       "images 1.4.0 [('1', 'c1.jpg'), ('2', 'c2.png')]\n"
                       "data1.zip [('c7.png', 0), ('doc.xml', 8)]\n"
                       "images 1.4.0 [('7', 'c7.png')]\n"
                       "['doc.xml']\nimages 1.2.0\ndata0.zip ['1', '2']\ndata1.zip ['7']\n"),
              std::string::npos)
        << out;

    // A reader of the stored asset finds every image by its recorded member position.
    auto reopened = std::make_shared<Images>(images->path());
    reopened->load(silent);
    EXPECT_FALSE(reopened->isModified());
    EXPECT_EQ(reopened->blocks().size(), 2u);
    EXPECT_EQ(text(reopened->image(1)), text(jpeg));
    EXPECT_EQ(text(reopened->image(2)), text(png));
    EXPECT_EQ(text(reopened->image(7)), text(later));
    // A key without an image gives an empty buffer, not an exception.
    EXPECT_TRUE(reopened->image(5).empty());
    // The set names the index and each block file, so all the files the asset depends on are
    // known.
    EXPECT_EQ(reopened->files(), (std::set<std::string>{folder + "/images.zip", folder + "/data0.zip",
                                                         folder + "/data1.zip"}));

    // Replacing a stored image moves its key to the unsaved block.
    reopened->setImage(2, later);
    EXPECT_TRUE(reopened->hasImage(2));
    EXPECT_EQ(text(reopened->image(2)), text(later));
    EXPECT_EQ(reopened->blocks()[0]->keys(), KeySet{1});
}

TEST(Images, RenumberedCamerasReachTheBlockFiles) {
    StoredFrame s;
    auto images = std::make_shared<Images>();
    s.frame->setImages(images);
    const shared_buffer a = encoded(ImageFormatJPEG, 10), b = encoded(ImageFormatPNG, 20);
    images->setImage(3, a);
    images->setImage(4, b);
    images->store(silent);

    // This object starts from the path alone, with no explicit load before the renumbering.
    auto stored = std::make_shared<Images>(images->path());
    s.frame->setImages(stored);
    // The map goes from old key to new key. The new keys must reach the files, since the reopened
    // object knows nothing of the map.
    stored->remapCameras(KeyMap{{3, 30}, {4, 40}});
    stored->store(silent);
    auto reopened = std::make_shared<Images>(stored->path());
    reopened->load(silent);
    EXPECT_FALSE(reopened->hasImage(3));
    EXPECT_EQ(text(reopened->image(30)), text(a));
    EXPECT_EQ(text(reopened->image(40)), text(b));
}

TEST(Images, CopiesWriteTheirOwnBlocks) {
    StoredFrame s;
    auto images = std::make_shared<Images>();
    s.frame->setImages(images);
    // Each store() makes one block, so images 1 and 2 end up in separate files.
    images->setImage(1, encoded(ImageFormatJPEG, 1));
    images->store(silent);
    images->setImage(2, encoded(ImageFormatJPEG, 2));
    images->store(silent);
    // Set after the last store, so the note exists only in memory and the copy has to take it from
    // there.
    images->setMetaValue("Info/Note", "kept");

    auto target = s.chunk->addFrame();
    // Only the second block holds a key of the map: the copy numbers its blocks from 0.
    const KeyMap renumbering{{2, 5}};
    // Camera 1 is not in the map and is left out along with its block. Image 2 arrives under key
    // 5.
    const auto copy =
        std::dynamic_pointer_cast<Images>(images->copyTransformed(target, 0, &renumbering, nullptr, silent));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(target->images(), copy);
    EXPECT_EQ(copy->blocks().size(), 1u);
    EXPECT_EQ(copy->blocks()[0]->path(), target->parentFolder() + "/images/data0.zip");
    EXPECT_EQ(text(copy->image(5)), text(images->image(2)));
    // The target frame has a folder, so the copy is written at once and has nothing left to save.
    EXPECT_FALSE(copy->isModified());
    auto reopened = std::make_shared<Images>(copy->path());
    reopened->load(silent);
    EXPECT_EQ(reopened->meta().value("Info/Note"), "kept");

    // A frame without a folder keeps the copy in memory.
    auto looseChunk = Chunk::createDetached();
    auto loose = looseChunk->addFrame();
    // With no folder to write to, the copy has an empty path and counts as modified until it is
    // stored somewhere.
    const auto inMemory = std::dynamic_pointer_cast<Images>(images->copy(loose, 0, silent));
    EXPECT_EQ(loose->images(), inMemory);
    EXPECT_TRUE(inMemory->path().empty());
    EXPECT_TRUE(inMemory->isModified());
    EXPECT_EQ(text(inMemory->image(1)), text(images->image(1)));
}

TEST(Images, CraftedContainersAreRefused) {
    StoredFrame s;
    auto images = std::make_shared<Images>();
    s.frame->setImages(images);
    images->setImage(1, encoded(ImageFormatJPEG, 1));
    images->store(silent);
    const std::string folder = s.frame->parentFolder() + "/images";

    // A block whose document is newer than this program: the read fails, the asset keeps its state.
    rewriteDocument(folder + "/data0.zip",
                    "<images version=\"9.0.0\"><image camera_id=\"1\" path=\"c1.jpg\"/></images>");
    auto newer = std::make_shared<Images>(images->path());
    // Loading reads only the index, so it succeeds here. The block's document is opened on the
    // first request for an image, and that is where the version is refused.
    newer->load(silent);
    try {
        newer->image(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unsupported project version");
    }
    // A failed read must not leave the block marked as loaded.
    EXPECT_FALSE(newer->blocks()[0]->isLoaded());

    // A member the block document names but the archive lacks.
    rewriteDocument(folder + "/data0.zip",
                    "<images version=\"1.4.0\"><image camera_id=\"1\" path=\"c9.jpg\"/></images>");
    auto missing = std::make_shared<Images>(images->path());
    missing->load(silent);
    // The store wrote this image as c1.jpg, so the name c9.jpg leads to no member, which again
    // shows only when the image is asked for.
    EXPECT_THROW(missing->image(1), file_io_error);

    // Block paths that leave the asset's folder are refused before any file is opened.
    for (const char* path : {"../elsewhere.zip", "/etc/passwd"}) {
        rewriteDocument(folder + "/images.zip", std::string("<images version=\"1.2.0\"><blocks><block path=\"") +
                                                    path + "\"><image camera_id=\"1\"/></block></blocks></images>");
        auto outside = std::make_shared<Images>(images->path());
        try {
            outside->load(silent);
            FAIL() << path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Path outside of the project folder: ") + path);
        }
        EXPECT_FALSE(outside->isLoaded());
        // A refused index leaves no half-read list of blocks behind.
        EXPECT_TRUE(outside->blocks().empty());
    }
}

TEST(Images, AnEditDuringASaveStaysUnsaved) {
    StoredFrame s;
    auto images = std::make_shared<Images>();
    s.frame->setImages(images);
    images->setImage(1, encoded(ImageFormatJPEG, 1));
    const shared_buffer later = encoded(ImageFormatJPEG, 99);
    {
        // Groups the writes below into one save, which takes effect with commit(). The inner scope
        // ends it before the later store() runs on its own.
        SaveCommit commit(s.dir.path());
        images->store(silent);
        // Written but not committed: a change now belongs to the next save.
        images->setImage(1, later);
        commit.commit();
    }
    // The commit may clear the unsaved mark only for what was written. Clearing it for the later
    // image too would lose that image at the next save.
    EXPECT_TRUE(images->isModified());
    EXPECT_EQ(text(images->image(1)), text(later));
    images->store(silent);
    auto reopened = std::make_shared<Images>(images->path());
    reopened->load(silent);
    // The value from the second store must win over the committed one for the same key.
    EXPECT_EQ(text(reopened->image(1)), text(later));
}
