// The chunk and frame documents of a project (the doc.xml of chunk.zip and frame.zip). The first input byte
// picks the element's reader; the rest is the XML text. Whatever is read is written back, since a read that
// leaves the chunk inconsistent shows up when the writer walks it.

#include <cstdlib>
#include <memory>
#include <string>

#include "core/doc_node.h"
#include "document/chunk.h"
#include "document/doc_xml_chunk.h"
#include "document/doc_xml_frame.h"
#include "document/frame.h"
#include "document/project_dump.h"
#include "document/workspace.h"
#include "fuzz_support.h"

namespace {

// Paths in the documents resolve inside a project folder that does not exist, so nothing on disk is read.
const std::string kProject = "/nonexistent/fuzz.files";
const std::string kChunkContainer = kProject + "/0/chunk.zip";
const std::string kFrameContainer = kProject + "/0/0/frame.zip";

// The chunk a frame document is read into: cameras 0-2, markers 0-1 and a scale bar, so that the frame's
// references can resolve.
const char* const kFrameChunk =
    "<chunk version=\"2.3.2\"><sensors next_id=\"1\"><sensor id=\"0\" label=\"s\"><resolution width=\"40\" "
    "height=\"30\"/></sensor></sensors><cameras next_id=\"3\"><camera id=\"0\" sensor_id=\"0\"/>"
    "<camera id=\"1\" sensor_id=\"0\"/><camera id=\"2\" sensor_id=\"0\"/></cameras><markers next_id=\"2\">"
    "<marker id=\"0\"/><marker id=\"1\"/></markers><scalebars next_id=\"1\"><scalebar id=\"0\">"
    "<endpoint marker_id=\"0\"/><endpoint marker_id=\"1\"/></scalebar></scalebars></chunk>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    if (size == 0) return 0;
    const bool frameDocument = data[0] & 1;
    std::unique_ptr<DocNode> root;
    try {
        root = parseXml(fuzz::text(data + 1, size - 1), false);
    } catch (const std::exception&) {
        return 0;
    }
    if (!root) return 0;
    try {
        auto document = Workspace::create();
        auto chunk = document->addChunk();
        ProjectDump dump;
        if (!frameDocument) {
            if (!doc_xml::readChunkContents(dump, *root, chunk, kChunkContainer, kProject)) return 0;
            DocNode written("chunk");
            ProjectDump writeDump;
            doc_xml::writeChunkContents(writeDump, written, chunk, kChunkContainer);
        } else {
            ProjectDump chunkDump;
            if (!doc_xml::readChunkContents(chunkDump, *parseXml(kFrameChunk, false), chunk, kChunkContainer,
                                            kProject))
                std::abort();
            auto frame = chunk->addFrame();
            if (!doc_xml::readFrameContents(dump, *root, frame, kFrameContainer, kProject)) return 0;
            DocNode written("frame");
            ProjectDump writeDump;
            doc_xml::writeFrameContents(writeDump, written, frame, kFrameContainer);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
