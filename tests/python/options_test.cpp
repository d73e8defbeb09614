// The options record against a settings store in memory, the device settings, and the cloud password in the
// credential store (the session store, and the Secret Service of a private session bus).

#include "python_test_support.h"

#include "python/credential_store.h"
#include "python/device_settings.h"
#include "python/options.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

// The settings file as a map, with the shell store's write-only-if-different rule.
class MemorySettings : public SettingsInterface {
public:
    std::map<std::string, Variant> stored;
    // Counts the calls that changed the map, so a test can tell a skipped write from a repeated
    // one.
    int writes = 0;

    Variant value(const std::string& key, const Variant& defaultValue) const override {
        auto found = stored.find(key);
        return found == stored.end() ? defaultValue : found->second;
    }
    bool contains(const std::string& key) const override { return stored.count(key) > 0; }
    // Whether the key exists decides what the new value is compared with. An absent key is
    // compared with the default, so saving 0 over a default of 0 stores nothing. A present key is
    // compared with the stored value, so after a stored 2 the same 0 is written.
    void setValue(const std::string& key, const Variant& value, const Variant& defaultValue) override {
        auto found = stored.find(key);
        if (found != stored.end() ? found->second == value : value == defaultValue)
            return;
        stored[key] = value;
        ++writes;
    }
    // Removes the key and everything below it: "main/cloud" also takes "main/cloud/password", but
    // not "main/cloudy", because the prefix includes the slash. The loop header has no increment,
    // since `erase` already returns the next iterator.
    void remove(const std::string& key) override {
        for (auto it = stored.begin(); it != stored.end();)
            it = it->first == key || it->first.rfind(key + "/", 0) == 0 ? stored.erase(it) : std::next(it);
    }
    void reload() override {}
    void sync() override {}
};

// Each test gets a session credential store of its own.
class OptionsTest : public testing::Test {
protected:
    // The credential store is a process-wide setting, so it is installed for each test and reset
    // in `TearDown`; otherwise a password saved by one test could be loaded by the next.
    void SetUp() override {
        credentials = makeSessionCredentialStore();
        setCredentialStore(credentials);
    }
    void TearDown() override { setCredentialStore(nullptr); }

    std::shared_ptr<CredentialStore> credentials;
    MemorySettings settings;
};

}  // namespace

TEST_F(OptionsTest, OnlyChangedOptionsAreWritten) {
    Options().save(settings);
    EXPECT_TRUE(settings.stored.empty());
    EXPECT_EQ(settings.writes, 0);

    Options options;
    options.snap_type = 2;
    options.check_updates = false;
    options.default_model_color = optionsColor(255, 0, 0);
    options.save(settings);
    // The size is checked before the lookups below, because `operator[]` on the map inserts an
    // entry for a key that is missing.
    EXPECT_EQ(settings.stored.size(), 3u);
    EXPECT_EQ(settings.stored["main/snap_type"], Variant(2));
    // Booleans are stored as the numbers 0 and 1.
    EXPECT_EQ(settings.stored["main/check_updates"], Variant(0));
    EXPECT_EQ(settings.stored["main/default_model_color"].value<PackedColor>(), PackedColor(0xFF0000FFu));

    // Once stored, a value equal to the default is written too.
    options.snap_type = 0;
    // The stored value is 2, which differs from 0, so the store takes the new value even though it
    // is the default.
    options.save(settings);
    EXPECT_EQ(settings.stored["main/snap_type"], Variant(0));
}

TEST_F(OptionsTest, LoadReadsStoredKinds) {
    settings.stored = {
        {"main/enable_experimental_features", Variant("true")},
        {"main/log_enable", Variant("1")},
        {"main/default_model_color", Variant("#ff0000")},
        {"main/default_shape_color", Variant("nonsense")},
        {"main/network/port", Variant("6000")},
        {"main/network/host", Variant("server")},
    };
    Options options;
    // Set in the record but absent from the store, to show that loading keeps the value the record
    // already has.
    options.language = "de";
    options.load(settings);
    EXPECT_TRUE(options.enable_experimental_features);
    EXPECT_TRUE(options.log_enable);
    EXPECT_EQ(options.default_model_color, optionsColor(255, 0, 0, 255));
    // Text that is not a colour leaves the option unset instead of failing the load.
    EXPECT_EQ(options.default_shape_color, std::nullopt);
    EXPECT_EQ(options.network_port, 6000);
    EXPECT_EQ(options.network_host, "server");
    EXPECT_EQ(options.language, "de");

    // "main/log_enable" is read as a number: the text true is not one.
    settings.stored["main/log_enable"] = Variant("true");
    options.load(settings);
    EXPECT_FALSE(options.log_enable);

    // The enable switches are never written back, whatever the record holds.
    options.enable_experimental_features = false;
    // The record now says false while the store says "true"; saving has to leave the stored text
    // as it is.
    options.save(settings);
    EXPECT_EQ(settings.stored["main/enable_experimental_features"], Variant("true"));
    EXPECT_EQ(settings.stored.count("main/enable_obsolete_options"), 0u);
}

