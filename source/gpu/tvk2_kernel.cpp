/*
 * Keeps a process-wide table from program name to getter, and turns a stored blob into checked
 * SPIR-V words. Registering only queues a getter; the next lookup or listing calls it to learn the
 * name and moves it into the table, all under one mutex. A lookup hands back the program object,
 * whose code() unpacks the blob if it is gzipped and passes the bytes through spirvWords.
 */
#include "gpu/tvk2_kernel.h"

#include <cstring>
#include <map>
#include <mutex>

#include "gpu/gpu_errors.h"
#include "gpu/program_blob.h"

namespace {

std::atomic<uint64_t> programCounter{0};

struct ProgramRegistry {
    std::mutex mutex;
    std::map<std::string, const SpirvProgram& (*)()> programs;
    std::vector<const SpirvProgram& (*)()> pending;
};

ProgramRegistry& programRegistry() {
    // Built on first use, so registrations that run before main find it whatever the order of
    // static construction. It is not deleted, so static destructors can still reach it.
    static ProgramRegistry* registry = new ProgramRegistry;
    return *registry;
}

constexpr uint32_t kSpirvMagic = 0x07230203;

}  // namespace

SpirvProgram::SpirvProgram(std::vector<SpirvBlob> blobs_, std::string name_)
    : id(programCounter.fetch_add(1)), blobs(std::move(blobs_)), name(std::move(name_)) {}

std::vector<uint32_t> SpirvProgram::code() const {
    if (blobs.empty()) throw gpu::gpu_exception("SPIR-V program " + name + " has no module");
    const SpirvBlob& blob = blobs.front();
    if (!blob.data) throw gpu::gpu_exception("SPIR-V program " + name + " has no module");
    const std::string bytes = blob.gzipped ? gpu::unpackProgram(blob.data, blob.size)
                                           : std::string(reinterpret_cast<const char*>(blob.data), blob.size);
    return tvk2::spirvWords(bytes, name);
}

namespace tvk2 {

std::vector<uint32_t> spirvWords(const std::string& bytes, const std::string& name) {
    if (bytes.size() % 4 != 0)
        throw gpu::gpu_exception("SPIR-V program " + name + " is cut: " + std::to_string(bytes.size()) +
                                 " bytes is not a whole number of words");
    // A SPIR-V header is five words, 5 * 4 = 20 bytes; the walk below starts right after it.
    if (bytes.size() < 20) throw gpu::gpu_exception("SPIR-V program " + name + " is cut: no module header");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    if (words[0] != kSpirvMagic) throw gpu::gpu_exception("SPIR-V program " + name + " is not a SPIR-V module");
    // Every instruction's word count must step exactly onto the end of the module.
    size_t at = 5;
    while (at < words.size()) {
        // The high half of an instruction's first word is its length in words: 0x00020011 has
        // length 2, so the walk goes from word 5 to word 7. A zero length would never advance.
        const uint32_t count = words[at] >> 16;
        if (count == 0 || at + count > words.size())
            throw gpu::gpu_exception("SPIR-V program " + name + " is cut at word " + std::to_string(at));
        at += count;
    }
    return words;
}

SpirvProgramRegistration::SpirvProgramRegistration(const SpirvProgram& (*program)()) {
    ProgramRegistry& r = programRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pending.push_back(program);
}

namespace {

void resolvePending(ProgramRegistry& r) {
    // Getters run with the registry mutex held, so one that looked up a program itself would
    // deadlock. Of two getters with the same name, the one queued later wins.
    for (auto getter : r.pending) r.programs[getter().name] = getter;
    r.pending.clear();
}

}  // namespace

const SpirvProgram& spirvProgram(const std::string& name) {
    ProgramRegistry& r = programRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    resolvePending(r);
    auto found = r.programs.find(name);
    if (found == r.programs.end()) throw gpu::gpu_exception("Unknown SPIR-V program: " + name);
    return found->second();
}

std::vector<std::string> spirvProgramNames() {
    ProgramRegistry& r = programRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    resolvePending(r);
    std::vector<std::string> names;
    for (const auto& [n, g] : r.programs) names.push_back(n);
    return names;
}

}  // namespace tvk2
