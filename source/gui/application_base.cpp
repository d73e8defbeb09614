/*
 * Builds the process-wide toolkit application and takes it down again, working from identity
 * values that are filled in before any instance exists. The static setters write into one shared
 * record. The constructor reads that record to configure scaling, names, crash reporting, number
 * formats and settings, and lastly starts capturing std::cout and std::cerr. From then on, text
 * written to those streams, toolkit messages included, passes through an interceptor and a
 * forwarder and comes out as the outputReceived signal. The destructor undoes this in a deliberate
 * order. The remaining functions locate data folders and translations and format the machine
 * description for the log.
 */
#include "gui/application_base.h"

#include "core/crash_context.h"
#include "core/crash_handler.h"
#include "core/system_info.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QMainWindow>
#include <QStandardPaths>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <typeinfo>

namespace {

// Plain values with no link to the toolkit: those the toolkit needs are copied into it once, by
// the constructor.
struct Identity {
    QString organizationName;
    QString organizationDomain;
    QString productName;
    QString productFullName;
    QString applicationName;
    QString legacyApplicationName;
    QString creditsText;
    QString websiteUrl;
    QString downloadsUrl;
    QString versionCheckUrl;
    QString crashReportUrl;
    QString defaultTheme;
    int defaultKernelCacheSize = 0;
    ProgramVersion version;
    // Read by the constructor only before the toolkit application is made, so a later change has
    // no effect on scaling.
    bool automaticScaling = true;
};

// A function-local static is built on first use, so start-up code can call the setters before any
// instance exists, whatever the order of static initialisation. Access to the values is not
// locked, so they should be set before other threads read them.
Identity& identity() {
    static Identity values;
    return values;
}

// Not owning. Set part-way through the constructor and cleared near the end of the destructor. The
// settings functions and keySequence dereference it unchecked, while setLanguage and
// removeTranslations return quietly when it is null.
ApplicationBase* theInstance = nullptr;

std::string toUtf8Text(const QString& text) {
    return text.toUtf8().toStdString();
}

// Every toolkit message goes through the program's own streams, so that it is captured like any other output.
void messageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const std::string text = toUtf8Text(message);
    switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            std::cout << text << std::endl;
            break;
        case QtWarningMsg:
            // A harmless complaint of the C library's collation that the toolkit repeats at every start.
            if (message.contains(QLatin1String("the posix collation implementation"), Qt::CaseInsensitive)) break;
            std::cerr << text << std::endl;
            break;
        case QtCriticalMsg:
        case QtFatalMsg:
            // The toolkit aborts the program once the handler returns from a fatal message, so the
            // flush done by std::endl is what gets the text out in time.
            std::cerr << text << std::endl;
            break;
        default:
            std::cerr << "Unexpected: " << text << std::endl;
            break;
    }
}

std::string typeName(const std::type_info& type) {
    const char* name = type.name();
    // Drops a leading '*', which some ABIs put before the names of types local to one source file.
    // The rest is left as the compiler encodes it, without demangling.
    return name[0] == '*' ? name + 1 : name;
}

// An exception thrown by an event handler is logged and ends there: letting it cross the event loop would
// end the program and lose the user's unsaved work.
template <class Base>
class DerivedApplication : public Base {
public:
    // The toolkit keeps referring to argc and argv, so both must stay valid for as long as the
    // application object lives; hence the reference, passed through unchanged.
    DerivedApplication(int& argc, char** argv) : Base(argc, argv) {}

    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return Base::notify(receiver, event);
        } catch (const std::exception& e) {
            // typeid of a dereferenced polymorphic pointer gives the dynamic type, so the log
            // names the actual event and receiver classes. The null tests matter because typeid on
            // a null dereference would itself throw, here from inside the handler.
            std::cerr << "Error sending " << (event ? typeName(typeid(*event)) : std::string("event")) << " to "
                      << (receiver ? typeName(typeid(*receiver)) : std::string("object")) << ": " << e.what()
                      << std::endl;
        } catch (...) {
            std::cerr << "Error sending " << (event ? typeName(typeid(*event)) : std::string("event")) << " to "
                      << (receiver ? typeName(typeid(*receiver)) : std::string("object")) << ": Unexpected error"
                      << std::endl;
        }
        // Reached only after an exception: the event is reported as not handled.
        return false;
    }
};

}  // namespace