// Loading moves a password found in the settings into the credential store and deletes the
// settings entry. From then on, saving and loading go through the credential store alone.
TEST_F(OptionsTest, CloudPasswordLivesInTheCredentialStore) {
    settings.stored["main/cloud/password"] = Variant("from-file");
    Options options;
    options.load(settings);
    EXPECT_EQ(options.cloud_password, "from-file");
    EXPECT_EQ(settings.stored.count("main/cloud/password"), 0u);
    EXPECT_EQ(credentials->load(kCloudPasswordKey), std::optional<std::string>("from-file"));

    options.cloud_password = "changed";
    options.save(settings);
    EXPECT_EQ(settings.stored.count("main/cloud/password"), 0u);
    EXPECT_EQ(credentials->load(kCloudPasswordKey), std::optional<std::string>("changed"));
    // The settings no longer hold the password, so a fresh record can only get it from the
    // credential store.
    Options reloaded;
    reloaded.load(settings);
    EXPECT_EQ(reloaded.cloud_password, "changed");

    // An empty password deletes the credential; it is not stored as an empty string, so the lookup
    // gives `nullopt`.
    options.cloud_password.clear();
    options.save(settings);
    EXPECT_EQ(credentials->load(kCloudPasswordKey), std::nullopt);
}

TEST_F(OptionsTest, CurrentOptionsAreSnapshots) {
    // The test holds on to the old record while a new one is installed. Setting the current
    // options must replace the shared record and not modify it, or `before` would change as well.
    const auto before = globalOptions();
    Options changed = *before;
    changed.snap_type = 1;
    setCurrentOptions(changed);
    EXPECT_EQ(before->snap_type, 0);
    EXPECT_EQ(globalOptions()->snap_type, 1);
    // The current options outlive the test, so the defaults are put back for whatever runs next in
    // this process.
    setCurrentOptions(Options());
}

TEST_F(OptionsTest, DeviceSettings) {
    DeviceSettings devices;
    // Set to true with no stored key, to show that loading puts this switch back to false instead
    // of keeping the record's value.
    devices.curl_verbose = true;
    settings.stored = {{"main/gpu_enable_vulkan", Variant(0)},
                       {"main/gpu_mask", Variant(5u)},
                       {"main/io_threads_limit_hint", Variant("2")},
                       {"main/gpu_opencl_program_path", Variant("/kernels")},
                       {"main/tiepoint_weighting_factor", Variant(0.25)}};
    // Stored kinds are converted on the way in: the text "2" becomes the thread limit 2, and the
    // number 0 switches Vulkan off.
    loadDeviceSettings(settings, devices);
    EXPECT_FALSE(devices.gpu_enable_vulkan);
    EXPECT_TRUE(devices.gpu_enable_opencl);
    EXPECT_FALSE(devices.curl_verbose);
    EXPECT_EQ(devices.processing.gpuMask, 5u);
    EXPECT_EQ(devices.processing.ioThreadsLimitHint, 2u);
    EXPECT_EQ(devices.processing.tiepointWeightingFactor, 0.25);
    EXPECT_EQ(devices.gpu_opencl_program_path, "/kernels");

    devices.processing.cpuEnable = true;
    saveDeviceSelection(settings, devices);
    EXPECT_EQ(settings.stored["main/gpu_mask"], Variant(5u));
    EXPECT_EQ(settings.stored["main/cpu_enable"], Variant(1));
    // A mask with every bit set is expressed by having no key, so saving must delete the stored 5.
    // Skipping the write would not do, as the old mask would come back at the next load.
    devices.processing.gpuMask = 0xFFFFFFFFu;
    saveDeviceSelection(settings, devices);
    EXPECT_EQ(settings.stored.count("main/gpu_mask"), 0u);
    EXPECT_EQ(settings.stored["main/gpu_enable_vulkan"], Variant(0));

    // With nothing stored, the program path, the mask and the Vulkan switch keep what the record
    // held before, unlike `curl_verbose` above.
    MemorySettings empty;
    DeviceSettings absent = devices;
    loadDeviceSettings(empty, absent);
    EXPECT_EQ(absent.gpu_opencl_program_path, "/kernels");
    EXPECT_EQ(absent.processing.gpuMask, 0xFFFFFFFFu);
    EXPECT_FALSE(absent.gpu_enable_vulkan);
}

