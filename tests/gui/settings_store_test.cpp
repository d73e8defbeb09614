// The settings store: the default rule, removal of subkeys, groups, loading and the legacy import, and saves
// that fail and are retried. Files are read back with Python's configparser.

#include "gui/settings_store.h"
#include "gui/settings_values.h"
#include "shell_test_support.h"

#include "core/packed_color.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

using testing_support::writeFileBytes;

namespace {

// Each test has its own application name, so that no settings file is shared between tests.
class SettingsStoreTest : public ::testing::Test {
protected:
    // The names have to be set before a test builds its store, since they decide which file is
    // used. The folder is created here because some tests write into it without going through
    // QSettings.
    void SetUp() override {
        static std::atomic<int> counter{0};
        QCoreApplication::setOrganizationName(QStringLiteral("Tavisol"));
        name_ = QStringLiteral("Store Test %1").arg(counter++);
        QCoreApplication::setApplicationName(name_);
        std::filesystem::create_directories(folder());
    }

    // The path follows the rule of QSettings for native user settings on Unix: XDG_CONFIG_HOME,
    // then the organization, then the application name with .conf.
    std::string folder() const { return testHome() + "/config/Tavisol"; }
    std::string file(const QString& application) const { return folder() + "/" + application.toStdString() + ".conf"; }
    std::string ownFile() const { return file(name_); }

    // The keys and values configparser finds in the file, one "section key=value" per line, sorted.
    std::string readBack(const std::string& path) const {
        // Setting optionxform to str keeps the case of keys, which configparser would otherwise
        // lower, and interpolation=None keeps percent signs as plain text.
        return runSystemPython(
            "import configparser\n"
            "c = configparser.ConfigParser(interpolation=None)\n"
            "c.optionxform = str\n"
            "c.read(" +
            shellQuote(path) +
            ")\n"
            "lines = [s + ' ' + k + '=' + v for s in c.sections() for k, v in c[s].items()]\n"
            "print('\\n'.join(sorted(lines)))\n");
    }

    ScopedCoreApplication application_;
    QString name_;
};

}  // namespace

TEST_F(SettingsStoreTest, DefaultsStayAbsentAndRemovalTakesSubkeys) {
    SettingsStore store;
    store.load(QString());
    // The key is absent and the value equals its default, so nothing is stored. The later read
    // therefore returns its own fallback 9, not the 5 given here.
    store.setValue("main/never", 5, 5);
    EXPECT_FALSE(store.contains("main/never"));
    EXPECT_EQ(store.value("main/never", 9).toInt(), 9);
    store.setValue("main/kept", 3, 5);
    store.setValue("a", 1);
    // "a" is now both a value and the prefix of another key. In the file the plain key lands in
    // the General section and "a/b" becomes key b in section a.
    store.setValue("a/b", 2);
    store.setValue("ab", 3);
    ASSERT_TRUE(store.save());
    EXPECT_FALSE(store.hasPendingChanges());
    EXPECT_EQ(readBack(ownFile()), "General a=1\nGeneral ab=3\na b=2\nmain kept=3\n");

    // A stored key set to the value it has changes nothing; set to its default it is stored explicitly.
    store.setValue("main/kept", 3, 5);
    EXPECT_FALSE(store.hasPendingChanges());
    // The key already holds 3, so the default 5 is written over it. Dropping the key instead would
    // lose the explicit choice, and the last read back expects kept=5.
    store.setValue("main/kept", 5, 5);
    EXPECT_TRUE(store.hasPendingChanges());

    // Removal matches whole path parts: "a" takes "a/b" with it but leaves "ab", which merely
    // starts with the same letter.
    store.remove("a");
    EXPECT_FALSE(store.contains("a"));
    EXPECT_FALSE(store.contains("a/b"));
    EXPECT_TRUE(store.contains("ab"));
    store.setValue("x/y", 1);
    // A key counts as contained when something lies below it, here "x/y", even though "x" has no
    // value of its own.
    EXPECT_TRUE(store.contains("x"));
    EXPECT_FALSE(store.contains("x/y/z"));
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readBack(ownFile()), "General ab=3\nmain kept=5\nx y=1\n");
}

TEST_F(SettingsStoreTest, GroupsPrefixKeys) {
    SettingsStore store;
    // The group gives the same keys with and without a trailing slash, and an empty key yields the
    // bare group with no slash at the end.
    for (const QString& group : {QStringLiteral("main/shortcuts"), QStringLiteral("main/shortcuts/")}) {
        store.setGroup(group);
        EXPECT_EQ(store.fullKey(QString()), "main/shortcuts");
        EXPECT_EQ(store.fullKey("file_open"), "main/shortcuts/file_open");
    }
    store.setValue("file_open", "Ctrl+O");
    store.resetGroup();
    EXPECT_EQ(store.value("main/shortcuts/file_open").toString(), "Ctrl+O");
    EXPECT_TRUE(store.contains("main/shortcuts"));
}