// Hands every piece of captured text to the instance as a toolkit signal.
class ApplicationBase::OutputForwarder : public sigslot::has_slots {
public:
    // The type is passed on unchanged with each signal: 0 for standard output, 1 for standard
    // error.
    OutputForwarder(ApplicationBase* owner, int type) : owner_(owner), type_(type) {}
    void onText(const std::string& text) {
        // The length is passed explicitly, so text containing a zero byte is not cut short there.
        // The signal is emitted directly from the writer's call, so receivers on other threads
        // need a queued connection.
        Q_EMIT owner_->outputReceived(QString::fromUtf8(text.data(), static_cast<int>(text.size())), type_);
    }

private:
    // Not owning: the owner holds its forwarders and destroys them in its destructor, so the
    // pointer stays valid throughout their life.
    ApplicationBase* owner_;
    int type_;
};

ApplicationBase::ApplicationBase(int& argc, char** argv, bool gui) {
    // Installed first, so that messages raised while the toolkit application is being constructed
    // already go through the handler.
    qInstallMessageHandler(&messageHandler);

    const Identity& id = identity();
    if (gui && id.automaticScaling) {
        // These attributes and the rounding policy take effect only if set before the application
        // object exists. PassThrough keeps fractional factors, so a screen scale of 1.5 stays 1.5
        // instead of being rounded.
        QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
        QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    }
    if (gui)
        application_ = std::make_unique<DerivedApplication<QApplication>>(argc, argv);
    else
        application_ = std::make_unique<DerivedApplication<QCoreApplication>>(argc, argv);
    // The standard per-user data path is built from these names, so they must be set before
    // dataLocations is used.
    QCoreApplication::setOrganizationName(id.organizationName);
    QCoreApplication::setOrganizationDomain(id.organizationDomain);
    QCoreApplication::setApplicationName(id.applicationName);

    // The crash details are filled in before the handler is installed, so even an early crash
    // carries them. The executable path needs the application object created above.
    setCrashVendor(toUtf8Text(id.organizationName));
    setCrashProductName(toUtf8Text(id.applicationName));
    setCrashVersion(id.version.major, id.version.minor, id.version.patch, id.version.build);
    setCrashServerUrl(toUtf8Text(id.crashReportUrl));
    setCrashExecutablePath(toUtf8Text(QCoreApplication::applicationFilePath()));
    installCrashHandler();

    theInstance = this;
    // The replaced codec is remembered so that the destructor can put it back.
    previousCodec_ = utf8::setCodec(&codec_);

    // Must follow the creation of the toolkit application, which on Unix adopts the user's locale.
    // Under a locale with a decimal comma, C functions such as snprintf would otherwise write 1.5
    // as "1,5" and fail to parse "1.5" fully.
    std::setlocale(LC_NUMERIC, "C");
    QLocale numbers(QLocale::C);
    // The toolkit's C locale omits group separators by default. Clearing the options turns them
    // on, so a default QLocale formats 1234567 as "1,234,567"; QString::number is not affected.
    numbers.setNumberOptions(QLocale::NumberOptions());
    QLocale::setDefault(numbers);

    settings_.load(id.legacyApplicationName);

    stdoutForwarder_ = std::make_unique<OutputForwarder>(this, 0);
    stderrForwarder_ = std::make_unique<OutputForwarder>(this, 1);
    stdout_ = std::make_unique<OutputInterceptor>();
    stderr_ = std::make_unique<OutputInterceptor>();
    // Connected before interception starts, so the first captured text already has a receiver.
    // Anything written earlier in this constructor is not captured.
    stdout_->connect(stdoutForwarder_.get(), &OutputForwarder::onText);
    stderr_->connect(stderrForwarder_.get(), &OutputForwarder::onText);
    stdout_->intercept(std::cout, true, false);
    stderr_->intercept(std::cerr, true, false);
}

ApplicationBase::~ApplicationBase() {
    settings_.save();
    // Needs both the instance pointer and the toolkit application, so it has to run before either
    // is gone.
    removeTranslations();
    // Flushed while the interceptors still exist, so pending text can still reach the signal. The
    // interceptors then go before the forwarders they are connected to.
    std::cout.flush();
    std::cerr.flush();
    stdout_.reset();
    stderr_.reset();
    stdoutForwarder_.reset();
    stderrForwarder_.reset();
    qDeleteAll(translators_);
    translators_.clear();
    application_.reset();
    // Cleared only after the toolkit application is destroyed, so code that runs during its
    // teardown can still call instance().
    theInstance = nullptr;
    // No core routine may reach the codec member once it is gone.
    utf8::setCodec(previousCodec_);
    qInstallMessageHandler(nullptr);
}

