/*
 * Checks how placeholders such as {frame:03} in export paths are filled in from a project. Fakes
 * play the document, chunk, frame, camera, group and asset, and Project links the main ones into a
 * small tree. An expansion starts at one object and follows its links upward, from camera to frame
 * to chunk to document, replacing what it finds and leaving other placeholders as they stand.
 * Parsing of the format after the colon and plain text replacement are tested on their own first.
 */
#include "core/export_template.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

// A small document: one chunk with frames, cameras with photos, a group and an asset.
struct FakeDocument : TemplateDocument {
    std::string projectPath;
    std::string path() const override { return projectPath; }
};

struct FakeFrame;

struct FakeChunk : TemplateChunk {
    std::string chunkLabel;
    // Links up the tree are weak: a chunk holds its frames and a frame its cameras by shared_ptr,
    // so strong links back would form cycles that are never freed. A parent that is gone reads as
    // null.
    std::weak_ptr<FakeDocument> owner;
    std::vector<std::shared_ptr<FakeFrame>> frames;
    uint64_t cameras = 0;
    // Counts calls of activeFrame; mutable because that method is const.
    mutable int framesLoaded = 0;
    std::string label() const override { return chunkLabel; }
    std::shared_ptr<const TemplateDocument> document() const override { return owner.lock(); }
    std::shared_ptr<const TemplateFrame> activeFrame() const override;
    uint64_t cameraCount() const override { return cameras; }
};

struct FakeCamera : TemplateCamera {
    std::string baseLabel;
    // nullopt means the camera has no photo, which the expansion treats differently from a photo
    // with an empty path.
    std::optional<std::string> photo;
    std::weak_ptr<FakeFrame> owner;
    std::string label() const override { return baseLabel; }
    std::shared_ptr<const TemplateFrame> frame() const override;
    std::optional<std::string> photoPath() const override { return photo; }
};

struct FakeFrame : TemplateFrame {
    std::weak_ptr<FakeChunk> owner;
    std::vector<std::shared_ptr<FakeCamera>> cameras;
    std::shared_ptr<const TemplateChunk> chunk() const override { return owner.lock(); }
    // Finds the zero-based place of this frame in its chunk. A frame the chunk does not list gets
    // frames.size(), and one without a chunk gets 0.
    uint64_t number() const override {
        const auto c = owner.lock();
        uint64_t i = 0;
        for (; c && i < c->frames.size(); ++i)
            if (c->frames[i].get() == this)
                break;
        return i;
    }
    std::shared_ptr<const TemplateCamera> cameraAt(uint64_t index) const override {
        return index < cameras.size() ? cameras[index] : nullptr;
    }
};

// Defined down here because the conversion to TemplateFrame needs the complete FakeFrame. The last
// frame counts as the active one.
std::shared_ptr<const TemplateFrame> FakeChunk::activeFrame() const {
    ++framesLoaded;
    return frames.empty() ? nullptr : frames.back();
}
std::shared_ptr<const TemplateFrame> FakeCamera::frame() const { return owner.lock(); }

struct FakeGroup : TemplateGroup {
    std::string groupLabel;
    std::string label() const override { return groupLabel; }
};

struct FakeAsset : TemplateAsset {
    std::string baseLabel;
    std::weak_ptr<FakeFrame> owner;
    std::string label() const override { return baseLabel; }
    std::shared_ptr<const TemplateFrame> frame() const override { return owner.lock(); }
};

// One chunk with two frames, of which only frame1 has a camera; frame1 is also the active frame.
// The members own the objects, so the weak links work only while the Project lives.
struct Project {
    std::shared_ptr<FakeDocument> document = std::make_shared<FakeDocument>();
    std::shared_ptr<FakeChunk> chunk = std::make_shared<FakeChunk>();
    std::shared_ptr<FakeFrame> frame0 = std::make_shared<FakeFrame>();
    std::shared_ptr<FakeFrame> frame1 = std::make_shared<FakeFrame>();
    std::shared_ptr<FakeCamera> camera = std::make_shared<FakeCamera>();

    Project() {
        document->projectPath = "/work/projects/site.qlx";
        chunk->chunkLabel = "Chunk 1";
        chunk->owner = document;
        chunk->frames = {frame0, frame1};
        chunk->cameras = 1;
        frame0->owner = chunk;
        frame1->owner = chunk;
        camera->baseLabel = "IMG1";
        camera->photo = "/data/photos/IMG_0001.JPG";
        camera->owner = frame1;
        frame1->cameras = {camera};
    }
};

