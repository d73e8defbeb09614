#pragma once

// The shader tables of the rendering layer: every shader path it loads, by source folder, with the
// module's SPIR-V words. Paths whose modules are not part of this build are listed with no words, so the
// loader reports them as missing by name.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tvk {

using ShaderTable = std::map<std::string, std::vector<uint32_t>>;

// Paths without a folder prefix (260), under "colorize_model/" (4) and under "ncc/" (97).
const ShaderTable& rootShaders();
const ShaderTable& colorizeModelShaders();
const ShaderTable& nccShaders();

// The words of a path, searching the three tables in that order (a later table wins); empty when no
// table holds words for it.
std::vector<uint32_t> findShaderWords(const std::string& path);

}  // namespace tvk