TEST_F(SettingsStoreTest, LoadingAgainAndRemovedKeysSetAgain) {
    {
        // The inner scope matters: QSettings writes its changes at the latest in its destructor,
        // so the file is complete before the store loads it.
        QSettings file(QSettings::NativeFormat, QSettings::UserScope, "Tavisol", name_);
        file.setValue("main/in_file", "old");
        file.setValue("main/removed", "gone");
    }
    SettingsStore store;
    store.load(QString());
    EXPECT_EQ(store.value("main/in_file").toString(), "old");
    store.setValue("main/only_cached", 1);
    {
        QSettings file(QSettings::NativeFormat, QSettings::UserScope, "Tavisol", name_);
        file.setValue("main/in_file", "new");
    }
    // The second load takes the changed value from the file but keeps main/only_cached, which has
    // not been saved yet.
    store.load(QString());
    EXPECT_EQ(store.value("main/in_file").toString(), "new");
    EXPECT_EQ(store.value("main/only_cached").toInt(), 1);
    store.remove("main/removed");
    // The key was removed and set again before a save. The pending removal must not win over the
    // newer value, so the file has to end up with "back".
    store.setValue("main/removed", "back");
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readBack(ownFile()), "main in_file=new\nmain only_cached=1\nmain removed=back\n");
}

TEST_F(SettingsStoreTest, LegacySettingsAreImportedWithoutSecretsOnlyIntoAnEmptyStore) {
    const QString legacy = name_ + " Legacy";
    // Inside a section QSettings writes the slash of a nested key as a backslash. The doubled
    // escapes, one layer for C++ and one for Python, leave cloud\password in the file, which reads
    // as main/cloud/password.
    runSystemPython(
        "import configparser\n"
        "c = configparser.ConfigParser()\n"
        "c.optionxform = str\n"
        "c['main'] = {'language': 'de', 'cloud\\\\password': 'secret', 'proxy\\\\password': 'p'}\n"
        "c['MatchPhotos'] = {'downscale': '2'}\n"
        "with open(" +
        shellQuote(file(legacy)) +
        ", 'w') as f:\n"
        "    c.write(f)\n");
    SettingsStore store;
    store.load(legacy);
    EXPECT_EQ(store.value("main/language").toString(), "de");
    EXPECT_EQ(store.value("MatchPhotos/downscale").toInt(), 2);
    EXPECT_FALSE(store.contains("main/cloud/password"));
    EXPECT_FALSE(store.contains("main/proxy/password"));
    // The import goes into the store's own file with this save. That is also what makes the second
    // store below find settings of its own and skip the legacy file.
    ASSERT_TRUE(store.save());
    EXPECT_EQ(readBack(ownFile()), "MatchPhotos downscale=2\nmain language=de\n");

    // With settings of its own nothing is imported, whatever the legacy file holds.
    SettingsStore second;
    {
        QSettings file(QSettings::NativeFormat, QSettings::UserScope, "Tavisol", legacy);
        file.setValue("main/extra", "x");
    }
    second.load(legacy);
    EXPECT_FALSE(second.contains("main/extra"));
}

TEST_F(SettingsStoreTest, FailedSaveKeepsItsChangesForTheNextSave) {
    SettingsStore store;
    store.load(QString());
    store.setValue("main/pending", "value");
    // A folder where the file should be: nothing can be written there.
    std::filesystem::create_directories(ownFile());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(store.save());
    const std::string errors = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match at the very start alone, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(errors.rfind("Can't save settings: ", 0), 0u) << errors;
    EXPECT_TRUE(store.hasPendingChanges());
    EXPECT_EQ(store.value("main/pending").toString(), "value");

    // The folder is empty, so a plain remove is enough. The next save then succeeds with the
    // change that the failed one kept pending.
    std::filesystem::remove(ownFile());
    EXPECT_TRUE(store.save());
    EXPECT_FALSE(store.hasPendingChanges());
    EXPECT_EQ(readBack(ownFile()), "main pending=value\n");
}

TEST(SettingsValues, ValuesKeepTheirKindAcrossTheStore) {
    const PackedColor color = PackedColor(0x80402010u);
    // The colour goes to a QVariant and back, and is then read as a PackedColor again. The lines
    // below do the same for a negative integer, a fraction, text and a list.
    const Variant fromColor = fromQVariant(toQVariant(Variant::fromValue(color)));
    EXPECT_EQ(fromColor.value<PackedColor>(), color);
    EXPECT_EQ(fromQVariant(toQVariant(Variant(std::int32_t(-7)))).toInt32(), -7);
    EXPECT_EQ(fromQVariant(toQVariant(Variant(2.5))).toDouble(), 2.5);
    // The two bytes C3 A9 are one letter in UTF-8. They must come back as the same two bytes,
    // which a Latin-1 conversion on one side would break.
    EXPECT_EQ(fromQVariant(toQVariant(Variant(std::string("t\xc3\xa9xt")))).toString(), "t\xc3\xa9xt");
    EXPECT_EQ(fromQVariant(toQVariant(Variant(std::vector<std::string>{"a", "b"}))).toStringList(),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(fromQVariant(QVariant()).isValid());
    // What the settings file gives back is text; it still reads as the number it was.
    EXPECT_EQ(fromQVariant(QVariant(QStringLiteral("12"))).toInt32(), 12);
}