TEST(FormatSpec, Parse) {
    FormatSpec spec;
    // The 0 before the width overrides the explicit fill and alignment: * and < are read first,
    // then become 0 and =.
    EXPECT_TRUE(spec.parse("*<+#08,.3f"));
    EXPECT_EQ(spec.fill, '0');
    EXPECT_EQ(spec.align, '=');
    EXPECT_EQ(spec.sign, '+');
    EXPECT_TRUE(spec.alternate);
    EXPECT_EQ(spec.width, 8);
    EXPECT_TRUE(spec.grouping);
    EXPECT_EQ(spec.precision, 3);
    EXPECT_EQ(spec.type, 'f');

    FormatSpec b;
    // Text left over after the type makes parse return false, yet the fields read so far stay set.
    EXPECT_FALSE(b.parse("4dx"));
    EXPECT_EQ(b.width, 4);
    EXPECT_EQ(b.type, 'd');
    FormatSpec c;
    EXPECT_TRUE(c.parse("."));
    EXPECT_EQ(c.precision, 0);
    FormatSpec d;
    // A width too large for an int is held at the largest int.
    EXPECT_TRUE(d.parse("99999999999999"));
    EXPECT_EQ(d.width, 2147483647);
    FormatSpec e;
    EXPECT_TRUE(e.parse(""));
    EXPECT_EQ(e.width, -1);
}

TEST(ExportTemplate, PlaceholdersAndSpecifications) {
    const struct {
        const char* text;
        uint64_t value;
        const char* expected;
    } numbers[] = {
        {"", 7, ""},
        {"plain/path.tif", 7, "plain/path.tif"},
        {"{filenum:03}", 7, "007"},
        {"{filenum:x}", 255, "ff"},
        {"{filenum:X}", 255, "ff"},
        {"{filenum:o}", 8, "10"},
        {"{filenum:*<4}", 7, "7***"},
        {"{filenum:*>4}", 7, "***7"},
        {"{filenum:*^4}", 7, "***7"},
        {"{filenum:5<}", 7, "7"},
        {"{filenum:4dx}", 7, "   7"},
        {"{filenum:02}", 12345, "12345"},
        {"a{filenum}b{filenum:02}c{foo}", 3, "a3b03c{foo}"},
        {"{filenum:3", 3, "{filenum:3"},
        {"{filenum:3_{filenum:2}", 3, "  3"},
        {"{FileNum}", 3, "{FileNum}"},
    };
    // A specification ends at the first closing brace, so {filenum:3_{filenum:2} is one
    // placeholder of width 3 and the rest of its text is ignored. In 5< the 5 is a fill without a
    // width, so nothing is padded. The centring mark in *^4 still puts all the padding on the left
    // of a number.
    for (const auto& c : numbers) {
        std::string text = c.text;
        replacePlaceholder(text, "filenum", c.value);
        EXPECT_EQ(text, c.expected) << c.text;
    }

    // Text is padded to the width, but a precision does not shorten it and a number type has no
    // effect.
    std::string camera = "{camera:>8}|{camera:.2}|{camera:x}";
    replacePlaceholder(camera, "camera", std::string("IMG1"));
    EXPECT_EQ(camera, "    IMG1|IMG1|IMG1");

    // A value holding its own placeholder is not expanded again.
    std::string recursive = "{n}-{n:1}";
    replacePlaceholder(recursive, "n", std::string("{n}"));
    EXPECT_EQ(recursive, "{n}-{n}");

    EXPECT_TRUE(hasPlaceholder("a/{frame}.tif", "frame"));
    EXPECT_TRUE(hasPlaceholder("a/{frame:03}.tif", "frame"));
    EXPECT_FALSE(hasPlaceholder("a/{frame:03.tif", "frame"));
    EXPECT_FALSE(hasPlaceholder("a/{frames}.tif", "frame"));
}

TEST(ExportTemplate, DocumentChunkAndFrameValues) {
    Project p;
    EXPECT_EQ(expandDocumentTemplate("{projectfolder}/{projectname}_{filenum}.tif|{projectpath}", p.document, 2),
              "/work/projects/site_2.tif|/work/projects/site.qlx");
    // {frame} counts from 1, so the frame at index 1 prints 2. The image folder is taken from the
    // path of its camera's photo.
    EXPECT_EQ(expandFrameTemplate("{frame}-{frame:03}-{imagefolder}-{chunklabel}", p.frame1, 0),
              "2-002-/data/photos-Chunk 1");
    // The first frame has no cameras of its own.
    EXPECT_EQ(expandFrameTemplate("{frame}{imagefolder}", p.frame0, 0), "1{imagefolder}");
    EXPECT_EQ(expandChunkTemplate("{chunklabel}/{frame}/{projectname}", p.chunk, 0), "Chunk 1/2/site");
    // One request for the active frame serves the whole expansion, and the frame calls above made
    // none.
    EXPECT_EQ(p.chunk->framesLoaded, 1);

    // A frame that its chunk no longer lists numbers as the frame count plus one.
    auto stray = std::make_shared<FakeFrame>();
    stray->owner = p.chunk;
    EXPECT_EQ(expandFrameTemplate("{frame}", stray, 0), "3");

    // Absent objects leave their placeholders; the file number is always replaced.
    EXPECT_EQ(expandTemplate("{frame}{chunklabel}{projectpath}{asset}{camera}{filenum}", nullptr, nullptr, nullptr, 5),
              "{frame}{chunklabel}{projectpath}{asset}{camera}5");
    EXPECT_EQ(expandAssetTemplate("{asset}", nullptr, 0), "{asset}");
    EXPECT_EQ(expandCameraTemplate("{camera}", nullptr, 0), "{camera}");

    // A label that holds a later placeholder receives its value.
    p.chunk->chunkLabel = "{projectname}";
    // The label is put in before the project name is looked for, so the placeholder it brings is
    // expanded as well.
    EXPECT_EQ(expandChunkTemplate("out/{chunklabel}.tif", p.chunk, 0), "out/site.tif");
}

