/*
 * Checks how a TiledModel stores its description in a zip container, reads other descriptions
 * back, copies its packages into a frame and places itself in world coordinates. The helpers work
 * in opposite directions: one parses the doc.xml that a model stored, the other packs a
 * hand-written doc.xml and loads a model from it. Containers are real files in a temporary folder,
 * so path handling is exercised along with the XML.
 */
#include <gtest/gtest.h>

#include "core/doc_node.h"
#include "core/zip_reader.h"
#include "core/zip_writer.h"
#include "document/tiled_model.h"
#include "saved_project_fixture.h"

using testing_support::pathExists;
using testing_support::TempDir;

namespace {

const ProgressCallback silent;

// Parses the stored XML without going through TiledModel, so a mistake shared by its writer and
// its reader would still show.
std::unique_ptr<DocNode> documentOf(const std::string& container) {
    ZipReader reader;
    reader.open(container);
    std::string text;
    reader.readMember("doc.xml", text);
    return parseXml(text);
}

// The writer is closed before the model opens the container, because a zip's directory is written
// at its end. Errors from load reach the caller, which the cases with bad input rely on.
std::shared_ptr<TiledModel> loaded(const std::string& folder, const std::string& index) {
    const std::string container = folder + "/tiled_model.zip";
    filesystem::createDirectories(folder);
    ZipWriter writer;
    writer.open(container);
    writer.addFile("doc.xml", index);
    writer.close();
    auto model = std::make_shared<TiledModel>(container);
    model->load(silent);
    return model;
}

}  // namespace

TEST(TiledModel, StoresItsDescriptionAndReadsTheLegacyForms) {
    TempDir dir;
    saved_project::Project project(dir);
    auto model = std::make_shared<TiledModel>();
    project.frame->setTiledModel(model);
    model->store(silent);
    const std::string container = project.frameFolder() + "/tiled_model/tiled_model.zip";
    // The model was created without a path; storing it as part of the frame gives it one under the
    // frame's folder.
    ASSERT_EQ(model->path(), container);
    EXPECT_EQ(saved_project::zipMembers(container), "doc.xml 0\n");
    const auto root = documentOf(container);
    const DocNode* params = root->findChild("params");
    // An untouched model describes three uint8 channels, so blue has index 2 and there is no nir
    // entry.
    EXPECT_EQ(params->findChild("channelCount")->text(), "3");
    EXPECT_EQ(params->findChild("dataType")->text(), "uint8");
    EXPECT_EQ(params->findChild("channels")->findChild("blue")->text(), "2");
    EXPECT_FALSE(params->findChild("channels")->findChild("nir"));
    EXPECT_EQ(params->findChild("bands")->childCount(), 3u);
    EXPECT_FALSE(params->findChild("crs"));
    EXPECT_FALSE(root->findChild("tiles"));
    // A number takes 22 characters and a space, so 46 characters cover the first two. Seventeen
    // significant digits are enough to restore a double exactly.
    EXPECT_EQ(root->findChild("transform")->text().substr(0, 46), "1.0000000000000000e+00 0.0000000000000000e+00 ");
    // Nothing has changed since the first store, so the second one writes nothing and the deleted
    // container stays away.
    filesystem::removeFile(container);
    model->store(silent);
    EXPECT_FALSE(pathExists(container));

    struct Case {
        const char* index;
        std::vector<std::string> bands;
        DataType type;
    };
    // The first index has no dataType and reads as uint8, with band names derived from its
    // channels. The second lists its bands directly, and its unknown type name gives DT_UNDEFINED
    // instead of an error.
    const Case cases[] = {
        {"<tiled_model><params><channelCount>4</channelCount><channels><red>0</red><green>1</green><blue>2</blue>"
         "<nir>3</nir></channels></params></tiled_model>",
         {"Red", "Green", "Blue", "NIR"},
         DT_UINT8},
        {"<tiled_model><params><dataType>uint12</dataType><bands><band label=\"Red\"/><band label=\"Alpha\"/></bands>"
         "</params></tiled_model>",
         {"Red", "Alpha"},
         DT_UNDEFINED},
    };
    for (const Case& c : cases) {
        const auto read = loaded(dir.file("case"), c.index);
        EXPECT_EQ(read->bands(), c.bands);
        EXPECT_EQ(read->dataType(), c.type);
    }

    // The transform is read row by row, so the fourth number, 7, lands in row 0, column 3. The 99
    // is a seventeenth number and is ignored.
    const std::string tiles =
        "<tiled_model><tiles><tile path=\"tiled_model.tls\"/></tiles><transform>1 0 0 7 0 1 0 0 0 0 "
        "1 0 0 0 0 1 99</transform></tiled_model>";
    const auto tiled = loaded(dir.file("tiles"), tiles);
    // Tile paths in the index are relative to the container's folder and come back as full paths.
    EXPECT_EQ(tiled->tiles(), (std::vector<std::string>{dir.file("tiles/tiled_model.tls")}));
    EXPECT_EQ(tiled->matrix()(0, 3), 7.0);
    // A missing tile adds nothing to the size, leaving 1. Once the file holds 1000 bytes the same
    // model reports 1001, so the size is not fixed at load.
    EXPECT_EQ(tiled->dataSize(), 1u);
    testing_support::writeFileBytes(dir.file("tiles/tiled_model.tls"), std::string(1000, 'x'));
    EXPECT_EQ(tiled->dataSize(), 1001u);

    // Refused are a transform of 15 numbers, a tile path that leaves the container's folder and a
    // foreign root element.
    for (const char* bad :
         {"<tiled_model><transform>1 0 0 0 0 1 0 0 0 0 1 0 0 0 0</transform></tiled_model>",
          "<tiled_model><tiles><tile path=\"../elsewhere.tls\"/></tiles></tiled_model>", "<tiled_points/>"})
        EXPECT_THROW(loaded(dir.file("bad"), bad), std::runtime_error) << bad;
}

