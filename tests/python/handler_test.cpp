// The console handler's terminal questions, the worker's refusal of them, and the common operations with and
// without the application shell.

#include "python_test_support.h"

#include "core/network_root.h"
#include "python/device_settings.h"
#include "python/options.h"
#include "python/py_handler.h"
#include "python/python_exceptions.h"
#include "python/settings_interface.h"

#include <gtest/gtest.h>

#include <sstream>

TEST(ConsoleHandler, TerminalQuestions) {
    // The last column is the variable after the call. It starts as true, so "maybe" and an empty
    // input show that a refused answer leaves it alone, while "no" is an accepted answer that sets
    // it to false.
    const struct {
        const char* input;
        bool accepted;
        bool value;
    } answers[] = {
        {"yes", true, true}, {"Y", true, true}, {"YES", true, true}, {"y", true, true},
        {"no", true, false}, {"N", true, false}, {"maybe", false, true}, {"", false, true},
    };
    for (const auto& a : answers) {
        std::istringstream in(a.input);
        std::ostringstream out;
        // The two streams take the place of the terminal. They are passed by address and so are
        // declared before the handler that uses them.
        PyHandlerConsole handler(PyHandlerConsole::Mode::Console, nullptr, &in, &out);
        bool value = true;
        EXPECT_EQ(handler.getBool("Continue?", value), a.accepted) << a.input;
        EXPECT_EQ(value, a.value) << a.input;
        // The question is printed once with a line end and is not repeated after a refused answer.
        EXPECT_EQ(out.str(), "Continue?\n");
    }

    // One stream feeds the calls below, each taking the next words from it, so their order
    // matters.
    std::istringstream in("twelve 42 2.5 word  /a/b.txt  one two three");
    std::ostringstream out;
    PyHandlerConsole handler(PyHandlerConsole::Mode::Console, nullptr, &in, &out);
    std::int32_t number = 7;
    // The word "twelve" is no number, yet the call succeeds and sets 0 instead of keeping 7. The
    // word is used up, so the next call reads 42.
    EXPECT_TRUE(handler.getInt("", number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(handler.getInt("", number));
    EXPECT_EQ(number, 42);
    double real = 0;
    EXPECT_TRUE(handler.getFloat("", real));
    EXPECT_EQ(real, 2.5);
    std::string text;
    EXPECT_TRUE(handler.getString("", text));
    EXPECT_EQ(text, "word");
    // The answer is the next word as it stands; the folder and the filter do not change it. Empty
    // titles print nothing, so the output is still empty here.
    EXPECT_EQ(handler.getOpenFileName("", "/ignored", "*.txt"), "/a/b.txt");
    // Names are read until the input ends, and the title is printed before each attempt: three for
    // the names and a fourth that finds nothing.
    EXPECT_EQ(handler.getOpenFileNames("Files:", "", ""), (std::list<std::string>{"one", "two", "three"}));
    EXPECT_EQ(out.str(), "Files:\nFiles:\nFiles:\nFiles:\n");
    // The input is used up by now, which gives an empty name and no exception.
    EXPECT_EQ(handler.getSaveFileName("", "", ""), "");
    // An empty message still prints its line end, unlike an empty title.
    handler.messageBox("");
    handler.messageBox("done");
    EXPECT_EQ(out.str(), "Files:\nFiles:\nFiles:\nFiles:\n\ndone\n");

    // Each call takes one word. The first turns LOCAL into a valid system although its default is
    // empty; the second gets "nonsense" and returns an invalid system, without falling back on the
    // valid default.
    std::istringstream crsInput("LOCAL nonsense");
    PyHandlerConsole crsHandler(PyHandlerConsole::Mode::Console, nullptr, &crsInput, &out);
    EXPECT_TRUE(crsHandler.getCoordinateSystem("", CoordinateSystem()).isValid());
    EXPECT_FALSE(crsHandler.getCoordinateSystem("", CoordinateSystem("LOCAL")).isValid());
}

TEST(ConsoleHandler, WorkerNeverReadsTheProtocolStream) {
    std::istringstream in("protocol line");
    std::ostringstream out;
    // In worker mode a question must throw before it touches either stream. The read position of 0
    // and the empty output below prove that nothing was read or printed.
    PyHandlerConsole handler(PyHandlerConsole::Mode::Worker, nullptr, &in, &out);
    std::int32_t number = 0;
    EXPECT_THROW(handler.getInt("Number?", number), std::runtime_error);
    EXPECT_THROW(handler.getOpenFileNames("", "", ""), std::runtime_error);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(in.tellg(), 0);
    // Quitting is an exception here, so the stack unwinds and the caller decides what happens
    // next.
    EXPECT_THROW(handler.quit(), python_system_exit);
}

namespace {

// Replaces the application shell: settings live in a map, and option records are kept for
// inspection as they are applied.
class FakeApplication : public ApplicationServices {
public:
    class Store : public SettingsInterface {
    public:
        std::map<std::string, Variant> values;
        int reloads = 0;
        int syncs = 0;
        // A missing key gives back the caller's default, which is how an absent setting can come
        // out as an invalid Variant.
        Variant value(const std::string& key, const Variant& d) const override {
            auto f = values.find(key);
            return f == values.end() ? d : f->second;
        }
        bool contains(const std::string& key) const override { return values.count(key) > 0; }
        void setValue(const std::string& key, const Variant& v, const Variant&) override { values[key] = v; }
        void remove(const std::string& key) override { values.erase(key); }
        void reload() override { ++reloads; }
        void sync() override { ++syncs; }
    };

    Store store;
    std::vector<Options> applied;

    std::array<std::int32_t, 4> programVersion() const override { return {2, 3, 2, 22956}; }
    std::string applicationTitle() const override { return "Corvantis Professional"; }
    SettingsInterface& settings() override { return store; }
    // Besides recording the options, this makes them current. Without that, preferences() would
    // not show a change after setPreferences().
    void applyOptions(const Options& options) override {
        applied.push_back(options);
        setCurrentOptions(options);
    }
    std::shared_ptr<Workspace> document() const override { return nullptr; }
    void setDocument(const std::shared_ptr<Workspace>&) override {}
    void processEvents() override {}
};

}  // namespace

TEST(CommonHandler, PreferencesAndSettingsGoThroughTheShell) {
    // Held by the test as well as by the handler, so that the recorded calls can be read
    // afterwards.
    auto application = std::make_shared<FakeApplication>();
    PyHandlerConsole handler(PyHandlerConsole::Mode::Console, application);
    EXPECT_EQ(handler.programVersion(), (std::array<std::int32_t, 4>{2, 3, 2, 22956}));
    EXPECT_EQ(handler.applicationTitle(), "Corvantis Professional");

    // An unchanged record is still applied once.
    const ScriptingPreferences preferences = handler.preferences();
    EXPECT_EQ(preferences.network_host, "127.0.0.1");
    EXPECT_EQ(preferences.network_port, 5840);
    handler.setPreferences(preferences);
    ASSERT_EQ(application->applied.size(), 1u);
    // Equality with the current options shows that turning them into preferences and back loses
    // nothing.
    EXPECT_EQ(application->applied[0], *globalOptions());

    ScriptingPreferences changed = preferences;
    changed.language = "fr";
    changed.network_enable = true;
    handler.setPreferences(changed);
    EXPECT_EQ(handler.preferences(), changed);
    // The current options belong to the whole process, so the defaults are put back for the tests
    // that follow.
    setCurrentOptions(Options());

    handler.setSettingValue("main/custom", Variant(3));
    EXPECT_EQ(handler.settingValue("main/custom"), Variant(3));
    EXPECT_FALSE(handler.settingValue("main/absent").isValid());
    handler.reloadSettings();
    handler.syncSettings();
    EXPECT_EQ(application->store.reloads, 1);
    EXPECT_EQ(application->store.syncs, 1);
}

TEST(CommonHandler, BaseAnswersWithoutTheShell) {
    PyHandlerConsole handler;
    EXPECT_EQ(handler.programVersion(), (std::array<std::int32_t, 4>{-1, -1, -1, -1}));
    EXPECT_EQ(handler.applicationTitle(), "");
    EXPECT_EQ(handler.orthoViewMode(), 5);
    EXPECT_EQ(handler.photoViewOverlays(), kDefaultPhotoViewOverlays);

    // The network root and the device settings are shared by the whole process. They are saved
    // here because the preferences set below change both.
    const std::string root = networkRootPath();
    const DeviceSettings devices = currentDeviceSettings();
    ScriptingPreferences preferences = handler.preferences();
    EXPECT_EQ(preferences.project_compression, 6);
    preferences.project_compression = 3;
    preferences.network_path = "/storage";
    // Without a shell there is no applyOptions to call, yet the values still have to reach the
    // device settings and the network root.
    handler.setPreferences(preferences);
    EXPECT_EQ(currentDeviceSettings().processing.projectCompression, 3);
    EXPECT_EQ(networkRootPath(), "/storage");
    EXPECT_EQ(handler.preferences().network_path, "/storage");
    // Failed EXPECT checks do not leave the test, so this restoring is reached even after one of
    // them.
    setNetworkRootPath(root);
    setCurrentDeviceSettings(devices);

    // A typed null pointer, so that the comparison is between two pointers of the same type.
    std::shared_ptr<Workspace> none;
    EXPECT_EQ(handler.document(), none);
}