ApplicationBase* ApplicationBase::instance() {
    return theInstance;
}

SettingsStore& ApplicationBase::settings() {
    return theInstance->settings_;
}

void ApplicationBase::loadSettings() {
    theInstance->settings_.load(identity().legacyApplicationName);
}

void ApplicationBase::saveSettings() {
    theInstance->settings_.save();
}

// Like the other identity setters, this changes only the shared record. A call made after
// construction shows in the getter, but not in the toolkit or in the crash details, which were
// copied earlier.
void ApplicationBase::setOrganizationName(const QString& name) {
    identity().organizationName = name;
}
QString ApplicationBase::organizationName() {
    return identity().organizationName;
}
void ApplicationBase::setOrganizationDomain(const QString& domain) {
    identity().organizationDomain = domain;
}
void ApplicationBase::setProductName(const QString& name) {
    identity().productName = name;
}
QString ApplicationBase::productName() {
    return identity().productName;
}
void ApplicationBase::setProductFullName(const QString& name) {
    identity().productFullName = name;
}
QString ApplicationBase::productFullName() {
    return identity().productFullName;
}
void ApplicationBase::setApplicationName(const QString& name) {
    identity().applicationName = name;
}
QString ApplicationBase::applicationName() {
    return identity().applicationName;
}
void ApplicationBase::setLegacyApplicationName(const QString& name) {
    identity().legacyApplicationName = name;
}
QString ApplicationBase::legacyApplicationName() {
    return identity().legacyApplicationName;
}
void ApplicationBase::setCreditsText(const QString& text) {
    identity().creditsText = text;
}
QString ApplicationBase::creditsText() {
    return identity().creditsText;
}
void ApplicationBase::setWebsiteUrl(const QString& url) {
    identity().websiteUrl = url;
}
QString ApplicationBase::websiteUrl() {
    return identity().websiteUrl;
}
void ApplicationBase::setDownloadsUrl(const QString& url) {
    identity().downloadsUrl = url;
}
QString ApplicationBase::downloadsUrl() {
    return identity().downloadsUrl;
}
void ApplicationBase::setVersionCheckUrl(const QString& url) {
    identity().versionCheckUrl = url;
}
QString ApplicationBase::versionCheckUrl() {
    return identity().versionCheckUrl;
}
void ApplicationBase::setCrashReportUrl(const QString& url) {
    identity().crashReportUrl = url;
}
QString ApplicationBase::crashReportUrl() {
    return identity().crashReportUrl;
}
void ApplicationBase::setDefaultTheme(const QString& name) {
    identity().defaultTheme = name;
}
QString ApplicationBase::defaultTheme() {
    return identity().defaultTheme;
}
void ApplicationBase::setDefaultKernelCacheSize(int megabytes) {
    identity().defaultKernelCacheSize = megabytes;
}
void ApplicationBase::setVersion(const ProgramVersion& version) {
    identity().version = version;
}
void ApplicationBase::setHighDpiScaling(bool on) {
    identity().automaticScaling = on;
}
bool ApplicationBase::automaticScaling() {
    return identity().automaticScaling;
}

// Needs no instance. All four parts are zero until start-up sets them.
ProgramVersion applicationVersion() {
    return identity().version;
}

QString ApplicationBase::applicationFullName() {
    return organizationName() + QLatin1Char(' ') + productName();
}

QString ApplicationBase::versionString() {
    const ProgramVersion& v = identity().version;
    // Version 2, 1, 0 with build 345 gives "2.1.0 build 345". The arguments are integers, so a
    // replaced value cannot introduce a new % marker for the next arg call.
    return QStringLiteral("%1.%2.%3 build %4").arg(v.major).arg(v.minor).arg(v.patch).arg(v.build);
}

QString ApplicationBase::platformName() {
    return QStringLiteral("Linux");
}

QString ApplicationBase::bitnessText() {
    // Describes the program's own pointer size, not the operating system: 8-byte pointers give "64
    // bit".
    return QString::number(static_cast<int>(sizeof(void*) * 8)) + QStringLiteral(" bit");
}

