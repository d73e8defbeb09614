// A small host of the embedded interpreter for the scripting tests that need a process of their own: a fresh
// interpreter, a failed start, the end of the process by SystemExit, the interactive loop.
//
//   python_script_host [--home DIR] [--worker] -r SCRIPT [ARGS...]   run a script (console runner)
//   python_script_host [--home DIR] [--worker] -t SCRIPT LINE        run a task script with an argument line
//   python_script_host [--home DIR] -c CODE                          run source text
//   python_script_host [--home DIR] -i                               interactive loop on standard input

#include "core/exceptions.h"
#include "python/script_engine.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe");
    std::string home = (program.parent_path() / "python").string();
    auto mode = PyHandlerConsole::Mode::Console;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--home" && i + 1 < argc)
            home = argv[++i];
        else if (arg == "--worker")
            mode = PyHandlerConsole::Mode::Worker;
        else
            break;
    }
    if (i >= argc) {
        std::cerr << "usage: python_script_host [--home DIR] [--worker] (-r SCRIPT ARGS | -t SCRIPT LINE | -c CODE | -i)"
                  << std::endl;
        return 2;
    }

    PythonEngine* engine = PythonEngine::instance();
    engine->setHome(home);
    engine->setProgramName(program.string());
    engine->setHandler(std::make_shared<PyHandlerConsole>(mode));
    engine->initialise();

    const std::string action = argv[i++];
    int status = 0;
    try {
        if (action == "-r" && i < argc) {
            std::vector<std::string> args(argv + i, argv + argc);
            engine->runScript(args.front(), args, "");
        } else if (action == "-t" && i < argc) {
            engine->runTaskScript(argv[i], i + 1 < argc ? argv[i + 1] : "", "");
        } else if (action == "-c" && i < argc) {
            engine->runScript("<string>", {"<string>"}, argv[i]);
        } else if (action == "-i") {
            std::cout << "Starting Interactive Python Console" << std::endl;
            engine->runInteractive();
        } else {
            std::cerr << "unknown action " << action << std::endl;
            status = 2;
        }
    } catch (const std::exception& e) {
        printException(e);
        status = 1;
    }
    engine->finalise();
    return status;
}
