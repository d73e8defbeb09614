#pragma once

// SPIR-V programs built into the binary. Each program is registered at start-up under its name; the
// launches take them by that name.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes of one SPIR-V module: its words, or a gzip stream of them.
struct SpirvBlob {
    const unsigned char* data;
    size_t size;
    bool gzipped;
};

class SpirvProgram {
public:
    SpirvProgram(std::vector<SpirvBlob> blobs, std::string name);

    // The module words, checked: a cut, misaligned or foreign blob is refused with a message naming the
    // program, before anything is created from it.
    std::vector<uint32_t> code() const;

    const uint64_t id;
    const std::vector<SpirvBlob> blobs;
    const std::string name;
};

namespace tvk2 {

// A program registered by the generated start-up code; the registry keeps the getter and calls it on use.
class SpirvProgramRegistration {
public:
    explicit SpirvProgramRegistration(const SpirvProgram& (*program)());
};

// The registered program of a name; throws gpu_exception for an unknown name.
const SpirvProgram& spirvProgram(const std::string& name);
std::vector<std::string> spirvProgramNames();

// The words of a module held in bytes, checked as SpirvProgram::code does; `name` names it in messages.
std::vector<uint32_t> spirvWords(const std::string& bytes, const std::string& name);

}  // namespace tvk2
