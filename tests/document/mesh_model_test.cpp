/*
 * Drives MeshModel through storing, loading, copying and editing, with the counting stubs of
 * FakeModelLibraries in place of the real mesh codec. The usual path is that a model gets a mesh
 * and pages, is set on the frame of a StoredFrame, is stored, and a second MeshModel opened on the
 * same path is compared with the first. Setting it on the frame comes before the store, because
 * the container lies in the frame's folder. External tools inspect the written files, so an error
 * shared by the writer and the reader can't hide. Texture keys, build parameters and geometry are
 * checked in memory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/exceptions.h"
#include "core/path_names.h"
#include "core/zip_reader.h"
#include "document/mesh_model.h"
#include "document/save_commit.h"
#include "document/texture.h"
#include "image/image_io.h"
#include "mesh_fixture.h"
#include "stored_frame.h"

using mesh_fixture::FakeModelLibraries;
using mesh_fixture::grid;
using stored_frame::python;
using stored_frame::rewriteDocument;
using stored_frame::rewriteMembers;
using stored_frame::StoredFrame;

namespace {

const ProgressCallback silent;

// One value fills the whole page, so pages made with different values can be told apart by their
// bytes, and a second call with the same arguments gives the expected bytes for a comparison.
shared_buffer pageImage(ImageFormat format, std::uint64_t width, std::uint64_t height, std::uint8_t value) {
    any_image image(width, height, 3, DT_UINT8);
    // Goes through rowAddress for each row, so it makes no assumption about padding between rows.
    // A row holds width * 3 bytes, one per channel.
    for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width * 3; ++x) static_cast<std::uint8_t*>(image.rowAddress(y))[x] = value;
    image.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    return compressImage(image, format);
}

// Has every optional part a mesh can carry here: texture coordinates, cameras, vertex colours and
// confidence. The grid of 3 x 3 squares makes 18 faces, the number given in the metadata.
std::shared_ptr<MeshModel> texturedModel() {
    auto model = std::make_shared<MeshModel>();
    auto mesh = grid(3, 0, true, true);
    mesh_fixture::colourVertices(*mesh);
    mesh->hasConfidence = true;
    model->setData(mesh);
    model->setMetaValue("BuildModel/face_count", "18");
    return model;
}

// Members in order with their compression, the root's version and children, and the page sizes that
// ImageMagick reads from the stored pages.
std::string describe(const std::string& container, const std::string& folder) {
    // The paths are pasted into single-quoted Python strings, so they must not contain a quote or
    // a backslash. testzip checks the members' checksums first. The pages are unpacked into
    // `folder`, because identify is run on a file there.
    return python("import zipfile, subprocess, xml.etree.ElementTree as ET\n"
                  "z = zipfile.ZipFile('" + container + "')\n"
                  "assert z.testzip() is None\n"
                  "print([(i.filename, i.compress_type) for i in z.infolist()])\n"
                  "doc = ET.fromstring(z.read('doc.xml'))\n"
                  "print(doc.tag, doc.get('version'), [c.tag for c in doc])\n"
                  "for name in z.namelist():\n"
                  "    if name.startswith('texture'):\n"
                  "        path = '" + folder + "/' + name\n"
                  "        open(path, 'wb').write(z.read(name))\n"
                  "        out = subprocess.run(['identify', '-format', '%m %wx%h', path], capture_output=True, text=True)\n"
                  "        print(name, out.stdout)\n"
                  "for t in doc.iter('texture'):\n"
                  "    print('texture', sorted(t.attrib.items()), [sorted(p.attrib.items()) for p in t.findall('page')])\n");
}

// Uses EXPECT throughout, so one run reports all the arrays that differ. The confidence flag is
// not part of the comparison.
void expectSameMesh(const Mesh& a, const Mesh& b) {
    EXPECT_EQ(a.vertices, b.vertices);
    EXPECT_EQ(a.faces, b.faces);
    EXPECT_EQ(a.texVertices, b.texVertices);
    EXPECT_EQ(a.texFaces, b.texFaces);
    EXPECT_EQ(a.assignedCameras, b.assignedCameras);
    EXPECT_EQ(a.vertexColors.bytes, b.vertexColors.bytes);
}

}  // namespace

// Follows the texture keys through adding, choosing and removing, then the announcements of page
// changes. The steps build on each other, so a texture added or removed early shifts the keys
// expected further down.
TEST(MeshModel, NewModelsAndTextureKeys) {
    auto model = std::make_shared<MeshModel>();
    EXPECT_EQ(model->faceCount(), 0u);
    EXPECT_FALSE(model->hasUV());
    EXPECT_EQ(model->bands(), (std::vector<std::string>{"Red", "Green", "Blue"}));
    EXPECT_EQ(model->dataType(), 2);
    EXPECT_TRUE(model->isLodDirty());
    EXPECT_EQ(model->activeTextureKey(), -1);
    EXPECT_FALSE(model->isActive());
    EXPECT_FALSE(model->hasSelection());
    EXPECT_EQ(model->storageSize(), 1u);
    EXPECT_EQ(model->color(), MeshModel::defaultColor());
    // Both spellings of alpha are dropped, and the remaining bands keep their order.
    model->setBands({"Red", "ALPHA", "Green", "alpha"});
    EXPECT_EQ(model->bands(), (std::vector<std::string>{"Red", "Green"}));

    const auto first = model->addTexture(Texture::Diffuse);
    const auto second = model->addTexture(Texture::Diffuse);
    EXPECT_EQ(first->key(), 0);
    EXPECT_EQ(second->key(), 1);
    EXPECT_EQ(model->currentTexture(), first);
    EXPECT_EQ(model->textureKeyOfType(Texture::Diffuse), 0);
    // Leaves a gap on purpose: with keys 0, 1 and 7 in use the next key is 8, one past the
    // largest, not the free 2.
    model->createTexture(7, Texture::Normals, nullptr);
    EXPECT_EQ(model->addTexture(Texture::Normals)->key(), 8);
    EXPECT_THROW(model->createTexture(7, Texture::Diffuse, nullptr), std::runtime_error);
    // The current texture is diffuse, so the active normals texture is the first one of that type.
    EXPECT_EQ(model->activeTexture(Texture::Normals)->key(), 7);
    // The chosen key shows in textureKeyOfType at once, while activeTexture goes on answering 7 as
    // long as the current texture is of another type.
    model->setActiveTexture(Texture::Normals, 8);
    EXPECT_EQ(model->textureKeyOfType(Texture::Normals), 8);
    EXPECT_EQ(model->activeTexture(Texture::Normals)->key(), 7);

    // Key 0 was the active diffuse texture. Its removal resets the active key to -1, and
    // currentTexture falls back to the diffuse texture that is left.
    model->removeTexture(0);
    EXPECT_EQ(model->activeTextureKey(), -1);
    EXPECT_EQ(model->currentTexture(), second);
    model->removeTextures();
    EXPECT_TRUE(model->textures().empty());
    // With no textures left the numbering starts again at 0, yet the key 8 chosen for normals is
    // still remembered.
    EXPECT_EQ(model->addTexture(Texture::Diffuse)->key(), 0);
    EXPECT_EQ(model->textureKeyOfType(Texture::Normals), 8);

    // Page removals announce after the model's mutex is free: the listener may ask the model.
    struct Listener : sigslot::has_slots {
        void onPages(Texture* texture, std::set<std::uint64_t> pages) {
            seen.push_back(pages);
            pageCount = texture->model()->texturePageCount(texture->key());
        }
        std::vector<std::set<std::uint64_t>> seen;
        // Starts at a count the model doesn't reach, so the 1 expected below proves that the
        // listener ran and got an answer.
        std::uint64_t pageCount = 99;
    } listener;
    // The signal is shared by all textures, so the listener would also hear changes in other
    // models.
    Texture::pagesChanged.connect(&listener, &Listener::onPages);
    // The texture has no pages yet, so this removal is silent. Once page 1 exists, removing the
    // absent pages 4 and 5 is announced with the set as it was asked for.
    model->removeTexturePages(0, {3});
    EXPECT_TRUE(listener.seen.empty());
    model->setTexturePage(0, 1, pageImage(ImageFormatPNG, 4, 4, 1));
    model->removeTexturePages(0, {4, 5});
    EXPECT_EQ(listener.seen, (std::vector<std::set<std::uint64_t>>{{1}, {4, 5}}));
    EXPECT_EQ(listener.pageCount, 1u);
    Texture::pagesChanged.disconnect(&listener);
    // Asking for a page that doesn't exist is no error: the handle is Unsaved and its buffer is
    // empty.
    EXPECT_EQ(model->texturePage(0, 9).state, PageHandle::Unsaved);
    EXPECT_FALSE(model->texturePage(0, 9).value.data());
    EXPECT_EQ(model->pageScale(3).x, 1.0);
}

// buildMeta translates old keys in the copy it returns, and the model's own metadata keeps them.
// Where an old and a current key name the same parameter, the old value wins: "legacy" replaces
// "current".
TEST(MeshModel, BuildParametersOfOlderProjects) {
    auto model = std::make_shared<MeshModel>();
    MetaData meta;
    // Two old keys compete for the surface type; the value "b" of the second is the one that comes
    // out.
    meta.setValue("model/mesh_object_type", "a");
    meta.setValue("model/mesh_surface_type", "b");
    meta.setValue("model/mesh_face_count", "legacy");
    meta.setValue("BuildModel/face_count_custom", "current");
    meta.setValue("model/mesh_face_size", "4");
    model->setMeta(meta);
    const MetaData translated = model->buildMeta();
    EXPECT_EQ(translated.value("BuildModel/surface_type"), "b");
    EXPECT_FALSE(translated.contains("model/mesh_object_type"));
    EXPECT_EQ(translated.value("BuildModel/face_count_custom"), "legacy");
    EXPECT_EQ(model->faceSize(), 4);
    EXPECT_TRUE(model->meta().contains("model/mesh_face_count"));
    // A face size of 3 leaves no entry behind, so the metadata must not contain the key
    // afterwards.
    model->setFaceSize(3);
    EXPECT_FALSE(model->meta().contains("ImportModel/mesh_face_size"));

    model->setMetaValue("BuildTexture/texture_size", "8192");
    const auto texture = model->addTexture(Texture::Diffuse);
    texture->setMetaValue("BuildTexture/texture_size", "4096");
    // The model's value replaces the one the texture already had, 8192 over 4096, and the whole
    // group then leaves the model.
    model->moveBuildTextureMeta();
    EXPECT_EQ(texture->meta().value("BuildTexture/texture_size"), "8192");
    EXPECT_FALSE(model->meta().hasGroup("BuildTexture"));
}

// One diffuse texture with the single page 0 fits the older document form, version 1.2.0 with one
// texture element. The test then counts mesh reads to pin down when a reopened model reads its
// mesh and how long it keeps it.
TEST(MeshModel, LegacyContainerRoundTripReadsTheMeshLazily) {
    ASSERT_TRUE(testing_support::haveTool("identify"));
    FakeModelLibraries libraries;
    StoredFrame s;
    auto model = texturedModel();
    s.frame->setModel(model);
    // A separate copy, so the comparison after reopening doesn't depend on what the stored model
    // does with its own mesh.
    const auto original = Mesh::clone(*model->data());
    const shared_buffer page = pageImage(ImageFormatJPEG, 64, 48, 120);
    model->setActiveTexturePage(0, page, Texture::Diffuse);
    model->store(silent);
    const std::string container = s.frame->parentFolder() + "/model/model.zip";
    ASSERT_EQ(model->path(), container);
    EXPECT_FALSE(model->isModified());
    EXPECT_EQ(model->dataHandle().state, MeshHandle::Stored);
    EXPECT_TRUE(libraries.lastOptions.colors && libraries.lastOptions.confidence && libraries.lastOptions.faceCameras);

    // In a zip file 8 means deflated and 0 means stored as is: the JPEG is already compressed, so
    // it is not packed again.
    EXPECT_EQ(describe(container, s.dir.path()),
              "[('mesh.ply', 8), ('texture.jpg', 0), ('doc.xml', 8)]\n"
              "model 1.2.0 ['mesh', 'texture', 'params', 'meta']\n"
              "texture.jpg JPEG 64x48\n"
              "texture [('path', 'texture.jpg')] []\n");

    // Loading reads the document only; the mesh is read when asked for and kept while somebody holds it.
    libraries.reads = 0;
    // The counter is reset first, so the numbers below belong to this second model alone.
    auto reopened = std::make_shared<MeshModel>(container);
    reopened->load(silent);
    EXPECT_EQ(libraries.reads.load(), 0);
    EXPECT_EQ(reopened->faceCount(), original->faces.size());
    EXPECT_TRUE(reopened->hasUV() && reopened->hasVertexColors() && reopened->hasFaceCameras());
    EXPECT_EQ(reopened->meta().value("BuildModel/face_count"), "18");
    {
        // While `held` lives, another call returns the same object and the count stays at 1.
        const auto held = reopened->data();
        expectSameMesh(*held, *original);
        EXPECT_EQ(reopened->data(), held);
        EXPECT_EQ(libraries.reads.load(), 1);
    }
    // Nobody holds the mesh any more, so this call reads it a second time.
    reopened->data();
    EXPECT_EQ(libraries.reads.load(), 2);
    // Passing true makes the model keep the mesh itself. This is read number three, and the plain
    // call after it finds the mesh in memory, so the count ends at 3 and not 4.
    reopened->data(true);
    reopened->data();
    EXPECT_EQ(libraries.reads.load(), 3);
    EXPECT_EQ(reopened->dataHandle().state, MeshHandle::Loaded);
    // The page comes back byte for byte as it went in; it was not decoded and compressed again.
    EXPECT_EQ(reopened->activeTexturePageData(0, Texture::Diffuse).toString(), page.toString());
    EXPECT_EQ(reopened->texturePage(reopened->currentTexture()->key(), 0).state, PageHandle::Stored);

    // Storing again without a change writes nothing; a change rewrites the container.
    const std::string bytes = testing_support::readFileBytes(container);
    model->store(silent);
    EXPECT_EQ(testing_support::readFileBytes(container), bytes);
    model->setMetaValue("Info/Note", "changed");
    model->store(silent);
    EXPECT_NE(testing_support::readFileBytes(container), bytes);
}

// Two textures need the extended form, version 1.6.0 with a textures element. A texture with one
// page gets a name like texture0.jpg; one with several adds the page number, as in texture3_0.png.
TEST(MeshModel, ExtendedContainerWithTwoTextures) {
    ASSERT_TRUE(testing_support::haveTool("identify"));
    FakeModelLibraries libraries;
    StoredFrame s;
    auto model = texturedModel();
    s.frame->setModel(model);
    model->addTexture(Texture::Diffuse);
    const auto normals = model->createTexture(3, Texture::Normals, nullptr);
    normals->setLabel("detail");
    model->setTexturePage(0, 0, pageImage(ImageFormatJPEG, 32, 32, 10));
    model->setTexturePage(3, 0, pageImage(ImageFormatPNG, 16, 8, 20));
    // Bytes that are no image make neither a member nor an element (the page still counts for the name).
    model->setTexturePage(3, 1, shared_buffer(std::string("not an image")));
    model->store(silent);
    EXPECT_EQ(describe(model->path(), s.dir.path()),
              "[('mesh.ply', 8), ('texture0.jpg', 0), ('texture3_0.png', 0), ('doc.xml', 8)]\n"
              "model 1.6.0 ['mesh', 'textures', 'params', 'meta']\n"
              "texture0.jpg JPEG 32x32\n"
              "texture3_0.png PNG 16x8\n"
              "texture [('active', 'true'), ('id', '0'), ('type', 'diffuse')] [[('id', '0'), ('path', 'texture0.jpg')]]\n"
              "texture [('active', 'true'), ('id', '3'), ('label', 'detail'), ('type', 'normals')] [[('id', '0'), "
              "('path', 'texture3_0.png')]]\n");
    // The page that could not be written stays in the model as unsaved.
    EXPECT_EQ(model->texturePage(3, 1).state, PageHandle::Unsaved);

    auto reopened = std::make_shared<MeshModel>(model->path());
    reopened->load(silent);
    ASSERT_EQ(reopened->textures().size(), 2u);
    EXPECT_EQ(reopened->textureByKey(3)->label(), "detail");
    EXPECT_EQ(reopened->textureByKey(3)->type(), Texture::Normals);
    EXPECT_EQ(reopened->texturePageSet(3), std::set<std::uint64_t>{0});
    // Numbering goes on past the loaded keys: the largest is 3, so the new texture gets 4.
    EXPECT_EQ(reopened->addTexture(Texture::Diffuse)->key(), 4);
}

TEST(MeshModel, CraftedContainersAreRefused) {
    FakeModelLibraries libraries;
    StoredFrame s;
    auto model = texturedModel();
    s.frame->setModel(model);
    model->setActiveTexturePage(0, pageImage(ImageFormatPNG, 4, 4, 1), Texture::Diffuse);
    model->store(silent);
    const std::string container = model->path();
    const std::string intact = testing_support::readFileBytes(container);

    // `error` is just the beginning of the expected message, since some messages go on with a path
    // that differs from run to run.
    struct Case {
        const char* document;
        const char* error;
    };
    // Each document breaks one rule: a version that is too new, a wrong root element, a mesh
    // member that is not in the container, a path that climbs out of the project folder, and a key
    // used twice.
    const Case cases[] = {
        {"<model version=\"7.0.0\"/>", "Unsupported project version"},
        {"<chunk version=\"1.2.0\"/>", "Invalid model document"},
        {"<model version=\"1.2.0\"><mesh path=\"missing.ply\"/></model>", "Can't find file: missing.ply in "},
        {"<model version=\"1.2.0\"><lod path=\"../../elsewhere.tls\"/></model>",
         "Path outside of the project folder: ../../elsewhere.tls"},
        {"<model version=\"1.6.0\"><textures><texture id=\"2\"/><texture id=\"2\"/></textures></model>",
         "Duplicate element keys not allowed"},
    };
    for (const Case& c : cases) {
        // The previous round replaced the document, so the intact container is put back before the
        // next one goes in.
        testing_support::writeFileBytes(container, intact);
        rewriteDocument(container, c.document);
        auto crafted = std::make_shared<MeshModel>(container);
        try {
            crafted->load(silent);
            // FAIL leaves the test function at once, so an accepted document ends the test and the
            // remaining cases are not tried.
            FAIL() << c.document;
        } catch (const std::exception& e) {
            // rfind with position 0 looks at the very start of the text, which makes this a prefix
            // check.
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
        }
        EXPECT_FALSE(crafted->isLoaded());
    }

    // A mesh member cut short is a read error, not a mesh of zeros.
    testing_support::writeFileBytes(container, intact);
    // The text is Python source, so its leading spaces matter. Half of the member still contains
    // the header line, so the reader fails on a short array and not on the header.
    rewriteMembers(container, "        if info.filename == 'mesh.ply': data = data[:len(data) // 2]\n");
    auto truncated = std::make_shared<MeshModel>(container);
    // Loading succeeds because it leaves the mesh alone; the damage shows when the mesh is asked
    // for.
    truncated->load(silent);
    EXPECT_THROW(truncated->data(), file_io_error);
    // A member whose name ends in ".drc" (any case) goes to the Draco reader.
    testing_support::writeFileBytes(container, intact);
    // The member and the reference to it in the document must be renamed together, or loading
    // would already fail on a missing file.
    rewriteMembers(container,
                   "        if info.filename == 'mesh.ply': info.filename = 'mesh.DRC'\n"
                   "        if info.filename == 'doc.xml': data = data.replace(b'mesh.ply', b'mesh.DRC')\n");
    auto draco = std::make_shared<MeshModel>(container);
    draco->load(silent);
    libraries.reads = 0;
    // The Draco stub reports failure, which the model turns into a read error. The two counters
    // prove which reader was chosen.
    EXPECT_THROW(draco->data(), file_io_error);
    EXPECT_EQ(libraries.dracoReads.load(), 1);
    EXPECT_EQ(libraries.reads.load(), 0);
}

// Carries one mesh through a chain of models, each opened on the container the one before it
// stored. It covers merging, clearing, an edit between store and commit, the level of detail and
// copies, so an early change affects the later numbers.
TEST(MeshModel, InPlaceChangesAreStoredAndEditsDuringASaveStayUnsaved) {
    FakeModelLibraries libraries;
    StoredFrame s;
    auto model = texturedModel();
    s.frame->setModel(model);
    model->store(silent);
    const std::uint64_t faces = model->faceCount();

    auto stored = std::make_shared<MeshModel>(model->path());
    s.frame->setModel(stored);
    stored->load(silent);
    // Merging alters the mesh without a call to setData, and the model must still count as
    // modified, or the store after it would write nothing. 18 and 18 faces make 36.
    stored->merge(*texturedModel(), matrix4x4<float>::identity());
    EXPECT_TRUE(stored->isModified());
    stored->store(silent);
    auto merged = std::make_shared<MeshModel>(stored->path());
    merged->load(silent);
    EXPECT_EQ(merged->faceCount(), 2 * faces);
    EXPECT_EQ(merged->data()->faces.size(), 2 * faces);

    s.frame->setModel(merged);
    // An empty mesh is a valid result to store: it has to read back as no faces, not as the old
    // mesh or as an error.
    merged->clearMesh();
    merged->store(silent);
    auto cleared = std::make_shared<MeshModel>(merged->path());
    cleared->load(silent);
    EXPECT_TRUE(cleared->data()->faces.empty());

    // Written but not committed: an edit now belongs to the next save.
    s.frame->setModel(cleared);
    {
        // With a SaveCommit open, a stored model isn't settled until commit. The one-square grid
        // is written, then the 2 x 2 grid replaces it, so commit must not mark the newer mesh as
        // saved. The 8 faces found below are those of the newer grid.
        SaveCommit commit(s.dir.path());
        cleared->setData(grid(1));
        cleared->store(silent);
        cleared->setData(grid(2));
        commit.commit();
    }
    EXPECT_TRUE(cleared->isModified());
    EXPECT_EQ(cleared->dataHandle().state, MeshHandle::Unsaved);
    EXPECT_EQ(cleared->data()->faces.size(), 8u);

    // The level of detail is built beside the container, under the first free name.
    testing_support::writeFileBytes(filesystem::parentPath(cleared->path()) + "/model0.tls", "taken");
    // Stores the pending edit first, so that the level of detail is built for a model without
    // unsaved changes.
    cleared->store(silent);
    cleared->updateLod(oriented_bbox3<double>(), false, silent);
    EXPECT_EQ(cleared->lodPath(), filesystem::parentPath(cleared->path()) + "/model1.tls");
    EXPECT_FALSE(cleared->isLodDirty());
    // The level of detail is up to date by now, so this call must not build it again; the count
    // stays at 1.
    cleared->updateLod(oriented_bbox3<double>(), false, silent);
    EXPECT_EQ(libraries.lodBuilds.load(), 1);

    // A copy into a frame without a folder lives in memory.
    auto looseChunk = Chunk::createDetached();
    auto loose = looseChunk->addFrame();
    auto copy = std::dynamic_pointer_cast<MeshModel>(cleared->copy(loose, -1, silent));
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->path().empty());
    EXPECT_TRUE(copy->lodPath().empty());
    EXPECT_EQ(loose->model(), copy);
    // This frame does have a folder. The copied files take the plain names there, so model1.tls
    // arrives as model.tls.
    auto target = s.chunk->addFrame();
    auto stored2 = std::dynamic_pointer_cast<MeshModel>(cleared->copy(target, -1, silent));
    EXPECT_EQ(stored2->path(), target->parentFolder() + "/model/model.zip");
    EXPECT_EQ(stored2->lodPath(), target->parentFolder() + "/model/model.tls");
    EXPECT_EQ(stored2->data()->faces.size(), 8u);
}

// Encodes one page per data type and lets tiffinfo report the tile size, the compression and the
// predictor.
TEST(MeshModel, TexturePagesAreTiledTiffsWithAPredictorForTheirType) {
    ASSERT_TRUE(testing_support::haveTool("tiffinfo"));
    testing_support::TempDir dir;
    struct Case {
        DataType type;
        int format;
        const char* expected;
    };
    for (const Case& c : {Case{DT_FLOAT32, 0, "Predictor: floating point predictor 3"},
                          Case{DT_UINT8, 2, "Predictor: horizontal differencing 2"},
                          Case{DT_INT16, 0, ""}}) {
        // 300 columns are more than one tile of 256, so the page needs a second tile across.
        any_image image(300, 20, 1, c.type);
        std::memset(image.data, 0, 300 * 20 * image.elem_size);
        const shared_buffer bytes = encodeTexturePage(image, c.format);
        ASSERT_EQ(detectImageFormat(bytes), ImageFormatTIFF);
        const std::string path = dir.file("page.tif");
        testing_support::writeFileBytes(path, bytes.toString());
        const auto info = testing_support::runCommand("tiffinfo '" + path + "'");
        EXPECT_NE(info.output.find("Tile Width: 256 Tile Length: 256"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("AdobeDeflate"), std::string::npos) << info.output;
        // An empty expectation means that no predictor may be reported at all, as for the 16-bit
        // integers.
        if (*c.expected)
            EXPECT_NE(info.output.find(c.expected), std::string::npos) << info.output;
        else
            EXPECT_EQ(info.output.find("Predictor"), std::string::npos) << info.output;
    }
    any_image colour(4, 4, 3, DT_UINT8);
    colour.setLayout(ChannelLayout::fromFormat(ChannelLayout::RGB));
    // 48 bytes are 4 x 4 pixels with 3 channels of one byte.
    std::memset(colour.data, 9, 48);
    EXPECT_EQ(detectImageFormat(encodeTexturePage(colour, ImageFormatPNG)), ImageFormatPNG);
    EXPECT_THROW(encodeTexturePage(any_image(), 0), empty_image);
}

// Runs three independent checks: page compaction, the trip through a model record and back, and
// the resolution and transform of a single triangle.
TEST(MeshModel, DataOperationsOnPagesRecordsAndResolution) {
    // Texture faces on pages 0 and 2: page 2 becomes page 1 in a copy of the mesh, page 1 goes.
    auto model = std::make_shared<MeshModel>();
    auto mesh = grid(2, 0, true, false, 1);
    // The grid has 8 faces; the first four use page 0 and the others page 2, which leaves page 1
    // without a face.
    for (std::size_t f = 0; f < mesh->texFaces.size(); ++f) mesh->texFaces[f].texIndex = f < 4 ? 0 : 2;
    model->setData(mesh);
    const auto diffuse = model->addTexture(Texture::Diffuse);
    // The fill value equals the page number, so the bytes found under number 1 later show that
    // they came from page 2.
    for (std::uint64_t page : {0u, 1u, 2u}) model->setTexturePage(diffuse->key(), page, pageImage(ImageFormatPNG, 2, 2, page));
    model->compactTexturePages();
    EXPECT_EQ(model->texturePageSet(diffuse->key()), (std::set<std::uint64_t>{0, 1}));
    EXPECT_EQ(model->texturePageData(diffuse->key(), 1).toString(), pageImage(ImageFormatPNG, 2, 2, 2).toString());
    EXPECT_EQ(model->data()->texFaces.back().texIndex, 1);
    // The caller still holds the mesh it passed in, so compaction must work on a copy: the model's
    // last face now says 1, this one still 2.
    EXPECT_EQ(mesh->texFaces.back().texIndex, 2);

    // The record for model writers and back: the mesh, the face size and the pages of the four kinds.
    model->addTexture(Texture::Normals);
    model->setActiveTexturePage(0, pageImage(ImageFormatPNG, 2, 2, 50), Texture::Normals);
    model->setActiveTexturePage(0, pageImage(ImageFormatPNG, 2, 2, 60), Texture::DelightingShadow);
    model->setFaceSize(4);
    const auto record = model->modelObject(false);
    EXPECT_EQ(record->mesh, model->data());
    EXPECT_EQ(record->meshFaceSize, 4);
    // Pages were set for three types, but the record has two entries: diffuse and normals. The
    // shadow page doesn't travel with it, so the rebuilt model has two textures as well.
    EXPECT_EQ(record->textures.size(), 2u);
    EXPECT_EQ(record->textures.at(static_cast<std::int32_t>(MeshModel::TextureType::NormalMap)).at(0).toString(), pageImage(ImageFormatPNG, 2, 2, 50).toString());
    const auto rebuilt = MeshModel::fromModel(*record);
    EXPECT_EQ(rebuilt->faceSize(), 4);
    EXPECT_EQ(rebuilt->textures().size(), 2u);
    EXPECT_EQ(rebuilt->activeTexturePageSet(Texture::Diffuse), (std::set<std::uint64_t>{0, 1}));

    // The 10th percentile of the faces' mean edge lengths: one face gives that face's value.
    auto single = std::make_shared<MeshModel>();
    auto one = std::make_shared<Mesh>();
    one->vertices = {{vector3<float>(0, 0, 0), 0}, {vector3<float>(3, 0, 0), 0}, {vector3<float>(0, 4, 0), 0}};
    one->faces = {Mesh::FaceTypeP{{0, 1, 2}}};
    single->setData(one);
    // The mean is a root mean square: the sides 3, 4 and 5 give the root of 50 / 3, about 4.08,
    // where a plain average would give 4.
    EXPECT_NEAR(single->estimateResolution(), std::sqrt((9.0 + 16.0 + 25.0) / 3.0), 1e-6);
    EXPECT_EQ(single->texelSize(), 0.0);

    // A transform by the identity changes nothing and tells nobody; any other moves the vertices.
    struct Recorder : sigslot::has_slots {
        void onChanged(FrameObject*, int flags) { seen.push_back(flags); }
        std::vector<int> seen;
    } recorder;
    // Connected after setData, so the recorder hears just what follows.
    FrameObject::changed.connect(&recorder, &Recorder::onChanged);
    single->applyTransform(matrix4x4<double>::identity());
    EXPECT_TRUE(recorder.seen.empty());
    matrix4x4<double> shift = matrix4x4<double>::identity();
    shift(0, 3) = 2;
    // Cleared so that the check below shows the transform setting it again. The single expected
    // flag also means that this call announces nothing.
    single->setLodDirty(false);
    single->applyTransform(shift);
    EXPECT_EQ(recorder.seen, std::vector<int>{256});
    EXPECT_TRUE(single->isLodDirty());
    // The vertex began at x = 3 and the shift adds 2.
    EXPECT_EQ(single->data()->vertices[1].coord.x, 5.0f);
    FrameObject::changed.disconnect(&recorder);
}
