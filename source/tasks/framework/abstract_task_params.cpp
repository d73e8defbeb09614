/*
 * Moves a task's parameters between its fields and a ParamMap. A parameter set describes its
 * fields once, in serializeParams, and the options passed along decide whether that pass reads,
 * writes, or yields descriptions or order. Access by name, the parameter list and the secret names
 * are built on the same pass, so a field left out of serializeParams is missing from all of them.
 * Subtask names come from a separate table.
 */
#include "tasks/framework/abstract_task_params.h"

#include <stdexcept>

#include "tasks/framework/param_codec.h"

namespace {

ParamCodecOptions writeOptions(bool includeDefaults, bool portablePaths) {
    ParamCodecOptions options;
    options.write = true;
    options.includeDefaults = includeDefaults;
    options.portablePaths = portablePaths;
    return options;
}

}  // namespace

// Every capital A to Z after the first character gets a space before it: "ExportPointCloud"
// becomes "Export Point Cloud", and a run such as "DEM" becomes "D E M".
std::string splitCamelCase(const std::string& name) {
    std::string result;
    result.reserve(name.size() + 8);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i > 0 && name[i] >= 'A' && name[i] <= 'Z') result += ' ';
        result += name[i];
    }
    return result;
}

std::string AbstractTaskParams::displayName() const {
    return splitCamelCase(name());
}

void AbstractTaskParams::serializeParams(ParamMap&, const ParamCodecOptions&) {}

void AbstractTaskParams::write(ParamMap& map, const ParamCodecOptions& options) const {
    // serializeParams changes nothing when it writes.
    const_cast<AbstractTaskParams*>(this)->serializeParams(map, options);
}

void AbstractTaskParams::encodeParams(ParamMap& map, bool portablePaths, bool includeDefaults) const {
    write(map, writeOptions(includeDefaults, portablePaths));
}

void AbstractTaskParams::decodeParams(const ParamMap& map, bool portablePaths) {
    ParamCodecOptions options;
    options.portablePaths = portablePaths;
    // Reading does not change the map.
    serializeParams(const_cast<ParamMap&>(map), options);
}

void AbstractTaskParams::encodeDescriptions(ParamMap& map) const {
    // Defaults are included so that parameters still at their default value are described as well.
    ParamCodecOptions options = writeOptions(true, false);
    options.descriptions = true;
    write(map, options);
}

void AbstractTaskParams::encodeOrder(ParamMap& map) const {
    ParamCodecOptions options = writeOptions(true, false);
    options.order = true;
    write(map, options);
}

void AbstractTaskParams::serialize(ParamMap& map, const std::set<std::string>& keys) const {
    write(map, writeOptions(false, false));
    // The first pass wrote only values that differ from their defaults. The second, with defaults,
    // supplies the requested keys: a key still at its default is absent after the first pass and
    // is added here. Requested names that no parameter has are ignored.
    if (keys.empty()) return;
    ParamMap all;
    write(all, writeOptions(true, false));
    for (const auto& [key, value] : all)
        if (keys.count(key)) map[key] = value;
}

void AbstractTaskParams::setParameter(const std::string& name, const Variant& value) {
    ParamMap map;
    // The full set is written first and read back with one entry replaced, so the other parameters
    // find their current values in the map.
    write(map, writeOptions(true, false));
    map[name] = value;
    decodeParams(map, false);
}

Variant AbstractTaskParams::parameter(const std::string& name) const {
    ParamMap map;
    write(map, writeOptions(true, false));
    const auto entry = map.find(name);
    // The map was written with defaults included, so a missing entry means an unknown name, not an
    // unchanged value.
    if (entry == map.end()) throw std::runtime_error("Invalid parameter name");
    return entry->second;
}

std::int32_t AbstractTaskParams::decodeSubtask(const std::string& subtaskName) const {
    // The table ends at a row whose name is null, so a new table needs that last row. Without a
    // table, every name ends in the throw.
    if (const SubtaskTableEntry* row = subtaskTable())
        for (; row->name; ++row)
            if (subtaskName == row->name) return row->id;
    throw std::runtime_error("Internal error in decoding " + name() + " subtask");
}

std::string AbstractTaskParams::encodeSubtask(std::int32_t id) const {
    if (const SubtaskTableEntry* row = subtaskTable())
        for (; row->name; ++row)
            if (row->id == id) return row->name;
    throw std::runtime_error("Internal error in encoding " + name() + " subtask");
}

std::vector<ParamInfo> AbstractTaskParams::parameterInfo() const {
    // The collector must exist before the write, since it gathers the items during that pass; the
    // map itself is discarded.
    ParamInfoCollector collector;
    ParamMap scratch;
    write(scratch, writeOptions(true, false));
    // The explicit move is needed because a member of a local object is otherwise copied on
    // return.
    return std::move(collector.items);
}

std::set<std::string> AbstractTaskParams::secretParameters() const {
    std::set<std::string> names;
    for (const ParamInfo& info : parameterInfo())
        if (info.flags & ParamInfo::Secret) names.insert(info.name);
    return names;
}