QKeySequence ApplicationBase::keySequence(QKeySequence::StandardKey key) {
    // Goes through the virtual method, so a derived application can replace single shortcuts for
    // every caller.
    return theInstance->standardKeySequence(key);
}

QKeySequence ApplicationBase::standardKeySequence(QKeySequence::StandardKey key) const {
    // A platform may define no binding for a key. value(0) then returns an empty sequence, where
    // indexing the empty list would be invalid.
    return QKeySequence::keyBindings(key).value(0);
}

QMainWindow* ApplicationBase::mainWindow() {
    // Widgets can be listed only in a widget application. The cast also fails for a null instance,
    // so the call is harmless before construction and in a plain core application.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<QMainWindow*>(widget)) return window;
    return nullptr;
}

void ApplicationBase::applyTheme() {}

// ---- Data folders and translations ----

QString ApplicationBase::applicationDirectory() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    // The toolkit can't report its folder before the application object exists, so the link to the
    // running executable is resolved instead and its last part dropped: "/opt/app/tool" gives
    // "/opt/app". If the link can't be resolved, the result is empty.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

QString ApplicationBase::applicationSubfolder(const QString& name) {
    const QString folder = applicationDirectory();
    // An unknown program folder stays empty rather than turning into "/name" at the root of the
    // file system.
    if (name.isEmpty() || folder.isEmpty()) return folder;
    return folder + QLatin1Char('/') + name;
}

