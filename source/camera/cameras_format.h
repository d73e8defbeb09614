#pragma once

// The camera orientation exchange formats: their numbers (the scripting enumeration CamerasFormat), labels,
// default extensions, the guess of a format from a file name, and the factories of their reader and writer
// objects. The reader and writer classes live with camera import and export, above this library: each
// registers a factory under its class name at start-up, and a format whose class has no factory registered
// gives no object, which the import and export tasks report as an unsupported format.

#include <memory>
#include <string>

class ImageBlockReader;
class ImageBlockWriter;

enum CamerasFormat : int {
    CamerasFormatNone = 0,
    CamerasFormatXML = 1,
    CamerasFormatCHAN = 2,
    CamerasFormatBoujou = 3,
    CamerasFormatBundler = 4,
    CamerasFormatOPK = 5,
    CamerasFormatPATB = 6,
    CamerasFormatBINGO = 7,
    CamerasFormatORIMA = 8,
    CamerasFormatAeroSys = 9,
    CamerasFormatInpho = 10,
    CamerasFormatSummit = 11,
    CamerasFormatRZML = 12,
    CamerasFormatFBX = 13,
    CamerasFormatABC = 14,
    CamerasFormatNVM = 15,
    CamerasFormatBlocksExchange = 16,
    CamerasFormatVisionMap = 17,
    CamerasFormatPix4D = 18,
    CamerasFormatBAL = 19,
    CamerasFormatMA = 20,
    CamerasFormatColmap = 21,
};

// "" for 0 and for values outside 1..21.
std::string camerasFormatLabel(int format);
// With its dot; "" for 0 and for values outside 1..21.
std::string camerasFormatExtension(int format);
// The format whose default extension is the path's (any case) and no other format's; 0 otherwise, so ".txt"
// and ".xml" give 0.
int camerasFormatFromExtension(const std::string& path);

// A factory creates its class in the default state, for the variant that the format table passes (the Bingo
// classes serve several related formats).
using ImageBlockReaderFactory = std::shared_ptr<ImageBlockReader> (*)(int variant);
using ImageBlockWriterFactory = std::shared_ptr<ImageBlockWriter> (*)(int variant);

// Register under the class name of the table ("ImageBlockReaderBundler", "ImageBlockWriterBingo", ...),
// replacing an earlier factory of that name; null removes it. Safe from any thread.
void registerImageBlockReaderFactory(const std::string& className, ImageBlockReaderFactory factory);
void registerImageBlockWriterFactory(const std::string& className, ImageBlockWriterFactory factory);

// The reader or writer of a format, a new object for the caller (shared pointers, so that only the registrant
// needs the complete class); null for 0, for values above 21, for formats that have
// no such class and for classes with no factory registered.
std::shared_ptr<ImageBlockReader> createImageBlockReader(int format);
std::shared_ptr<ImageBlockWriter> createImageBlockWriter(int format);
