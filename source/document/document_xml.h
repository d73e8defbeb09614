#pragma once

// The readers and writers of the project containers: project.zip, <chunk>/chunk.zip and
// <chunk>/<frame>/frame.zip, each holding one doc.xml. Writers replace a container through the running save
// commit; paths read from a container are resolved inside the project folder, anything else is refused.

#include <memory>
#include <string>

#include "core/progress_callback.h"

class Chunk;
class Frame;
class ProjectDump;
class Workspace;

// Options of the chunk writer.
struct ChunkWriteOptions {
    int compressionLevel = 6;
};

// Reads the document's doc.xml: metadata, chunk keys and paths (chunks created unloaded), geoids.
void loadDocumentXml(ProjectDump& context, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback& progress);
// Writes the document's doc.xml and the containers of its modified chunks; nothing for an unloaded document.
void saveDocumentXml(ProjectDump& context, const std::shared_ptr<Workspace>& document, const std::string& path,
                     const ProgressCallback& progress);
// Reads a chunk's doc.xml; frames with a folder are created unloaded. Returns at once for a loaded chunk.
void loadChunkXml(ProjectDump& context, const std::shared_ptr<Chunk>& chunk, const std::string& path,
                  const ProgressCallback& progress);
// Writes a chunk's doc.xml and its frames; nothing for an unloaded chunk.
void saveChunkXml(ProjectDump& context, const std::shared_ptr<Chunk>& chunk, const std::string& path,
                  const ChunkWriteOptions& options, const ProgressCallback& progress);
// Reads a frame's doc.xml from its frame.zip. Returns at once for a loaded frame.
void loadFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback& progress);
// Stores the frame's assets and, when modified, its doc.xml; nothing for an unloaded frame.
void saveFrameXml(const std::shared_ptr<Frame>& frame, const std::string& path, const ProgressCallback& progress);
