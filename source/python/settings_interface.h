#pragma once

// The settings store as the scripting host and the options record see it. The application shell's store
// implements it; tests use a store in memory.

#include "core/variant.h"

#include <string>

class SettingsInterface {
public:
    virtual ~SettingsInterface() = default;
    // The value stored under the key, or the default when the key is not stored.
    virtual Variant value(const std::string& key, const Variant& defaultValue) const = 0;
    virtual bool contains(const std::string& key) const = 0;
    // Stores the value unless the key holds an equal value, or is absent and the value equals the default.
    virtual void setValue(const std::string& key, const Variant& value, const Variant& defaultValue) = 0;
    // Removes the key and every key below it ("key/...").
    virtual void remove(const std::string& key) = 0;
    // Reads every key of the settings file again.
    virtual void reload() = 0;
    // Writes pending changes to the settings file.
    virtual void sync() = 0;
};
