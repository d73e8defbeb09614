#pragma once

// The program's one view of the user's persistent settings. The whole settings file is read once into memory;
// every read is answered from there, and only the keys that were changed or removed since the last save are
// written back, at the explicit save points (preferences, scripting, the end of the run). Not thread-safe: it
// belongs to the main thread.

#include <QHash>
#include <QSet>
#include <QString>
#include <QVariant>

class SettingsStore {
public:
    // The cached value of the key, or the default when the key is not cached.
    QVariant value(const QString& key, const QVariant& defaultValue = QVariant()) const;
    // A key that was never stored and is set to its default stays absent, so the program's default keeps
    // applying; a stored key set to its default is stored explicitly.
    void setValue(const QString& key, const QVariant& value, const QVariant& defaultValue = QVariant());
    // True when the key or any key below it ("key/...") is cached.
    bool contains(const QString& key) const;
    // Removes the key and every key below it.
    void remove(const QString& key);
    void clear();

    // One level of prefix for the keys callers pass; a second call replaces the first.
    void setGroup(const QString& name);
    void resetGroup();
    QString fullKey(const QString& key) const;

    // Fills the cache from the settings file. When nothing is cached afterwards, the settings of the former
    // application name are imported (and written into the own file at the next save); secrets are not.
    void load(const QString& legacyApplicationName);
    // Writes the pending removals, then the pending values. A failed write is reported on the standard error
    // stream and keeps what is pending, so that the next save tries again. Returns whether the file took it.
    bool save();

    // What the next save writes.
    bool hasPendingChanges() const { return !modified_.isEmpty() || !removed_.isEmpty(); }

private:
    QHash<QString, QVariant> cache_;
    QSet<QString> modified_;
    QSet<QString> removed_;
    QString prefix_;
};

// Whether a key names a password; such keys are never copied from the former application's settings file.
bool isSecretSettingsKey(const QString& key);
