// The program `corvantis` run as a child process: version queries and usage, script and console runs with
// their exit codes, the headless platform, settings files read back with Python's configparser, the system
// information header against /proc, and bad data files.

#include "shell_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using testing_support::readFileBytes;
using testing_support::TempDir;
using testing_support::writeFileBytes;

namespace {

// Starts the real program in a temporary folder for each test and judges it from outside: by exit
// status, the two output streams and the files it leaves. Tests with tables of cases run the
// program once for each row. Where files have to be read or made, the system's Python does it, so
// the program is not checked against its own reader or writer. Scripts and settings must be in the
// folder before the start, because the child finds them there.
const std::string kVersionLine = "Tavisol Corvantis Professional Version: 2.3.2 build 22956 (64 bit)";

// Read from a data file and compared byte for byte, so any change to the usage text has to be made
// there as well.
std::string usageText() {
    return readFileBytes(testing_support::dataPath("gui/usage.txt"));
}

// A script that writes what it was given as JSON, for Debian's interpreter to read back.
void writeDumpScript(const std::string& path) {
    writeFileBytes(path,
                   "import json, os, sys\n"
                   "import Corvantis\n"
                   "v = Corvantis.version\n"
                   "json.dump({'argv': sys.argv, 'env': dict(os.environ),\n"
                   "           'version': [v.major, v.minor, v.build]}, open('dump.json', 'w'))\n"
                   "print('script ran')\n");
}

// Settings lie below the test's own folder, so runs of different tests do not share them. The
// application name tells the current file from the former one.
std::string settingsFile(const std::string& folder, const std::string& application) {
    return folder + "/config/Tavisol/" + application + ".conf";
}

}  // namespace

TEST(Program, VersionQueriesAndUsage) {
    TempDir folder;
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const std::string usage = usageText();
    // With both dump options the version is printed and the build is not. The numbers here have to
    // match kVersionLine and the list that the script test expects.
    const std::vector<Case> cases = {
        {{"-dumpversion"}, "2.3.2\n"},
        {{"-dumpbuild"}, "22956\n"},
        {{"-dumpversion", "-dumpbuild"}, "2.3.2\n"},
        {{"-h"}, usage},
        {{"--help"}, usage},
        // A value option as the last argument, and "-r" without its script.
        {{"--email"}, usage},
        {{"-r"}, usage},
        // Help wins: the first pass fails before the version flags are looked at.
        {{"--version", "--help"}, usage},
    };
    for (const Case& c : cases) {
        const ProgramRun run = runCorvantis(folder.path(), c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments.front();
        EXPECT_EQ(run.out, c.out) << c.arguments.front();
    }

    // The version is answered before the mode is chosen: "--worker" alone is refused with status
    // 1, but together with "--version" it ends with 0.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--version"}, std::vector<std::string>{"--version", "--worker"}}) {
        const ProgramRun run = runCorvantis(folder.path(), arguments);
        EXPECT_EQ(run.status, 0);
        const std::vector<std::string> lines = textLines(run.out);
        ASSERT_EQ(lines.size(), 2u) << run.out;
        EXPECT_EQ(lines[0], kVersionLine);
        EXPECT_TRUE(std::regex_search(lines[1], std::regex("^Copyright .*Tavisol"))) << lines[1];
    }
}

TEST(Program, UsageDescriptionsStartAtColumn46) {
    TempDir folder;
    // awk counts the option lines and, among them, those without a blank in column 45 or with one
    // in column 46. Adding 0 prints an unset bad as 0 instead of nothing. A new option in the
    // usage text changes the expected 18.
    const std::string command = shellQuote(CORVANTIS_PROGRAM) +
                                " -h | awk '/^       [-]/ { n++; if (substr($0, 45, 1) != \" \" || "
                                "substr($0, 46, 1) == \" \") bad++ } END { print n \" \" bad+0 }'";
    const testing_support::CommandResult result = testing_support::runCommand(command);
    EXPECT_EQ(result.output, "18 0\n");
}

