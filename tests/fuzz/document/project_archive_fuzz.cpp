// Single-file project archives (.qlz). The reader takes a path, so the input is handed over as an in-memory
// file; it reads into a fresh document and must either fill it or throw.

#include <string>

#include "document/project_archive.h"
#include "document/workspace.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    const std::string& path = fuzz::asFile(data, size);
    try {
        auto document = Workspace::create();
        ProjectArchiveReader reader(document);
        reader.read(path, ProgressCallback());
    } catch (const std::exception&) {
    }
    return 0;
}