QStringList ApplicationBase::dataLocations(const QString& subfolder, bool create) {
    QStringList result;
    const QString own = applicationSubfolder(subfolder);
    if (!own.isEmpty() && QFileInfo(own).isDir()) result.append(own);

    QStringList userLocations;
    userLocations.append(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    const QString legacy = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                           QStringLiteral("/data/") + organizationName() + QLatin1Char('/') + applicationName();
    // Keeps a folder from being searched twice when both rules give the same path.
    if (!userLocations.contains(legacy)) userLocations.append(legacy);

    for (int i = 0; i < userLocations.size(); ++i) {
        // An empty location would turn the subfolder into a path at the file system root.
        if (userLocations[i].isEmpty()) continue;
        const QString folder = userLocations[i] + QLatin1Char('/') + subfolder;
        // Only the first entry, the current user folder, is ever created. The legacy one is used
        // just where it already exists.
        if (i == 0 && create && !QFileInfo(folder).exists()) QDir().mkpath(folder);
        // Tested after the attempt to create it, so a folder that could not be made, or a plain
        // file of that name, is left out without an error.
        if (QFileInfo(folder).isDir()) result.append(folder);
    }
    return result;
}

QStringList ApplicationBase::dataFiles(const QString& subfolder, const QString& patterns, bool create) {
    // "*.txt *.csv" becomes two filters, and repeated blanks add none. With no pattern at all, the
    // toolkit applies no name filter and every plain, non-hidden file matches.
    const QStringList filters = patterns.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QStringList result;
    for (const QString& folder : dataLocations(subfolder, create)) {
        const QFileInfoList entries =
            QDir(folder).entryInfoList(filters, QDir::Files | QDir::NoSymLinks, QDir::Unsorted);
        // Files of the same name in different folders are all kept, the program's own first.
        // Within one folder the order is whatever the file system gives, so callers must not rely
        // on it.
        for (const QFileInfo& entry : entries) result.append(entry.absoluteFilePath());
    }
    return result;
}

void ApplicationBase::setLanguage(const QString& language) {
    ApplicationBase* base = theInstance;
    if (!base) return;
    const QDir folder(applicationSubfolder(QStringLiteral("lang")));
    const QStringList names = folder.exists()
                                  ? folder.entryList(QStringList(QStringLiteral("*_%1.qm").arg(language)),
                                                     QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted)
                                  : QStringList();
    // Runs even when no file matched, so an unknown language leaves the interface with its
    // untranslated source texts.
    removeTranslations();
    // One language may have several catalogues: "de" matches "main_de.qm" as well as
    // "extra_de.qm", and each gets its own translator. The toolkit searches the most recently
    // installed one first.
    for (const QString& name : names) {
        auto* translator = new QTranslator(base);
        if (translator->load(folder.absoluteFilePath(name))) {
            // Installing does not pass ownership to the toolkit. The list records what
            // removeTranslations has to uninstall later.
            base->translators_.append(translator);
            QCoreApplication::installTranslator(translator);
        } else {
            delete translator;
        }
    }
}

void ApplicationBase::removeTranslations() {
    ApplicationBase* base = theInstance;
    if (!base) return;
    for (QTranslator* translator : base->translators_) QCoreApplication::removeTranslator(translator);
    base->translators_.clear();
}

QStringList ApplicationBase::availableLanguages() {
    const QDir folder(applicationSubfolder(QStringLiteral("lang")));
    QStringList result;
    if (!folder.exists()) return result;
    const QStringList names = folder.entryList(QStringList(QStringLiteral("*_*.qm")),
                                               QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        // Strips the extension, then everything up to the first underscore, so "main_pt_BR.qm"
        // gives "pt_BR" with its country part intact. The part before the language code must
        // therefore contain no underscore. Several catalogues of one language yield a single
        // entry.
        QString code = name.left(name.lastIndexOf(QLatin1Char('.')));
        code = code.mid(code.indexOf(QLatin1Char('_')) + 1);
        if (!result.contains(code)) result.append(code);
    }
    return result;
}

// ---- System information header ----

QString formatMemorySize(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = 1048576;
    constexpr std::uint64_t kGiB = 1073741824;
    char text[64];
    const double gigabytes = static_cast<double>(bytes) / static_cast<double>(kGiB);
    // Both limits are exclusive: exactly 10 GiB prints as "10.00 GB" and exactly 1 GiB as "1024
    // MB". The units are binary although labelled GB and MB. The last branch sees at most 1 GiB,
    // so the cast to int cannot overflow; adding 0.5 rounds to the nearest megabyte.
    if (bytes > 10 * kGiB)
        std::snprintf(text, sizeof(text), "%.1lf GB", gigabytes);
    else if (bytes > kGiB)
        std::snprintf(text, sizeof(text), "%.2lf GB", gigabytes);
    else
        std::snprintf(text, sizeof(text), "%d MB",
                      static_cast<int>(static_cast<double>(bytes) / static_cast<double>(kMiB) + 0.5));
    return QString::fromLatin1(text);
}

QString formatCpuSignature(std::uint32_t signature) {
    // The extended family is added to the base family, while the extended model forms the high
    // four bits of the model. For A20F10h the family is 15 + 10 = 25 and the model is 2 * 16 + 1 =
    // 33.
    const std::uint32_t family = ((signature >> 8) & 15) + ((signature >> 20) & 255);
    const std::uint32_t model = (((signature >> 16) & 15) * 16) + ((signature >> 4) & 15);
    return QStringLiteral("CPU family: %1 model: %2 signature: %3h")
        .arg(family)
        .arg(model)
        .arg(QString::number(signature, 16).toUpper());
}

void logSystemInfo() {
    std::cout << toUtf8Text(ApplicationBase::organizationName()) << ' '
              << toUtf8Text(ApplicationBase::productFullName())
              << " Version: " << toUtf8Text(ApplicationBase::versionString()) << " ("
              << toUtf8Text(ApplicationBase::bitnessText()) << ")" << std::endl;
    std::cout << "Platform: " << toUtf8Text(ApplicationBase::platformName()) << std::endl;

    std::string brand = cpuBrandName();
    if (!brand.empty()) {
        // Annotated before the class suffix is appended, so crash reports carry the plain brand
        // name while the log line may end in "(laptop)" or the like.
        setCrashAnnotation("CPU", brand);
        switch (cpuClass()) {
            case CpuClass::Laptop:
                brand += " (laptop)";
                break;
            case CpuClass::Desktop:
                brand += " (desktop)";
                break;
            case CpuClass::Server:
                brand += " (server)";
                break;
            default:
                break;
        }
        std::cout << "CPU: " << brand << std::endl;
    }
    // A zero signature is taken as unknown and gives no line.
    if (const std::uint32_t signature = cpuSignature().first; signature != 0)
        std::cout << toUtf8Text(formatCpuSignature(signature)) << std::endl;

    MemoryUsage memory;
    // The query must come first, as it fills in the structure. A total of 1 MiB or less is treated
    // as no usable figure and is not printed.
    if (processMemoryUsage(memory) && memory.total > 1048576)
        std::cout << "RAM: " << toUtf8Text(formatMemorySize(memory.total)) << std::endl;
}