TEST(TiledModel, CopiesItsPackagesAndPlacesItselfThroughTheChunk) {
    TempDir dir;
    saved_project::Project project(dir);
    const std::string source = dir.file("source");
    filesystem::createDirectories(source + "/a");
    filesystem::createDirectories(source + "/b");
    testing_support::writeFileBytes(source + "/a/tiles.tls", "first");
    testing_support::writeFileBytes(source + "/b/tiles.tls", "second");
    auto model = std::make_shared<TiledModel>();
    model->addTile(source + "/a/tiles.tls");
    model->addTile(source + "/b/tiles.tls");
    model->setMetaValue("tiled_model/source_data", "2");
    model->setMetaValue("tiled_model/duration", "12");

    // The copy attaches itself to the frame, as the next checks show, and is returned as a base
    // pointer, hence the cast.
    auto copied = std::dynamic_pointer_cast<TiledModel>(model->copy(project.frame, kNoKey, silent));
    ASSERT_TRUE(copied);
    EXPECT_EQ(project.frame->tiledModel(), copied);
    const std::vector<std::string> tiles = copied->tiles();
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(filesystem::parentPath(tiles[0]), project.frameFolder() + "/tiled_model");
    // Equal names from two folders do not overwrite each other.
    EXPECT_NE(tiles[0], tiles[1]);
    EXPECT_EQ(testing_support::readFileBytes(tiles[1]), "second");

    const MetaData upgraded = copied->upgradedMeta();
    // Old keys are upgraded in two ways: source_data is translated from 2 to 6 and its old entry
    // stays, while duration keeps its value and its old entry goes.
    EXPECT_EQ(upgraded.value("BuildTiledModel/source_data"), "6");
    EXPECT_TRUE(upgraded.contains("tiled_model/source_data"));
    EXPECT_EQ(upgraded.value("BuildTiledModel/duration"), "12");
    EXPECT_FALSE(upgraded.contains("tiled_model/duration"));

    // Without a system of its own the model lies in chunk coordinates.
    Transform chunkTransform;
    // The chunk's scale applies to the world transform alone: the shift of 3 becomes 3 * 2 = 6 and
    // the diagonal 1 * 2 = 2, while transform() still returns 3.
    chunkTransform.setScale(2);
    project.chunk->setTransform(chunkTransform);
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = 3;
    copied->setMatrix(m);
    EXPECT_EQ(copied->transform()(0, 3), 3.0);
    EXPECT_EQ(copied->worldTransform()(0, 3), 6.0);
    EXPECT_EQ(copied->worldTransform()(1, 1), 2.0);
}
