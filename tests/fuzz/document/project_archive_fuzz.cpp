// Single-file project archives (.qlz). The reader takes a path, so the input is handed over as an in-memory
// file; it reads into a fresh document and must either fill it or throw.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "document/project_archive.h"
#include "document/workspace.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    static const int fd = memfd_create("fuzz.qlz", 0);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        auto document = Workspace::create();
        ProjectArchiveReader reader(document);
        reader.read(path, ProgressCallback());
    } catch (const std::exception&) {
    }
    return 0;
}
