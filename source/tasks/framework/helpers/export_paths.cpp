/*
 * Builds export paths by taking a path apart and putting it together again. The split separates
 * folder, stem and extension, and both the frame-field insertion and the per-asset naming
 * reassemble those pieces. For several assets the folder and extension are shared, while the label
 * takes the place of the stem.
 */
#include "tasks/framework/helpers/export_paths.h"

#include "core/export_template.h"
#include "document/asset_base.h"
#include "document/chunk.h"

PathTemplateParts splitPathTemplate(const std::string& path) {
    PathTemplateParts parts;
    const std::size_t separator = path.find_last_of("/\\");
    const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
    if (separator != std::string::npos) parts.folder = path.substr(0, separator + 1);
    // Searching only the file name keeps a dot in a folder from counting: "a.b/model" has no
    // extension.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        parts.stem = name;
    } else {
        parts.stem = name.substr(0, dot);
        parts.extension = name.substr(dot);
    }
    return parts;
}

std::string withFrameField(const std::string& path) {
    if (hasPlaceholder(path, "frame")) return path;
    const PathTemplateParts parts = splitPathTemplate(path);
    return parts.folder + parts.stem + "{frame}" + parts.extension;
}

void assetExportPaths(const std::shared_ptr<Chunk>& chunk, int type, const std::set<int>& keys,
                      const std::string& path, std::map<int, std::string>& paths, bool addFrameField) {
    paths.clear();
    if (!chunk) return;
    const PathTemplateParts parts = splitPathTemplate(path);
    std::set<std::string> used;
    for (const auto& asset : chunk->assetBases(type)) {
        const int key = static_cast<int>(asset->key());
        if (!keys.count(key)) continue;
        std::string name = asset->label();
        for (char& c : name)
            if (c == ' ') c = '_';
        if (name.empty()) name = parts.stem;
        // Assets labelled "Roof", "Roof" and "Roof2", in that order, become "Roof", "Roof2" and
        // "Roof22", because the number is appended to the whole label and tried against the names
        // given so far.
        if (used.count(name)) {
            for (int counter = 2;; ++counter) {
                const std::string numbered = name + std::to_string(counter);
                if (!used.count(numbered)) {
                    name = numbered;
                    break;
                }
            }
        }
        used.insert(name);
        if (addFrameField && !hasPlaceholder(name, "frame")) name += "{frame}";
        paths[key] = parts.folder + name + parts.extension;
    }
}
