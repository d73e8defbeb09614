/*
 * Answers questions about camera exchange formats from one constant table indexed by format
 * number. Creating a reader or writer goes from the number to its table row, from there to a class
 * name, and through a registry to the factory registered under that name, which is called with the
 * row's variant. Readers and writers have separate registries, each guarded by its own mutex, and
 * factories must be registered before objects are requested.
 */
#include "camera/cameras_format.h"

#include "core/path_names.h"

#include <map>
#include <mutex>

namespace {

// One row per format. The variant is handed to the factory unchanged, which lets several formats
// share a class, and it has no effect where the class name is null.
struct FormatEntry {
    int format;
    const char* label;
    const char* extension;
    const char* reader;  // class name, or null
    int readerVariant;
    const char* writer;
    int writerVariant;
};

// The Bingo reader numbers its variants 1 PATB, 0 BINGO; the writer 2 PATB, 0 BINGO, 1 ORIMA.
const FormatEntry kFormats[] = {
    {CamerasFormatXML, "Tavisol XML", ".xml", nullptr, 0, nullptr, 0},
    {CamerasFormatCHAN, "CHAN", ".chan", nullptr, 0, "ImageBlockWriterChan", 0},
    {CamerasFormatBoujou, "Boujou", ".txt", nullptr, 0, "ImageBlockWriterBoujou", 0},
    {CamerasFormatBundler, "Bundler", ".out", "ImageBlockReaderBundler", 0, "ImageBlockWriterBundler", 0},
    {CamerasFormatOPK, "Omega Phi Kappa", ".txt", "ImageBlockReaderOpk", 0, "ImageBlockWriterOpk", 0},
    {CamerasFormatPATB, "PATB", ".pro", "ImageBlockReaderBingo", 1, "ImageBlockWriterBingo", 2},
    {CamerasFormatBINGO, "BINGO", ".dat", "ImageBlockReaderBingo", 0, "ImageBlockWriterBingo", 0},
    {CamerasFormatORIMA, "ORIMA", ".txt", nullptr, 0, "ImageBlockWriterBingo", 1},
    {CamerasFormatAeroSys, "AeroSys", ".orn", nullptr, 0, "ImageBlockWriterAerosys", 0},
    {CamerasFormatInpho, "Inpho", ".prj", "ImageBlockReaderInpho", 0, "ImageBlockWriterInpho", 0},
    {CamerasFormatSummit, "Summit Evolution", ".smtxml", "ImageBlockReaderSummit", 0, "ImageBlockWriterSummit", 0},
    {CamerasFormatRZML, "Realviz RZML", ".rzml", "ImageBlockReaderRzml", 0, "ImageBlockWriterRzml", 0},
    {CamerasFormatFBX, "Autodesk FBX", ".fbx", "ImageBlockReaderSfbx", 0, "ImageBlockWriterSfbx", 0},
    {CamerasFormatABC, "Alembic", ".abc", "ImageBlockReaderAbc", 0, "ImageBlockWriterAbc", 0},
    {CamerasFormatNVM, "N-View Match", ".nvm", "ImageBlockReaderNvm", 0, "ImageBlockWriterNvm", 0},
    {CamerasFormatBlocksExchange, "Blocks Exchange", ".xml", "ImageBlockReaderBlocksExchange", 0,
     "ImageBlockWriterBlocksExchange", 0},
    {CamerasFormatVisionMap, "VisionMap", ".txt", "ImageBlockReaderVisionMap", 0, nullptr, 0},
    {CamerasFormatPix4D, "Pix4D", ".txt", "ImageBlockReaderPix4d", 0, nullptr, 0},
    {CamerasFormatBAL, "BAL", ".txt", "ImageBlockReaderBal", 0, "ImageBlockWriterBal", 0},
    {CamerasFormatMA, "Maya ASCII", ".ma", nullptr, 0, "ImageBlockWriterMaya", 0},
    {CamerasFormatColmap, "Colmap", ".txt", nullptr, 0, "ImageBlockWriterColmap", 0},
};

// The row is found by position, so the table must stay in the order of the enumeration without
// gaps: format 6 is kFormats[5], PATB. A new format needs its row at the end and a higher bound
// here.
const FormatEntry* entryOf(int format) {
    if (format < 1 || format > 21) return nullptr;
    return &kFormats[format - 1];
}

template <class Factory>
struct Registry {
    std::mutex mutex;
    std::map<std::string, Factory> factories;

    // A null factory erases the name, so no null is ever stored in the map.
    void set(const std::string& name, Factory factory) {
        std::lock_guard<std::mutex> lock(mutex);
        if (factory)
            factories[name] = factory;
        else
            factories.erase(name);
    }
    Factory get(const char* name) {
        // Formats without a class arrive here with a null name, which must be caught before the
        // lookup builds a std::string from it.
        if (!name) return nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = factories.find(name);
        // The pointer is returned by value and called by the caller after the lock is released, so
        // a factory may itself use the registry without deadlock.
        return it == factories.end() ? nullptr : it->second;
    }
};

// The function-local static is built on first use, so registrations made during static
// initialisation of other files work in whatever order those run.
Registry<ImageBlockReaderFactory>& readers() {
    static Registry<ImageBlockReaderFactory> registry;
    return registry;
}

Registry<ImageBlockWriterFactory>& writers() {
    static Registry<ImageBlockWriterFactory> registry;
    return registry;
}

}  // namespace

std::string camerasFormatLabel(int format) {
    const FormatEntry* e = entryOf(format);
    return e ? e->label : "";
}

std::string camerasFormatExtension(int format) {
    const FormatEntry* e = entryOf(format);
    return e ? e->extension : "";
}

int camerasFormatFromExtension(const std::string& path) {
    const std::string extension = filesystem::extensionLower(path);
    if (extension.empty()) return CamerasFormatNone;
    int found = CamerasFormatNone;
    for (const FormatEntry& e : kFormats) {
        // The comparison is exact against a lower-cased path extension, so the table's extensions
        // must be lower case and include the dot. For ".xml" the first row matches, then Blocks
        // Exchange matches too and the search gives up, while ".pro" matches PATB alone and
        // returns 6.
        if (extension != e.extension) continue;
        if (found != CamerasFormatNone) return CamerasFormatNone;  // shared by several formats
        found = e.format;
    }
    return found;
}

void registerImageBlockReaderFactory(const std::string& className, ImageBlockReaderFactory factory) {
    readers().set(className, factory);
}

void registerImageBlockWriterFactory(const std::string& className, ImageBlockWriterFactory factory) {
    writers().set(className, factory);
}

std::shared_ptr<ImageBlockReader> createImageBlockReader(int format) {
    const FormatEntry* e = entryOf(format);
    // An unknown format, a row without a reader class and a class with no factory all end in the
    // same null.
    const ImageBlockReaderFactory factory = e ? readers().get(e->reader) : nullptr;
    if (!factory) return nullptr;
    return factory(e->readerVariant);
}

std::shared_ptr<ImageBlockWriter> createImageBlockWriter(int format) {
    const FormatEntry* e = entryOf(format);
    const ImageBlockWriterFactory factory = e ? writers().get(e->writer) : nullptr;
    if (!factory) return nullptr;
    // The writer has its own variant numbers: PATB passes 2 here but 1 to the reader of the same
    // family.
    return factory(e->writerVariant);
}