TEST(Program, ScriptRunSeesItsArgumentsAndTheModule) {
    TempDir folder;
    writeDumpScript(folder.file("s.py"));
    // "-i" and "--gui" are options of the program too. Placed behind the script name they have to
    // reach sys.argv untouched, with the script itself as the first entry.
    const ProgramRun run = runCorvantis(folder.path(), {"-r", "s.py", "a", "-i", "--gui"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("script ran"), std::string::npos);
    EXPECT_NE(run.out.find(kVersionLine), std::string::npos);
    // "-i" behind the script belongs to it: no console follows.
    EXPECT_EQ(run.out.find("Starting Interactive Python Console"), std::string::npos);

    const std::string checked = runSystemPython(
        "import json\n"
        "d = json.load(open(" +
        shellQuote(folder.file("dump.json")) +
        "))\n"
        "print(d['argv'], d['version'])\n");
    EXPECT_EQ(checked, "['s.py', 'a', '-i', '--gui'] [2, 3, 22956]\n");
}

TEST(Program, ScriptExitCodes) {
    TempDir folder;
    struct Case {
        std::string code;
        int status;
    };
    // The script's own exit status passes through, and an uncaught exception gives 1. A process
    // ended by a signal is reported as 128 plus the signal number, so SIGTERM (15) gives 143.
    const std::vector<Case> cases = {
        {"print('fine')\n", 0},
        {"import sys\nsys.exit(0)\n", 0},
        {"import sys\nsys.exit(7)\n", 7},
        {"raise ValueError('broken script')\n", 1},
        // Without a worker the signal keeps its earlier effect: the end of the process.
        {"import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n", 128 + 15},
    };
    for (const Case& c : cases) {
        writeFileBytes(folder.file("job.py"), c.code);
        const ProgramRun run = runCorvantis(folder.path(), {"-r", "job.py"});
        EXPECT_EQ(run.status, c.status) << c.code << run.err;
    }
    // The last case left the signal script in job.py, so the failing one is written again before
    // its error text is checked.
    writeFileBytes(folder.file("job.py"), "raise ValueError('broken script')\n");
    const ProgramRun failed = runCorvantis(folder.path(), {"-r", "job.py"});
    EXPECT_NE(failed.err.find("ValueError: broken script"), std::string::npos) << failed.err;

    const ProgramRun missing = runCorvantis(folder.path(), {"-r", "missing.py"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Can't open script: missing.py"), std::string::npos) << missing.err;
}

TEST(Program, InteractiveConsoleReadsStandardInput) {
    TempDir folder;
    // The last argument is fed to the child as standard input. No exit() is typed, so the end of
    // the input has to close the console with status 0.
    const ProgramRun run = runCorvantis(folder.path(), {"-i"}, {}, "print(6 * 7)\nimport Corvantis\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = textLines(run.out);
    // Other lines come before the console's greeting, so the search for the result starts at the
    // greeting, not at the top.
    const auto start = std::find(lines.begin(), lines.end(), "Starting Interactive Python Console");
    ASSERT_NE(start, lines.end()) << run.out;
    ASSERT_NE(start + 1, lines.end());
    EXPECT_EQ(*(start + 1), "Type exit() and press Enter to exit");
    EXPECT_NE(std::find(start, lines.end(), "42"), lines.end()) << run.out;

    // exit() typed in the console ends the program with its status.
    EXPECT_EQ(runCorvantis(folder.path(), {"-i"}, {}, "exit(5)\nprint('not reached')\n").status, 5);
}

TEST(Program, UnrecognizedArgumentKeepsTheScriptRun) {
    TempDir folder;
    writeFileBytes(folder.file("s.py"), "print('script ran')\n");
    // The unknown option costs a line on stdout, not on stderr, and neither stops the run nor
    // changes its status.
    const ProgramRun run = runCorvantis(folder.path(), {"--typo", "-r", "s.py"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Unrecognized parameter: --typo\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("script ran"), std::string::npos) << run.out;
}

TEST(Program, ModesOfLaterVersionsAreRefused) {
    TempDir folder;
    writeFileBytes(folder.file("s.py"), "print('script ran')\n");
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Order of precedence: "--worker" wins over "--gui", and "--gui" over a script. A bare start
    // or a project file alone also means the GUI.
    const std::vector<Case> cases = {
        {{}, "GUI mode is not available in this version\n"},
        {{"project.qlx"}, "GUI mode is not available in this version\n"},
        {{"--gui", "-r", "s.py"}, "GUI mode is not available in this version\n"},
        {{"--worker"}, "Network worker mode is not available in this version\n"},
        {{"--gui", "--worker"}, "Network worker mode is not available in this version\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = runCorvantis(folder.path(), c.arguments);
        EXPECT_EQ(run.status, 1);
        // Compared in full, so nothing else may be written to stderr before the refusal.
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(run.out.find("script ran"), std::string::npos);
    }
}

TEST(Program, HeadlessRunsChooseTheOffscreenPlatform) {
    TempDir folder;
    writeDumpScript(folder.file("env.py"));
    struct Case {
        std::map<std::string, std::string> environment;
        std::string platform;
    };
    // A platform set by the caller is kept; otherwise the run picks offscreen, whether or not
    // DISPLAY is set.
    const std::vector<Case> cases = {
        {{}, "offscreen"},
        {{{"QT_QPA_PLATFORM", "minimal"}}, "minimal"},
        // A display that does not answer must not abort the run.
        {{{"DISPLAY", ":99"}}, "offscreen"},
    };
    for (const Case& c : cases) {
        // Without this, a run that wrote no dump would be judged by the file of the case before
        // it.
        std::filesystem::remove(folder.file("dump.json"));
        const ProgramRun run = runCorvantis(folder.path(), {"-r", "env.py"}, c.environment);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string platform = runSystemPython(
            "import json\n"
            "print(json.load(open(" +
            shellQuote(folder.file("dump.json")) + "))['env'].get('QT_QPA_PLATFORM'))\n");
        EXPECT_EQ(platform, c.platform + "\n");
    }
}

TEST(Program, LegacySettingsAreImportedAndMigrated) {
    TempDir folder;
    writeFileBytes(folder.file("noop.py"), "pass\n");
    std::filesystem::create_directories(folder.path() + "/config/Tavisol");
    // Writes a settings file under the former application's name. optionxform = str keeps the
    // capitals in the keys, which configparser would otherwise turn to lower case. The backslashes
    // pass through C++ and then Python, so the key in the file contains a single one.
    runSystemPython(
        "import configparser\n"
        "c = configparser.ConfigParser()\n"
        "c.optionxform = str\n"
        "c['main'] = {'match_downscale': '2', 'texture_interpolation': '1', 'log_path': '/tmp/run.log',\n"
        "             'cloud\\\\password': 'secret', 'proxy\\\\password': 'secret2'}\n"
        "c['RefineMesh'] = {'iterations': '12'}\n"
        "c['AlignChunks'] = {'downscale': '8'}\n"
        "with open(" +
        shellQuote(settingsFile(folder.path(), "Quilloran Pro")) +
        ", 'w') as f:\n"
        "    c.write(f)\n");
    const ProgramRun run = runCorvantis(folder.path(), {"-r", "noop.py"});
    ASSERT_EQ(run.status, 0) << run.err;

    // A fallback of '-' marks a key that is absent. interpolation=None makes configparser take
    // percent signs in values literally.
    const std::string values = runSystemPython(
        "import configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform = str\n"
        "c.read(" +
        shellQuote(settingsFile(folder.path(), "Corvantis Pro")) +
        ")\n"
        "def get(section, key):\n"
        "    return c.get(section, key, fallback='-')\n"
        "print(get('MatchPhotos', 'downscale'), get('AlignChunks', 'downscale'),\n"
        "      get('BuildTexture', 'fill_holes'), get('RefineModel', 'iterations'),\n"
        "      get('main', 'match_downscale'), get('main', 'texture_interpolation'),\n"
        "      get('main', 'log_path'))\n"
        "print(any('password' in key for s in c.sections() for key in c[s]))\n");
    // match_downscale 2 has moved to MatchPhotos, texture_interpolation 1 to fill_holes in
    // BuildTexture, and iterations 12 from RefineMesh to RefineModel. AlignChunks and log_path
    // keep their places. The two old keys are gone from main, and False means that no password key
    // was taken over.
    EXPECT_EQ(values, "2 8 1 12 - - /tmp/run.log\nFalse\n");
    // The former application's file is never changed.
    EXPECT_NE(readFileBytes(settingsFile(folder.path(), "Quilloran Pro")).find("secret2"), std::string::npos);
}

TEST(Program, ReadOnlySettingsFileIsReportedAndWrittenLater) {
    TempDir folder;
    writeFileBytes(folder.file("noop.py"), "pass\n");
    // The first run creates the settings file that the rest of the test protects and later
    // updates.
    ASSERT_EQ(runCorvantis(folder.path(), {"-r", "noop.py"}).status, 0);
    const std::string file = settingsFile(folder.path(), "Corvantis Pro");
    ASSERT_TRUE(std::filesystem::exists(file));

    // Root writes read-only files all the same: the run then drops the permission override, as for a user.
    std::vector<std::string> wrapper;
    // setpriv takes both capabilities out of the bounding set, so the program it starts cannot
    // regain them, even as root. For other users the wrapper stays empty and the program starts
    // directly.
    if (geteuid() == 0) {
        ASSERT_TRUE(testing_support::haveTool("setpriv"));
        wrapper = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    }
    ::chmod(file.c_str(), 0444);
    ::chmod((folder.path() + "/config/Tavisol").c_str(), 0555);
    // A run that changes nothing has nothing to write.
    const ProgramRun unchanged = runCorvantis(folder.path(), {"-r", "noop.py"}, {}, "", wrapper);
    EXPECT_EQ(unchanged.err.find("Can't save settings"), std::string::npos) << unchanged.err;
    // "--root" changes a setting, so this run does have something to write. The folder is
    // read-only as well, since in a writable one the file could be replaced by renaming another
    // over it.
    const ProgramRun refused =
        runCorvantis(folder.path(), {"--root", folder.file("shared"), "-r", "noop.py"}, {}, "", wrapper);
    // Settings that cannot be saved are reported, but do not turn a successful script run into a
    // failed one.
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_NE(refused.err.find("Can't save settings: Permisson denied\nSettings file: " + file + "\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(readFileBytes(file).find("root_path"), std::string::npos);

    ::chmod((folder.path() + "/config/Tavisol").c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    const ProgramRun saved =
        runCorvantis(folder.path(), {"--root", folder.file("shared"), "-r", "noop.py"}, {}, "", wrapper);
    EXPECT_EQ(saved.err.find("Can't save settings"), std::string::npos) << saved.err;
    // With the permissions restored, the same arguments have to store the folder. The key contains
    // one backslash once C++ and Python have both read the literal.
    const std::string root = runSystemPython(
        "import configparser\n"
        "c = configparser.ConfigParser(interpolation=None)\n"
        "c.read(" +
        shellQuote(file) +
        ")\n"
        "print(c.get('main', 'network\\\\root_path'))\n");
    EXPECT_EQ(root, folder.file("shared") + "\n");
}

TEST(Program, SystemInformationMatchesTheMachine) {
    TempDir folder;
    writeFileBytes(folder.file("noop.py"), "pass\n");
    const ProgramRun run = runCorvantis(folder.path(), {"-r", "noop.py"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string ram, cpu;
    for (const std::string& line : textLines(run.out)) {
        // rfind with position 0 only tests the start of the line. Should several lines match, the
        // last one is kept.
        if (line.rfind("RAM: ", 0) == 0) ram = line;
        if (line.rfind("CPU family: ", 0) == 0) cpu = line;
    }
    // The platform belongs on the second line; at() throws if the output is shorter.
    EXPECT_EQ(textLines(run.out).at(1), "Platform: Linux");
    // Works out the two expected lines from /proc. MemTotal is in units of 1024 bytes, and the
    // number of decimals depends on the size: 16384000 gives 15.625 GB and prints as 15.6, up to
    // 10 GB there are two decimals, and up to 1 GB it is whole megabytes. setdefault keeps the
    // values of the first processor listed.
    const std::string expected = runSystemPython(
        "total = 0\n"
        "for line in open('/proc/meminfo'):\n"
        "    if line.startswith('MemTotal:'):\n"
        "        total = int(line.split()[1]) * 1024\n"
        "if total > 10 * 2**30:\n"
        "    print('RAM: %.1f GB' % (total / 2**30))\n"
        "elif total > 2**30:\n"
        "    print('RAM: %.2f GB' % (total / 2**30))\n"
        "else:\n"
        "    print('RAM: %d MB' % round(total / 2**20))\n"
        "fields = {}\n"
        "for line in open('/proc/cpuinfo'):\n"
        "    if ':' in line:\n"
        "        key, value = line.split(':', 1)\n"
        "        fields.setdefault(key.strip(), value.strip())\n"
        "print('CPU family: %s model: %s' % (fields.get('cpu family'), fields.get('model')))\n");
    const std::vector<std::string> lines = textLines(expected);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(ram, lines[0]);
    ASSERT_FALSE(cpu.empty()) << run.out;
    // The added blank makes the model number end here, so an expected "model: 1" does not match
    // "model: 15".
    EXPECT_EQ(cpu.substr(0, lines[1].size() + 1), lines[1] + " ");
    EXPECT_TRUE(std::regex_match(cpu, std::regex(".* signature: [0-9A-F]+h"))) << cpu;
}

TEST(Program, BadSettingsAndDataFilesDoNotStopTheStart) {
    TempDir folder;
    writeFileBytes(folder.file("noop.py"), "print('script ran')\n");
    std::filesystem::create_directories(folder.path() + "/config/Tavisol");
    // Values of the wrong kind, numbers too large for an integer, broken variants, a very long
    // string and a line without a key. No message is expected for them; the run just has to reach
    // its script and end with 0.
    writeFileBytes(settingsFile(folder.path(), "Corvantis Pro"),
                   "[main]\n"
                   "network\\port=not a number\n"
                   "project_compression=99999999999999999999999999\n"
                   "default_model_color=@Variant(\\0\\0\\0\\x43\\xff\\xff)\n"
                   "log_enable=@Variant(garbage\n"
                   "language=" +
                       std::string(5000, 'x') +
                       "\n"
                       "gpu_mask=-99999999999999999\n"
                       "[MatchPhotos]\n"
                       "=\n");
    const std::string data = folder.path() + "/data/Tavisol/Corvantis Pro";
    std::filesystem::create_directories(data + "/geoids");
    std::filesystem::create_directories(data + "/crs");
    writeFileBytes(data + "/geoids/broken.tif", "not a grid");
    writeFileBytes(data + "/crs/broken.prj", "PROJCS[broken");
    writeFileBytes(data + "/crs/broken.zip", "not an archive");
    // Builds a real archive with one usable definition, one broken one and a file with another
    // extension, so that entries are judged one by one and not as a whole archive.
    runSystemPython(
        "import zipfile\n"
        "with zipfile.ZipFile(" +
        shellQuote(data + "/crs/systems.zip") +
        ", 'w') as z:\n"
        "    z.writestr('good.prj', 'GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
        "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]')\n"
        "    z.writestr('bad.prj', 'nonsense')\n"
        "    z.writestr('readme.txt', 'nonsense')\n");

    const ProgramRun run = runCorvantis(folder.path(), {"-r", "noop.py"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("script ran"), std::string::npos);
    // The grid is reported on stderr, while coordinate system files that fail to load are named on
    // stdout, so the two streams are searched separately.
    EXPECT_NE(run.err.find("Can't load geodetic grid: " + data + "/geoids/broken.tif\n"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Unsupported coordinate system\n"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("Can't load coordinate systems: " + data + "/crs/broken.zip\n"), std::string::npos)
        << run.out;
    // An entry inside an archive is reported by its own name, an unreadable archive by its full
    // path.
    EXPECT_NE(run.out.find("Can't load coordinate systems: bad.prj\n"), std::string::npos) << run.out;
    // Neither name may appear: the valid definition gives no reason for a message, and the text
    // file is passed over in silence.
    EXPECT_EQ(run.out.find("good.prj"), std::string::npos);
    EXPECT_EQ(run.out.find("readme.txt"), std::string::npos);
}
