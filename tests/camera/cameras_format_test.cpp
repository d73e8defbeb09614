/*
 * Checks the table that ties numbered camera formats to labels, file extensions and reader or
 * writer classes. Fake factories are registered under the real class names and return objects that
 * record their name and the variant they were asked for, so the test sees which factory a format
 * number selects and with what argument. The registry outlives a test, so the factory test starts
 * from an empty registry, fills it, and empties it again at its end.
 */
#include "camera/cameras_format.h"

#include <gtest/gtest.h>

#include <string>

// Stand-ins for the reader and writer bases of camera import and export, which this library only names.
class ImageBlockReader {
public:
    virtual ~ImageBlockReader() = default;
    std::string className;
    // Stays -1 unless a factory sets it, a value none of the expectations below uses, so a variant
    // that isn't passed on shows up.
    int variant = -1;
};

class ImageBlockWriter {
public:
    virtual ~ImageBlockWriter() = default;
    std::string className;
    int variant = -1;
};

namespace {

// The position in this array is the template argument of makeReader, and the sequence length 13
// given to registerAll must equal the number of names. A name added here without raising that
// length would not be registered.
const char* const kReaderClasses[] = {"ImageBlockReaderBundler", "ImageBlockReaderOpk",   "ImageBlockReaderBingo",
                                      "ImageBlockReaderInpho",   "ImageBlockReaderSummit", "ImageBlockReaderRzml",
                                      "ImageBlockReaderSfbx",    "ImageBlockReaderAbc",   "ImageBlockReaderNvm",
                                      "ImageBlockReaderBlocksExchange", "ImageBlockReaderVisionMap",
                                      "ImageBlockReaderPix4d",   "ImageBlockReaderBal"};
// The same pairing for writers, with 16 names and a sequence of length 16.
const char* const kWriterClasses[] = {"ImageBlockWriterChan",   "ImageBlockWriterBoujou", "ImageBlockWriterBundler",
                                      "ImageBlockWriterOpk",    "ImageBlockWriterBingo",  "ImageBlockWriterAerosys",
                                      "ImageBlockWriterInpho",  "ImageBlockWriterSummit", "ImageBlockWriterRzml",
                                      "ImageBlockWriterSfbx",   "ImageBlockWriterAbc",    "ImageBlockWriterNvm",
                                      "ImageBlockWriterBlocksExchange", "ImageBlockWriterBal",
                                      "ImageBlockWriterMaya",   "ImageBlockWriterColmap"};

// One factory per class, telling which class it stands for. The name comes through a table index because
// factories are plain function pointers.
template <int I>
std::shared_ptr<ImageBlockReader> makeReader(int variant) {
    // The function has no state to capture a name in, so the name is fixed at compile time by I,
    // and only the variant arrives at run time from the format table.
    auto r = std::make_shared<ImageBlockReader>();
    r->className = kReaderClasses[I];
    r->variant = variant;
    return r;
}

template <int I>
std::shared_ptr<ImageBlockWriter> makeWriter(int variant) {
    auto w = std::make_shared<ImageBlockWriter>();
    w->className = kWriterClasses[I];
    w->variant = variant;
    return w;
}

// The fold over the comma operator expands to one registration per index, in order, each with its
// own instance of makeReader.
template <int... I>
void registerAll(std::integer_sequence<int, I...>) {
    (registerImageBlockReaderFactory(kReaderClasses[I], &makeReader<I>), ...);
}

template <int... I>
void registerAllWriters(std::integer_sequence<int, I...>) {
    (registerImageBlockWriterFactory(kWriterClasses[I], &makeWriter<I>), ...);
}

TEST(CamerasFormat, LabelsExtensionsAndGuesses) {
    // Valid numbers run from 1 to 21; 0, 22 and negative numbers give an empty text instead of an
    // error.
    EXPECT_EQ(camerasFormatLabel(0), "");
    EXPECT_EQ(camerasFormatLabel(1), "Tavisol XML");
    EXPECT_EQ(camerasFormatLabel(11), "Summit Evolution");
    EXPECT_EQ(camerasFormatLabel(21), "Colmap");
    EXPECT_EQ(camerasFormatLabel(22), "");
    EXPECT_EQ(camerasFormatLabel(-3), "");
    EXPECT_EQ(camerasFormatExtension(16), ".xml");
    EXPECT_EQ(camerasFormatExtension(1), ".xml");
    EXPECT_EQ(camerasFormatExtension(11), ".smtxml");
    EXPECT_EQ(camerasFormatExtension(22), "");

    struct Case {
        const char* path;
        int format;
    };
    // The guess ignores case and accepts both slash styles. It gives 0 when the extension doesn't
    // settle the format: .xml belongs to formats 1 and 16 alike. A dot in a folder name, as in
    // dir.fbx/file, is not taken for an extension.
    const Case cases[] = {{"C:\\work\\block.NVM", 15}, {"/data/scene.out", 4},   {"a/b/c.Chan", 2},
                          {"cams.txt", 0},             {"cams.xml", 0},          {"noextension", 0},
                          {"dir.fbx/file", 0},          {"x.smtxml", 11},         {"x.ma", 20},
                          {"x.abc", 14},               {"x.pro", 6},             {"x.dat", 7}};
    for (const Case& c : cases) EXPECT_EQ(camerasFormatFromExtension(c.path), c.format) << c.path;
}

TEST(CamerasFormat, FactoriesFollowTheTable) {
    // Nothing registered: no object for any format.
    for (int f = 0; f <= 22; ++f) {
        EXPECT_EQ(createImageBlockReader(f), nullptr);
        EXPECT_EQ(createImageBlockWriter(f), nullptr);
    }
    registerAll(std::make_integer_sequence<int, 13>());
    registerAllWriters(std::make_integer_sequence<int, 16>());

    // Even with every class registered these numbers have no reader. Reading and writing support
    // differ: format 8 has a writer but no reader, and 18 has a reader but no writer.
    for (int f : {0, 1, 2, 3, 8, 9, 20, 21, 22, -1}) EXPECT_EQ(createImageBlockReader(f), nullptr) << f;
    for (int f : {0, 1, 17, 18, 22}) EXPECT_EQ(createImageBlockWriter(f), nullptr) << f;

    struct Expected {
        int format;
        const char* className;
        int variant;
    };
    // Formats 6 and 7 share one class and are told apart by the variant alone. Variants are
    // numbered separately for readers and writers: format 6 asks its reader for 1 but its writer
    // for 2.
    const Expected readers[] = {{6, "ImageBlockReaderBingo", 1}, {7, "ImageBlockReaderBingo", 0},
                                {14, "ImageBlockReaderAbc", 0},  {18, "ImageBlockReaderPix4d", 0},
                                {19, "ImageBlockReaderBal", 0}};
    for (const Expected& e : readers) {
        const auto r = createImageBlockReader(e.format);
        // An assertion rather than an expectation, since the next lines dereference the pointer.
        ASSERT_NE(r, nullptr) << e.format;
        EXPECT_EQ(r->className, e.className);
        EXPECT_EQ(r->variant, e.variant);
    }
    const Expected writers[] = {{6, "ImageBlockWriterBingo", 2}, {7, "ImageBlockWriterBingo", 0},
                                {8, "ImageBlockWriterBingo", 1}, {20, "ImageBlockWriterMaya", 0},
                                {21, "ImageBlockWriterColmap", 0}, {2, "ImageBlockWriterChan", 0}};
    for (const Expected& e : writers) {
        const auto w = createImageBlockWriter(e.format);
        ASSERT_NE(w, nullptr) << e.format;
        EXPECT_EQ(w->className, e.className);
        EXPECT_EQ(w->variant, e.variant);
    }
    // Covers 14 formats with 13 reader classes, which works out because 6 and 7 share theirs.
    for (int f = 4; f <= 19; ++f) {
        if (f != 8 && f != 9) {
            EXPECT_NE(createImageBlockReader(f), nullptr) << f;
        }
    }

    // A class whose factory is withdrawn (no Alembic support in this build) gives no object again.
    registerImageBlockReaderFactory("ImageBlockReaderAbc", nullptr);
    EXPECT_EQ(createImageBlockReader(14), nullptr);
    // Leaves the registry as it was found; otherwise a repeated run in the same process would fail
    // at the opening check that nothing is registered.
    for (const char* name : kReaderClasses) registerImageBlockReaderFactory(name, nullptr);
    for (const char* name : kWriterClasses) registerImageBlockWriterFactory(name, nullptr);
}

}  // namespace
