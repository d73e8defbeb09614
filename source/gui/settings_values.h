#pragma once

// The settings store as the scripting host and the options record see it: their values are the core's
// `Variant`, the store keeps the toolkit's values, as the settings file has them.

#include "python/settings_interface.h"

#include <QVariant>

class SettingsStore;

// Numbers, flags, texts, text lists, byte strings and colours keep their kind; a value of another kind
// travels as its text.
QVariant toQVariant(const Variant& value);
Variant fromQVariant(const QVariant& value);

// Reads and writes the application's store; reload and sync go through the application, which owns the file.
class StoreSettings : public SettingsInterface {
public:
    explicit StoreSettings(SettingsStore& store) : store_(store) {}

    Variant value(const std::string& key, const Variant& defaultValue) const override;
    bool contains(const std::string& key) const override;
    void setValue(const std::string& key, const Variant& value, const Variant& defaultValue) override;
    void remove(const std::string& key) override;
    void reload() override;
    void sync() override;

private:
    SettingsStore& store_;
};