TEST(ExportTemplate, CameraNames) {
    Project p;
    const struct {
        std::optional<std::string> photo;
        const char* expected;
    } cases[] = {
        {"/data/IMG_0001.JPG", "IMG_0001|JPG|IMG1"},
        {"/data/archive.tar.gz", "archive.tar|gz|IMG1"},
        {"/data/README", "README||IMG1"},
        {"/data/.hidden", "|hidden|IMG1"},
        {"", "IMG1|png|IMG1"},
        {std::nullopt, "{filename}|{fileext}|IMG1"},
    };
    // The extension is what follows the last dot, so archive.tar.gz splits into archive.tar and
    // gz, and .hidden is all extension. An empty path falls back to the camera label and png,
    // while no photo at all leaves both placeholders.
    for (const auto& c : cases) {
        p.camera->photo = c.photo;
        EXPECT_EQ(expandCameraTemplate("{filename}|{fileext}|{camera}", p.camera, 0), c.expected);
    }
    p.camera->photo = "/data/IMG_0001.JPG";
    EXPECT_EQ(expandCameraTemplate("{chunklabel}/{filename}_{filenum:04}.{fileext}", p.camera, 12),
              "Chunk 1/IMG_0001_0012.JPG");

    FakeGroup group;
    group.groupLabel = "Pano";
    auto sharedGroup = std::make_shared<FakeGroup>(group);
    EXPECT_EQ(expandGroupTemplate("{group}-{frame}.jpg", sharedGroup, p.frame0, 0), "Pano-1.jpg");
    EXPECT_EQ(expandGroupTemplate("{group}-{frame}.jpg", nullptr, nullptr, 0), "{group}-{frame}.jpg");

    auto asset = std::make_shared<FakeAsset>();
    asset->baseLabel = "DEM";
    asset->owner = p.frame1;
    // The asset knows just its frame; the project name is reached through frame, chunk and
    // document.
    EXPECT_EQ(expandAssetTemplate("{projectname}_{asset}_{frame}.tif", asset, 0), "site_DEM_2.tif");
}

TEST(ExportTemplate, LabelsCannotLeaveTheChosenFolder) {
    Project p;
    const struct {
        const char* label;
        const char* expected;
    } cases[] = {
        {"..", "/out/__/x.tif"},
        {".", "/out/_/x.tif"},
        {"../../etc", "/out/.._.._etc/x.tif"},
        {"a\\..\\b", "/out/a_.._b/x.tif"},
        {"/abs", "/out/_abs/x.tif"},
        {"...", "/out/.../x.tif"},
        {"", "/out/_/x.tif"},
    };
    // Slashes and backslashes in a label become underscores, so ../../etc turns into the single
    // name .._.._etc. A label of one or two dots has them replaced as well, three dots are an
    // ordinary name, and an empty label becomes one underscore.
    for (const auto& c : cases) {
        p.chunk->chunkLabel = c.label;
        EXPECT_EQ(expandChunkTemplate("/out/{chunklabel}/x.tif", p.chunk, 0), c.expected) << c.label;
    }
    p.camera->baseLabel = "../up";
    p.camera->photo = "";
    // With an empty photo path the file name comes from the label, so the same replacement must
    // apply on that route.
    EXPECT_EQ(expandCameraTemplate("/out/{filename}.{fileext}|/out/{camera}", p.camera, 0),
              "/out/.._up.png|/out/.._up");
    auto asset = std::make_shared<FakeAsset>();
    asset->baseLabel = "..";
    EXPECT_EQ(expandAssetTemplate("/out/{asset}", asset, 0), "/out/__");
    auto group = std::make_shared<FakeGroup>();
    group->groupLabel = "x/../..";
    EXPECT_EQ(expandGroupTemplate("/out/{group}", group, nullptr, 0), "/out/x_.._..");
    EXPECT_EQ(safePathComponent("plain name"), "plain name");
    // A bare empty label must not turn the template into a root path either.
    p.chunk->chunkLabel = "";
    EXPECT_EQ(expandChunkTemplate("{chunklabel}/x.tif", p.chunk, 0), "_/x.tif");
}

// Padding stops at 255 characters however wide the request: 254 spaces and 7, or 253 zeros and ab.
TEST(ExportTemplate, WidthsAreBounded) {
    std::string text = "{filenum:2147483647}";
    replacePlaceholder(text, "filenum", uint64_t(7));
    EXPECT_EQ(text, std::string(254, ' ') + "7");
    text = "{n:0>300}";
    replacePlaceholder(text, "n", std::string("ab"));
    EXPECT_EQ(text, std::string(253, '0') + "ab");
}

}  // namespace
