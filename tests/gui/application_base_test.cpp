// The application base: identity texts, the system information figures, the toolkit's messages and the
// capture of the standard streams, exceptions in event handlers, data folders and translations, and the text
// codec it installs.

#include "gui/application_base.h"
#include "gui/qt_utf8_codec.h"
#include "shell_test_support.h"

#include "core/utf8_codec.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QThread>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using testing_support::writeFileBytes;

namespace {

// The toolkit's application object refers to argc and argv for as long as it lives, so they are
// kept at file level and outlast the objects made in the tests.
int argc = 1;
char name[] = "test_shell";
char* argv[] = {name, nullptr};

// Has to run before the application object is made, because the tests build their expected folder
// paths from these names. The legacy name is cleared so that a value from an earlier test does not
// carry over.
void setTestIdentity(const QString& application) {
    ApplicationBase::setOrganizationName(QStringLiteral("Tavisol"));
    ApplicationBase::setApplicationName(application);
    ApplicationBase::setProductName(QStringLiteral("Corvantis"));
    ApplicationBase::setProductFullName(QStringLiteral("Corvantis Professional"));
    ApplicationBase::setLegacyApplicationName(QString());
}

// Fails on QEvent::User alone, so other events the toolkit sends to the object are handled as
// usual.
class Throwing : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User) throw std::runtime_error("handler failed");
        return QObject::event(event);
    }
};

const char* const kLrelease = "/usr/lib/qt5/bin/lrelease";

// A translation file with one message of the context "Test", made by the toolkit's own compiler.
void writeTranslation(const std::string& path, const std::string& source, const std::string& translation) {
    // The source file is written next to the result and removed at the end, so the language folder
    // is left with compiled files. Both texts go into the XML unescaped and must not contain
    // characters such as & or <.
    const std::string ts = path + ".ts";
    writeFileBytes(ts,
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\">\n"
                   "<context><name>Test</name><message><source>" +
                       source + "</source><translation>" + translation + "</translation></message></context>\n</TS>\n");
    const auto result =
        testing_support::runCommand(std::string(kLrelease) + " -silent " + shellQuote(ts) + " -qm " + shellQuote(path));
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(result.exit_code, 0) << result.output;
    std::filesystem::remove(ts);
}

// The toolkit returns the source text itself when no installed translator knows it, which is how
// the tests recognize a missing translation.
QString translated(const char* text) {
    return QCoreApplication::translate("Test", text);
}

}  // namespace

TEST(ApplicationBase, IdentityTextsAndMachineFigures) {
    ApplicationBase::setVersion({1, 0, 12, 3456});
    EXPECT_EQ(ApplicationBase::versionString(), "1.0.12 build 3456");
    EXPECT_EQ(ApplicationBase::bitnessText(), "64 bit");
    EXPECT_EQ(ApplicationBase::platformName(), "Linux");
    setTestIdentity(QStringLiteral("Identity Test"));
    EXPECT_EQ(ApplicationBase::applicationFullName(), "Tavisol Corvantis");

    // The extended model digit goes in front of the model digit: 9 and E give 0x9E, which is 158.
    // For family 15 the extended family is added, so the second signature gives 15 + 10 = 25.
    EXPECT_EQ(formatCpuSignature(0x906EA), "CPU family: 6 model: 158 signature: 906EAh");
    EXPECT_EQ(formatCpuSignature(0xA10F11), "CPU family: 25 model: 17 signature: A10F11h");
    const std::uint64_t GiB = 1ull << 30;
    const std::uint64_t MiB = 1ull << 20;
    // The unit and the decimals depend on the size: 16 GB shows one decimal, 10 GB still shows
    // two, and exactly 1 GB is still written in megabytes. Half a megabyte rounds up, so 512.5
    // becomes 513.
    EXPECT_EQ(formatMemorySize(16 * GiB), "16.0 GB");
    EXPECT_EQ(formatMemorySize(8 * GiB), "8.00 GB");
    EXPECT_EQ(formatMemorySize(10 * GiB), "10.00 GB");
    EXPECT_EQ(formatMemorySize(GiB), "1024 MB");
    EXPECT_EQ(formatMemorySize(512 * MiB), "512 MB");
    EXPECT_EQ(formatMemorySize(512 * MiB + MiB / 2), "513 MB");
}

