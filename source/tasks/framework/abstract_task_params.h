#pragma once

// The parameter set of a processing task. It names its task, says on which level of the document the task
// runs, which network properties its records carry, and exchanges its parameters with a ParamMap through one
// operation, serializeParams, that every derived class writes once with a ParamCodec. Everything else that
// handles parameters by name (scripts, batch jobs, stored settings, network records, asset metadata, the
// one-line parameter text) goes through that exchange.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/param_map.h"
#include "core/variant.h"

// The level of the document a task (or one of its stages) runs on.
enum class TaskTarget : std::int32_t { Frame = 0, Chunk = 1, Document = 2 };

// One row of a task's stage table; the table ends with a row whose name is null. Id 0 (the whole task) is
// never listed.
struct SubtaskTableEntry {
    std::int32_t id;
    const char* name;
};

// What the exchange knows of one parameter beyond its value.
struct ParamInfo {
    enum Flags : unsigned {
        Hidden = 1,  // no description: never listed in description maps
        Path = 2,    // a file or folder path (portable between workers)
        Secret = 4,  // a credential: travels only in the parameter map itself, never in texts or metadata
    };
    std::string name;
    unsigned flags = 0;
    // The current values of a path parameter (one for a path, several for a path list).
    std::vector<std::string> paths;
};

class AbstractTaskParams {
public:
    virtual ~AbstractTaskParams() = default;

    // The task name, e.g. "BuildDem": the registry key and the name in records, scripts and batch files.
    virtual std::string name() const = 0;
    virtual TaskTarget target() const = 0;
    // The name split into words before each capital ("Build Seamlines").
    virtual std::string displayName() const;
    virtual bool supportsGpu() const { return false; }
    virtual bool runOnAbort() const { return false; }
    virtual bool continueOnError() const { return false; }
    // Throws std::runtime_error with a message when a value is unusable.
    virtual void validate() const {}
    // Writes the parameters into the map or reads them from it, as the options say. Reading never fails on
    // unknown names, missing names or values that do not convert: the parameter keeps its value. Writing
    // never changes the parameters.
    virtual void serializeParams(ParamMap& map, const ParamCodecOptions& options);
    virtual const SubtaskTableEntry* subtaskTable() const { return nullptr; }
    // The readable parameter set stored with results: the changed values and those the class always names.
    virtual void exportParams(ParamMap& map) const { serialize(map, {}); }

    void encodeParams(ParamMap& map, bool portablePaths, bool includeDefaults) const;
    void decodeParams(const ParamMap& map, bool portablePaths);
    // Name to description text of every documented parameter, empty texts included.
    void encodeDescriptions(ParamMap& map) const;
    // Name to declaration position (uint64), counted from the number of entries the map holds already.
    void encodeOrder(ParamMap& map) const;
    // The values that differ from their defaults, plus the named keys even at their defaults.
    void serialize(ParamMap& map, const std::set<std::string>& keys) const;
    // A name that is not a parameter changes nothing; a value that does not convert leaves it as it is.
    void setParameter(const std::string& name, const Variant& value);
    // Throws std::runtime_error "Invalid parameter name" for a name that is not a parameter.
    Variant parameter(const std::string& name) const;
    // Throws std::runtime_error "Internal error in decoding <name> subtask" for a name not in the table.
    std::int32_t decodeSubtask(const std::string& subtaskName) const;
    // Throws "Internal error in encoding <name> subtask" for an id not in the table.
    std::string encodeSubtask(std::int32_t id) const;
    // Every parameter in declaration order with its flags and, for paths, their values.
    std::vector<ParamInfo> parameterInfo() const;
    // The names of the secret parameters.
    std::set<std::string> secretParameters() const;

protected:
    AbstractTaskParams() = default;
    AbstractTaskParams(const AbstractTaskParams&) = default;
    AbstractTaskParams& operator=(const AbstractTaskParams&) = default;

    // Writing leaves the object as it is; the exchange has one entry point for both directions.
    void write(ParamMap& map, const ParamCodecOptions& options) const;
};

// The base display name rule: a blank before every capital letter but the first.
std::string splitCamelCase(const std::string& name);