TEST(CredentialStore, SecretServiceKeepsThePassword) {
    // Missing tools fail the test instead of skipping it, so the machine that runs it must have
    // all four installed.
    ASSERT_TRUE(testing_support::haveTool("dbus-run-session"));
    ASSERT_TRUE(testing_support::haveTool("gnome-keyring-daemon"));
    ASSERT_TRUE(testing_support::haveTool("secret-tool"));
    ASSERT_TRUE(testing_support::haveTool("dbus-send"));
    testing_support::TempDir home;
    // A keyring of its own, unlocked with a throwaway password, in a session bus of its own. The daemon
    // starts in the background: wait until it owns the service name, or the first request would start a
    // second, locked one.
    const std::string script = home.file("run.sh");
    // The wait loop tries up to 100 times with 0.05 s between tries, about five seconds, and then
    // goes on regardless. The child is this same program, limited to one test by the filter. The
    // final line is printed only if the child succeeds, and it reads the password with
    // `secret-tool`, independently of the code that stored it.
    testing_support::writeFileBytes(
        script,
        "echo unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1\n"
        "for i in $(seq 100); do\n"
        "  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "
        "string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break\n"
        "  sleep 0.05\n"
        "done\n"
        "CORVANTIS_SECRET_SERVICE_CHILD=1 '" + testProgramFolder() +
            "/test_python' --gtest_filter=CredentialStore.SecretServiceChild >/dev/null 2>&1 &&\n"
        "echo stored=$(secret-tool lookup key main/cloud/password)\n");
    // HOME and the XDG folders point into the temporary folder, so the keyring of the user who
    // runs the tests is neither read nor changed. `dbus-run-session` supplies the bus and ends it
    // when the script finishes.
    const auto result = testing_support::runCommand(
        "env HOME='" + home.path() + "' XDG_DATA_HOME='" + home.path() + "/share' XDG_CACHE_HOME='" + home.path() +
        "/cache' XDG_RUNTIME_DIR='" + home.path() + "' dbus-run-session -- sh '" + script + "'");
    EXPECT_NE(result.output.find("stored=secret word"), std::string::npos) << result.output;
}

// Run by the test above inside its session bus.
TEST(CredentialStore, SecretServiceChild) {
    // In an ordinary run of the whole program the variable is unset and the test skips, so it does
    // not touch the real keyring.
    if (!std::getenv("CORVANTIS_SECRET_SERVICE_CHILD"))
        GTEST_SKIP() << "runs inside SecretServiceKeepsThePassword";
    setCredentialStore(makeSystemCredentialStore());
    MemorySettings settings;
    Options options;
    options.cloud_password = "secret word";
    options.save(settings);
    // The password must not leave a trace in the settings, and the other options are at their
    // defaults, so the map stays empty.
    EXPECT_TRUE(settings.stored.empty());
    Options loaded;
    loaded.load(settings);
    EXPECT_EQ(loaded.cloud_password, "secret word");
}

TEST(CredentialStore, WithoutSecretServiceTheSessionKeepsIt) {
    // No session bus and no display: the service cannot be reached at all.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The values are copied because the pointers from `getenv` may become invalid once the
    // environment is changed.
    const std::string savedBus = bus ? bus : "";
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display ? display : "";
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    unsetenv("DISPLAY");
    auto store = makeSystemCredentialStore();
    // Looking for a secret that nobody gave says nothing: every start-up looks.
    testing::internal::CaptureStderr();
    EXPECT_EQ(store->load("main/cloud/password"), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // The service cannot take the password, so the store keeps it in memory and says so on stderr.
    // The load that follows must return it from there.
    store->store("main/cloud/password", "kept");
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->load("main/cloud/password"), std::optional<std::string>("kept"));
    EXPECT_NE(warning.find("passwords are kept for this session only"), std::string::npos) << warning;
    // `bus` now serves only to tell whether the variable existed: an unset variable must become
    // unset again and not an empty one.
    if (bus)
        setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // No else branch is needed here, because DISPLAY is already unset at this point.
    if (display)
        setenv("DISPLAY", savedDisplay.c_str(), 1);
}