TEST(ApplicationBase, ToolkitMessagesAndCapturedOutput) {
    setTestIdentity(QStringLiteral("Messages Test"));
    // The application replaces the global codec while it lives. The pointer is kept to check that
    // the destructor puts the same codec back.
    utf8::Codec* const before = utf8::codec();
    {
        ApplicationBase base(argc, argv, false);
        EXPECT_EQ(ApplicationBase::instance(), &base);
        EXPECT_EQ(ApplicationBase::mainWindow(), nullptr);
        EXPECT_NE(utf8::codec(), before);
        EXPECT_EQ(QLocale().decimalPoint(), QLatin1Char('.'));

        std::vector<std::pair<QString, int>> received;
        std::mutex mutex;
        // Connected without a receiver object, the lambda runs in whichever thread emits the
        // signal, so the list is guarded by a mutex.
        QObject::connect(&base, &ApplicationBase::outputReceived, [&](const QString& text, int type) {
            std::lock_guard<std::mutex> lock(mutex);
            received.emplace_back(text, type);
        });
        testing::internal::CaptureStderr();
        // This message of the toolkit is dropped completely: it reaches neither the terminal nor
        // the signal, as the checks below show.
        qWarning("QCollator: The POSIX Collation Implementation is used");
        qWarning("a real warning");
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(errors, "a real warning\n");
        testing::internal::CaptureStdout();
        // Joining before the capture is read makes sure that the message has been written.
        std::thread([] { qDebug("debug from a thread"); }).join();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "debug from a thread\n");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The captured pieces carry the time stamps of the log; what reached the terminal does not.
            QString errorPieces, outputPieces;
            // Type 1 marks the error stream. The pieces are joined first because one line may
            // arrive in several signals, and only the end is compared because a time stamp comes
            // before it.
            for (const auto& [text, type] : received) (type == 1 ? errorPieces : outputPieces) += text;
            EXPECT_TRUE(errorPieces.endsWith(" a real warning\n")) << errorPieces.toStdString();
            EXPECT_TRUE(outputPieces.endsWith(" debug from a thread\n")) << outputPieces.toStdString();
            EXPECT_FALSE(errorPieces.contains(QStringLiteral("Collation")));
        }

        // An exception from an event handler is logged and stays out of the event loop.
        Throwing receiver;
        QEvent event(QEvent::User);
        testing::internal::CaptureStderr();
        // The exception is turned into a false result, the same one the toolkit gives for an event
        // that nobody handled.
        EXPECT_FALSE(QCoreApplication::sendEvent(&receiver, &event));
        const std::string logged = testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged.rfind("Error sending ", 0), 0u) << logged;
        EXPECT_NE(logged.find("QEvent to "), std::string::npos) << logged;
        // Throwing has no Q_OBJECT macro, so its meta-object would say QObject; the logged name
        // must come from the C++ type.
        EXPECT_NE(logged.find("Throwing"), std::string::npos) << logged;
        // The expected ending is 17 characters long, line break included.
        EXPECT_EQ(logged.substr(logged.size() - 17), ": handler failed\n") << logged;
    }
    EXPECT_EQ(ApplicationBase::instance(), nullptr);
    EXPECT_EQ(utf8::codec(), before);
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(ApplicationBase, DataFoldersInSearchOrder) {
    setTestIdentity(QStringLiteral("Folders Test"));
    ApplicationBase base(argc, argv, false);
    const std::string kind = "shell_test_folders";
    const std::string own = ApplicationBase::applicationDirectory().toStdString() + "/" + kind;
    const std::string user = testHome() + "/data/Tavisol/Folders Test/" + kind;
    const std::string legacy = testHome() + "/data/data/Tavisol/Folders Test/" + kind;
    // Folders left by an earlier run would change the lists below, so all three are removed first.
    std::filesystem::remove_all(own);
    std::filesystem::remove_all(user);
    std::filesystem::remove_all(legacy);

    const QString sub = QString::fromStdString(kind);
    // Without the create flag, only folders that exist are listed. With it, the user's folder is
    // made and returned, while the program's and the legacy folder are not created.
    EXPECT_TRUE(ApplicationBase::dataLocations(sub, false).isEmpty());
    EXPECT_EQ(ApplicationBase::dataLocations(sub, true), QStringList(QString::fromStdString(user)));
    EXPECT_TRUE(std::filesystem::is_directory(user));

    std::filesystem::create_directories(own);
    std::filesystem::create_directories(legacy);
    EXPECT_EQ(ApplicationBase::dataLocations(sub, false),
              (QStringList{QString::fromStdString(own), QString::fromStdString(user), QString::fromStdString(legacy)}));

    writeFileBytes(own + "/a.tif", "");
    writeFileBytes(user + "/b.TIFF", "");
    writeFileBytes(user + "/c.tiff", "");
    writeFileBytes(user + "/notes.txt", "");
    // The link leads to a.tif, which is already found in the program's folder, so three files are
    // expected and not four.
    std::filesystem::create_symlink(own + "/a.tif", legacy + "/link.tif");
    // The program's folder first; within a folder in listing order; patterns ignore the letter case.
    const QStringList files = ApplicationBase::dataFiles(sub, QStringLiteral("*.tif *.tiff"), false);
    ASSERT_EQ(files.size(), 3);
    EXPECT_EQ(files[0].toStdString(), own + "/a.tif");
    // The order within a folder depends on the file system, so the two files of the user's folder
    // are sorted before they are compared.
    QStringList userFiles = files.mid(1);
    userFiles.sort();
    EXPECT_EQ(userFiles,
              (QStringList{QString::fromStdString(user + "/b.TIFF"), QString::fromStdString(user + "/c.tiff")}));
    // This folder lies beside the test program and not under the test home, so it would stay
    // visible to later tests.
    std::filesystem::remove_all(own);
}

