#pragma once

// Shared pieces of the photo task tests: the registry with the working tasks, running a task from a parameter
// map, capturing the error stream, and small JPEG fixtures made with ImageMagick and exiftool.

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_map.h"
#include "core/progress_callback.h"
#include "tasks/framework/abstract_task.h"

class Chunk;

namespace photo_test {

// registerTasks() and registerPhotoTasks(), once.
void registerAll();

// A task from the registry with its parameters read from the map.
std::shared_ptr<AbstractTask> makeTask(const std::string& name, const ParamMap& params);

class CapturedStream {
public:
    explicit CapturedStream(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStream() { stream_.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// A noise JPEG of the size (seeded), then the exiftool arguments (for example "-FocalLength=16").
void makeJpeg(const std::string& path, int width, int height, int seed, const std::string& exifArguments = "");

// Puts an XMP packet into the JPEG as its first segment, the way cameras that write vendor namespaces do.
void addXmpPacket(const std::string& path, const std::string& rdfAttributes, const std::string& namespaces);

}  // namespace photo_test
