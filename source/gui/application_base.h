#pragma once

// The process-wide application object of the user-interface framework: it creates the toolkit's application
// object, keeps the program's identity, the settings store and the capture of the standard streams, installs
// the text codec, the "C" number locale and the translations, and finds the program's data folders. The
// program's `Application` derives from it; start-up sets the identity properties before constructing it.

#include "core/output_interceptor.h"
#include "core/signal.h"
#include "gui/qt_utf8_codec.h"
#include "gui/settings_store.h"

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QCoreApplication;
class QMainWindow;
class QTranslator;

struct ProgramVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t build = 0;
};

class ApplicationBase : public QObject {
    Q_OBJECT

public:
    // `gui` makes a widget application (start-up sets it in every mode), else a plain core application.
    ApplicationBase(int& argc, char** argv, bool gui);
    ~ApplicationBase() override;

    // Null before construction and after destruction.
    static ApplicationBase* instance();
    // The instance must exist.
    static SettingsStore& settings();
    static void loadSettings();
    static void saveSettings();

    // ---- Identity, set by start-up before the instance is constructed.
    static void setOrganizationName(const QString& name);
    static QString organizationName();
    static void setOrganizationDomain(const QString& domain);
    static void setProductName(const QString& name);
    static QString productName();
    static void setProductFullName(const QString& name);
    static QString productFullName();
    static void setApplicationName(const QString& name);
    static QString applicationName();
    static void setLegacyApplicationName(const QString& name);
    static QString legacyApplicationName();
    static void setCreditsText(const QString& text);
    static QString creditsText();
    static void setWebsiteUrl(const QString& url);
    static QString websiteUrl();
    static void setDownloadsUrl(const QString& url);
    static QString downloadsUrl();
    static void setVersionCheckUrl(const QString& url);
    static QString versionCheckUrl();
    static void setCrashReportUrl(const QString& url);
    static QString crashReportUrl();
    static void setDefaultTheme(const QString& name);
    static QString defaultTheme();
    static void setDefaultKernelCacheSize(int megabytes);
    static void setVersion(const ProgramVersion& version);
    // Scaling of the whole interface on high-resolution screens; on until start-up switches it off.
    static void setHighDpiScaling(bool on);
    static bool automaticScaling();

    // The organisation name, a blank and the product name.
    static QString applicationFullName();
    // "major.minor.patch build N".
    static QString versionString();
    static QString platformName();
    static QString bitnessText();

    // The key sequence for a standard key, as the running application defines it.
    static QKeySequence keySequence(QKeySequence::StandardKey key);
    // The first top-level main window; null without one (and in every headless run).
    static QMainWindow* mainWindow();

    OutputInterceptor& stdoutInterceptor() { return *stdout_; }
    OutputInterceptor& stderrInterceptor() { return *stderr_; }

    // ---- Data folders and translations.
    // The program's folder followed by "/" and the name; the program folder alone for an empty name.
    static QString applicationSubfolder(const QString& name);
    static QString applicationDirectory();
    // The existing folders of one kind of data, in search order: the program's own, the user's, the legacy
    // user folder. With `create` the user's folder is made when missing.
    static QStringList dataLocations(const QString& subfolder, bool create);
    // The plain files (no symbolic links) of those folders that match one of the blank-separated patterns,
    // folder by folder, as absolute paths.
    static QStringList dataFiles(const QString& subfolder, const QString& patterns, bool create);
    // Replaces the installed translations by those of the language found in the program's "lang" folder.
    static void setLanguage(const QString& language);
    static void removeTranslations();
    static QStringList availableLanguages();

Q_SIGNALS:
    void themeChanged();
    // A piece of captured output: type 0 standard output, 1 standard error. Raised on the writing thread.
    void outputReceived(QString log, int type);

public Q_SLOTS:
    // Refreshes what depends on the theme's palette; the program's application adds its views' colours.
    virtual void applyTheme();

public:
    virtual QKeySequence standardKeySequence(QKeySequence::StandardKey key) const;

private:
    class OutputForwarder;

    QList<QTranslator*> translators_;
    std::unique_ptr<QCoreApplication> application_;
    SettingsStore settings_;
    std::unique_ptr<OutputForwarder> stdoutForwarder_;
    std::unique_ptr<OutputForwarder> stderrForwarder_;
    std::unique_ptr<OutputInterceptor> stdout_;
    std::unique_ptr<OutputInterceptor> stderr_;
    QtUtf8Codec codec_;
    utf8::Codec* previousCodec_ = nullptr;
};

// The program's version, as start-up set it.
ProgramVersion applicationVersion();

// Writes the version header and what is known of the machine (processor, memory) to the standard output.
void logSystemInfo();

// The "RAM: " figure of a total memory size: "16.0 GB", "8.00 GB", "512 MB".
QString formatMemorySize(std::uint64_t bytes);
// The "CPU family: " line of a processor signature.
QString formatCpuSignature(std::uint32_t signature);