TEST(ApplicationBase, TranslationsOfTheLangFolder) {
    setTestIdentity(QStringLiteral("Language Test"));
    ApplicationBase base(argc, argv, false);
    const std::string lang = ApplicationBase::applicationDirectory().toStdString() + "/lang";
    std::filesystem::remove_all(lang);
    EXPECT_TRUE(ApplicationBase::availableLanguages().isEmpty());
    std::filesystem::create_directories(lang);
    ASSERT_TRUE(std::filesystem::exists(kLrelease));
    writeTranslation(lang + "/app_de.qm", "Hello", "Hallo");
    writeTranslation(lang + "/qtbase_de.qm", "World", "Welt");
    writeTranslation(lang + "/app_zh_CN.qm", "Hello", "Ni hao");
    writeTranslation(lang + "/my_app_fr.qm", "Hello", "Bonjour");
    writeFileBytes(lang + "/broken_fr.qm", "not a translation");

    QStringList languages = ApplicationBase::availableLanguages();
    languages.sort();
    // The language is what follows the first underscore: my_app_fr gives app_fr and app_zh_CN
    // gives zh_CN. The two German files give one entry, and broken_fr counts because the listing
    // does not depend on the content.
    EXPECT_EQ(languages, (QStringList{"app_fr", "de", "fr", "zh_CN"}));

    ApplicationBase::setLanguage(QStringLiteral("de"));
    EXPECT_EQ(translated("Hello"), "Hallo");
    EXPECT_EQ(translated("World"), "Welt");
    // The "de" translations go before the "fr" ones come; the broken file is skipped.
    ApplicationBase::setLanguage(QStringLiteral("fr"));
    // Bonjour can only come from my_app_fr.qm, so files are chosen by their ending _fr, although
    // the list above names that file app_fr.
    EXPECT_EQ(translated("Hello"), "Bonjour");
    EXPECT_EQ(translated("World"), "World");
    ApplicationBase::setLanguage(QStringLiteral("it"));
    // No file exists for this language, yet the French texts are still taken out and the source
    // text shows again.
    EXPECT_EQ(translated("Hello"), "Hello");
    std::filesystem::remove_all(lang);
}

TEST(QtUtf8Codec, UnicodeCaseLocalTextAndPaths) {
    QtUtf8Codec codec;
    // The literal is split because the e after \x9f would be read as another hexadecimal digit.
    // The length is passed because the text contains a zero byte, where a plain conversion would
    // stop.
    const std::string mixed(
        "Stra\xc3\x9f"
        "e \xc3\x84\xc3\x96\0x",
        13);
    EXPECT_EQ(codec.toLower(mixed), std::string("stra\xc3\x9f"
                                                "e \xc3\xa4\xc3\xb6\0x",
                                                13));
    EXPECT_EQ(codec.toUpper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");
    EXPECT_EQ(codec.toUpper(std::string("a\0b", 3)), std::string("A\0B", 3));
    // Passed as a plain literal, the text ends at its first zero byte.
    EXPECT_EQ(codec.fromLocal("ab\0cd"), "ab");
    // A lone 0xFF is never valid UTF-8 and comes back as the replacement character U+FFFD.
    EXPECT_EQ(codec.toLower("\xff"), "\xef\xbf\xbd");

    // Base kind 1 names a folder, so the base path is used whole.
    EXPECT_EQ(codec.relativePath("/data/project/photos/a.jpg", "/data/project", 1), "photos/a.jpg");
    EXPECT_EQ(codec.relativePath("/data/other/a.jpg", "/data/project", 1), "../other/a.jpg");
    // Base kind 0 names a file: its folder is the base.
    EXPECT_EQ(codec.relativePath("/data/project/photos/a.jpg", "/data/project/p.qlx", 0), "photos/a.jpg");
    EXPECT_EQ(codec.absolutePath("photos/a.jpg", "/data/project/p.qlx", 0), "/data/project/photos/a.jpg");
    // A path that is already absolute ignores the base but is still tidied: the double slash, the
    // dot and the pair y/.. disappear.
    EXPECT_EQ(codec.absolutePath("/data//x/./y/../z", "/elsewhere", 1), "/data/x/z");
}
