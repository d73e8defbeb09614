/*
 * Holds the parts of the parameter exchange that need no template: the check of scalar text, the
 * declaration step of the writing passes, and the handling of paths and stage names. A reading
 * pass looks the name up in the map and leaves the field alone when there is no entry. A writing
 * pass calls declare first, which reports to the thread's current collector and serves the
 * description and order modes; the value follows only when it returns true. Stage names bypass
 * that step. Collectors nest through one thread-local pointer, so they must be destroyed in
 * reverse order of creation.
 */
#include "tasks/framework/param_codec.h"

#include <cerrno>
#include <cstdlib>

#include "core/path_parameters.h"

namespace {

thread_local ParamInfoCollector* currentCollector = nullptr;

}  // namespace

namespace param_codec_detail {

bool textIsScalar(const std::string& text, Variant::Type kind) {
    if (kind == Variant::Bool)
        return text == "true" || text == "false" || text == "1" || text == "0" || text == "yes" || text == "no";
    // strtod skips leading blanks, and for an empty text its end pointer equals the end of the
    // text, so both cases are refused beforehand.
    if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
    char* end = nullptr;
    // strtod sets errno only on a range error such as "1e999", so a value left by an earlier call
    // must be cleared.
    errno = 0;
    std::strtod(text.c_str(), &end);
    // "12abc" stops after two of five characters and is refused. The kind is not consulted here,
    // so "0.5" passes for integer kinds too.
    return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace param_codec_detail

ParamInfoCollector::ParamInfoCollector() : previous_(currentCollector) {
    currentCollector = this;
}

ParamInfoCollector::~ParamInfoCollector() {
    currentCollector = previous_;
}

ParamInfoCollector* ParamInfoCollector::current() {
    return currentCollector;
}

ParamCodec::ParamCodec(ParamMap& map, const ParamCodecOptions& options) : map_(map), options_(options) {}

bool ParamCodec::declare(const char* name, const char* description, unsigned flags,
                         const std::vector<std::string>* paths) {
    if (!description) flags |= ParamInfo::Hidden;
    if (ParamInfoCollector* collector = ParamInfoCollector::current()) {
        ParamInfo info{name, flags, {}};
        if (paths) info.paths = *paths;
        collector->items.push_back(std::move(info));
    }
    if (options_.descriptions) {
        // An empty description is written only together with defaults; a null one is never
        // written.
        if (description && (options_.includeDefaults || description[0] != '\0'))
            map_[name] = Variant(std::string(description));
        return false;
    }
    if (options_.order) {
        // The size is taken before the insertion, so an empty map yields positions 0, 1, 2 in
        // declaration order.
        map_[name] = Variant(static_cast<std::uint64_t>(map_.size()));
        return false;
    }
    return true;
}

void ParamCodec::path(const char* name, std::string& field, const std::string& defaultValue, const char* description,
                      unsigned flags) {
    if (!options_.write) {
        // A value that is not text at all leaves the path as it is, like any other parameter.
        const auto entry = map_.find(name);
        if (entry != map_.end() && entry->second.isType(Variant::String)) readProjectPath(map_, name, field, options_);
        return;
    }
    const std::vector<std::string> current{field};
    if (!declare(name, description, flags | ParamInfo::Path, &current)) return;
    writeProjectPath(map_, name, field, defaultValue, options_);
}

void ParamCodec::paths(const char* name, std::vector<std::string>& field, const std::vector<std::string>& defaultValue,
                       const char* description, unsigned flags) {
    if (!options_.write) {
        const auto entry = map_.find(name);
        // A single text is accepted besides a list; other types leave the field unchanged.
        if (entry != map_.end() && (entry->second.isType(Variant::StringList) || entry->second.isType(Variant::String)))
            readProjectPathList(map_, name, field, options_);
        return;
    }
    if (!declare(name, description, flags | ParamInfo::Path, &field)) return;
    writeProjectPathList(map_, name, field, defaultValue, options_);
}

void ParamCodec::subtask(const AbstractTaskParams& params, std::int32_t& id) {
    if (!options_.write) {
        const auto entry = map_.find("subtask");
        if (entry != map_.end()) id = params.decodeSubtask(entry->second.toString());
        return;
    }
    // The collector learns of the stage entry even when id is 0 and nothing is written.
    if (ParamInfoCollector* collector = ParamInfoCollector::current())
        collector->items.push_back(ParamInfo{"subtask", ParamInfo::Hidden, {}});
    // The stage is no ordinary parameter: it has no position and no description, and every writing pass that
    // sees a stage names it, defaults or not.
    if (options_.descriptions || options_.order || id == 0) return;
    map_["subtask"] = Variant(params.encodeSubtask(id));
}
