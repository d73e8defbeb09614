/*
 * Fixtures for the photo tests: tasks created by name from a registry filled on first use, and
 * JPEG files made or altered on disk. A failed check in the file helpers ends the helper, not the
 * test that called it.
 */
#include "photo_test_support.h"

#include <gtest/gtest.h>

#include <mutex>

#include "support/test_support.h"
#include "tasks/framework/task_registry.h"
#include "tasks/photo/register_photo_tasks.h"

namespace photo_test {

void registerAll() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerTasks();
        registerPhotoTasks();
    });
}

// Registers first, so that the name can be found. An unknown name gives null, which the caller has
// to expect.
std::shared_ptr<AbstractTask> makeTask(const std::string& name, const ParamMap& params) {
    registerAll();
    std::shared_ptr<AbstractTask> task = AbstractTask::createTask(name);
    if (task) task->params().decodeParams(params, false);
    return task;
}

// The fixed seed makes the noise repeatable. The exiftool arguments go in unquoted, so one string
// can hold several options.
void makeJpeg(const std::string& path, int width, int height, int seed, const std::string& exifArguments) {
    using testing_support::runCommand;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const auto made = runCommand("convert -seed " + std::to_string(seed) + " -size " + size +
                                 " xc:gray +noise Random -quality 92 '" + path + "'");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    if (!exifArguments.empty()) {
        const auto tagged = runCommand("exiftool -q -overwrite_original " + exifArguments + " '" + path + "'");
        ASSERT_EQ(tagged.exit_code, 0) << tagged.output;
    }
}

void addXmpPacket(const std::string& path, const std::string& rdfAttributes, const std::string& namespaces) {
    const std::string packet =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" " + namespaces + " " + rdfAttributes + "/></rdf:RDF></x:xmpmeta>";
    // The zero byte that ends the identifier is added as a char, since inside the literal it would
    // end the string.
    const std::string body = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + packet;
    // A JPEG segment length counts its own two bytes but not the marker and is stored high byte
    // first: a body of 300 bytes gives 302, written as 01 2e.
    const std::size_t length = body.size() + 2;
    std::string segment = "\xff\xe1";
    segment += char((length >> 8) & 0xff);
    segment += char(length & 0xff);
    segment += body;
    const std::string bytes = testing_support::readFileBytes(path);
    ASSERT_GE(bytes.size(), 2u);
    // The first two bytes are the start-of-image marker, which has to stay in front.
    testing_support::writeFileBytes(path, bytes.substr(0, 2) + segment + bytes.substr(2));
}

}  // namespace photo_test
