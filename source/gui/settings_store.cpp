/*
 * Keeps the settings in memory and exchanges them with the user's settings file. Loading fills the
 * cache, reads and changes touch only the cache, and saving writes just the differences. Those are
 * held in two sets of full keys, modified and removed; setting a key takes it out of the removed
 * set, and removing it takes it out of the modified set.
 */
#include "gui/settings_store.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStringList>

#include <iostream>
#include <memory>

namespace {

// The application's own file only: system-wide and organisation-wide files are never consulted.
std::unique_ptr<QSettings> openSettings(const QString& applicationName) {
    auto settings = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                QCoreApplication::organizationName(), applicationName);
    settings->setFallbacksEnabled(false);
    return settings;
}

bool isBelow(const QString& key, const QString& prefix) {
    // "main/tiles/tile_size" is below "main/tiles", but "main/tiles_old" is not; the size test
    // keeps the character access in range.
    return key.startsWith(prefix) && key.size() > prefix.size() && key.at(prefix.size()) == QLatin1Char('/');
}

}  // namespace

bool isSecretSettingsKey(const QString& key) {
    // Only the last part counts: "proxy/Password" matches, "password/hint" doesn't.
    const QString last = key.section(QLatin1Char('/'), -1);
    return last.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0;
}

QString SettingsStore::fullKey(const QString& key) const {
    QString full = prefix_ + key;
    // Lets an empty key inside group "main" address "main" itself, so that removing it clears the
    // whole group.
    if (full.endsWith(QLatin1Char('/'))) full.chop(1);
    return full;
}

QVariant SettingsStore::value(const QString& key, const QVariant& defaultValue) const {
    const auto found = cache_.constFind(fullKey(key));
    return found == cache_.constEnd() ? defaultValue : found.value();
}

void SettingsStore::setValue(const QString& key, const QVariant& value, const QVariant& defaultValue) {
    const QString full = fullKey(key);
    const auto found = cache_.constFind(full);
    if (found != cache_.constEnd()) {
        // An unchanged value is not marked, which spares the file a write.
        if (found.value() == value) return;
    } else if (value == defaultValue) {
        // A default is not stored for an absent key; an existing entry is still overwritten with
        // it.
        return;
    }
    cache_.insert(full, value);
    modified_.insert(full);
    removed_.remove(full);
}

bool SettingsStore::contains(const QString& key) const {
    const QString full = fullKey(key);
    if (cache_.contains(full)) return true;
    // A parent of stored keys counts as present, at the cost of a scan through the whole cache.
    for (auto it = cache_.constBegin(); it != cache_.constEnd(); ++it)
        if (isBelow(it.key(), full)) return true;
    return false;
}

void SettingsStore::remove(const QString& key) {
    const QString full = fullKey(key);
    for (auto it = cache_.begin(); it != cache_.end();) {
        if (it.key() == full || isBelow(it.key(), full)) {
            modified_.remove(it.key());
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
    // Marked even when nothing was cached, so a copy in the file goes too.
    removed_.insert(full);
}

void SettingsStore::clear() {
    for (auto it = cache_.constBegin(); it != cache_.constEnd(); ++it) removed_.insert(it.key());
    modified_.clear();
    cache_.clear();
}

void SettingsStore::setGroup(const QString& name) {
    // Replaces the former group; groups don't nest.
    prefix_ = name;
    if (!prefix_.isEmpty() && !prefix_.endsWith(QLatin1Char('/'))) prefix_ += QLatin1Char('/');
}

void SettingsStore::resetGroup() {
    prefix_.clear();
}

void SettingsStore::load(const QString& legacyApplicationName) {
    {
        const auto settings = openSettings(QCoreApplication::applicationName());
        for (const QString& key : settings->allKeys()) {
            // The file wins over a cached value, and its pending change is dropped; cached keys
            // the file lacks stay.
            cache_.insert(key, settings->value(key));
            modified_.remove(key);
            removed_.remove(key);
        }
    }
    if (!cache_.isEmpty() || legacyApplicationName.isEmpty()) return;

    // The former application's file may hold passwords in the clear; they stay behind rather than being
    // copied into a new file.
    const auto legacy = openSettings(legacyApplicationName);
    for (const QString& key : legacy->allKeys()) {
        if (isSecretSettingsKey(key)) continue;
        cache_.insert(key, legacy->value(key));
        // Marked as modified so that the next save writes the taken-over values to the new file.
        modified_.insert(key);
        removed_.remove(key);
    }
}

bool SettingsStore::save() {
    const auto settings = openSettings(QCoreApplication::applicationName());
    // Removals go first because QSettings also removes children: after removing "a" and then
    // setting "a/b", the opposite order would delete the new value.
    for (const QString& key : removed_) settings->remove(key);
    for (const QString& key : modified_) {
        const auto found = cache_.constFind(key);
        if (found != cache_.constEnd()) settings->setValue(key, found.value());
    }
    // Forces the write now, so that the status below reflects its outcome.
    settings->sync();

    const QSettings::Status status = settings->status();
    if (status == QSettings::NoError) {
        modified_.clear();
        removed_.clear();
        return true;
    }
    // What did not reach the file stays pending for the next save.
    std::cerr << "Can't save settings: "
              << (status == QSettings::AccessError   ? "Permisson denied"
                  : status == QSettings::FormatError ? "Invalid format"
                                                     : "Unexpected error")
              << std::endl;
    if (status == QSettings::AccessError)
        std::cerr << "Settings file: " << settings->fileName().toUtf8().constData() << std::endl;
    return false;
}
