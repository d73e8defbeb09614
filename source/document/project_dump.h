#pragma once

// The context of one read or write pass over a document, chunk or frame container: the lookup tables that
// the element readers and writers share, which keys a reader takes, the version the pass works with and the
// newest version the written data requires.

#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/version_number.h"
#include "image/metadata/object.h"

class Chunk;

// A callback recorded by a reader to run once the objects it needs exist.
struct DeferredCall {
    std::function<void(void*, int)> callback;
    void* object = nullptr;
    int argument = 0;
    bool done = false;

    void run();
};

// A sign change applied to a value that a reader may have to take back.
struct SignFlip {
    double* value = nullptr;
    bool done = false;

    double flip();
    void undo();
};

class ProjectDump {
public:
    ProjectDump() { reset(); }

    // Empties the tables and the key filter; the target version becomes 2.3.2, the used version none.
    void reset();
    void setTargetVersion(const VersionNumber& version) { targetVersion = version; }
    // Raises the used version to `version` when it is newer (or the used version is none).
    void requireVersion(const VersionNumber& version);
    bool hasKey(Object::key_t key) const { return keyFilter.count(key) != 0; }
    bool acceptsKey(Object::key_t key) const { return keyFilter.empty() || hasKey(key); }

    // Tables of the element readers and writers, keyed by the name of the table and then by an id.
    std::map<std::string, std::map<int, int>> tables;
    std::map<std::string, std::map<std::string, std::string>> textTables;
    std::set<Object::key_t> keyFilter;
    VersionNumber targetVersion;
    VersionNumber usedVersion;
};

// Keyframe cameras of documents older than 1.6 had their y and z axes the other way round.
void convertLegacyCameraAxes(const VersionNumber& version, Chunk& chunk);
