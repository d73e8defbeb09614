#pragma once

// Shared pieces of the photo task tests: the registry with the working tasks, running a task from a parameter
// map, capturing the error stream, and small JPEG fixtures made with ImageMagick and exiftool.

#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/param_map.h"
#include "core/progress_callback.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_test_support.h"

class Chunk;

namespace photo_test {

using task_test::CapturedStream;

// registerTasks() and registerPhotoTasks(), once.
void registerAll();

// A task from the registry with its parameters read from the map.
std::shared_ptr<AbstractTask> makeTask(const std::string& name, const ParamMap& params);

// The text of the exception the action throws; empty when it throws none.
std::string errorMessage(const std::function<void()>& action);

// A noise JPEG of the size (seeded), then the exiftool arguments (for example "-FocalLength=16").
void makeJpeg(const std::string& path, int width, int height, int seed, const std::string& exifArguments = "");

// Puts an XMP packet into the JPEG as its first segment, the way cameras that write vendor namespaces do.
void addXmpPacket(const std::string& path, const std::string& rdfAttributes, const std::string& namespaces);

}  // namespace photo_test
