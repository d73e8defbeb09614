/*
 * Runs a script or an interactive prompt against a new document and turns the outcome into an exit
 * code. The document and the console handler are put in place before the engine is initialised.
 */
#include "gui/console_mode.h"

#include "core/exceptions.h"
#include "document/workspace.h"
#include "gui/application.h"
#include "gui/command_line.h"
#include "python/script_engine.h"

#include <iostream>

int runInteractiveConsole(const CommandLineOptions& options) {
    logSystemInfo();
    Application::setDocument(Workspace::create());

    PythonEngine* engine = PythonEngine::instance();
    // There may be no application object; the handler then gets null services.
    Application* application = Application::instance();
    engine->setHandler(std::make_shared<PyHandlerConsole>(PyHandlerConsole::Mode::Console,
                                                          application ? application->services() : nullptr));
    int code = 0;
    try {
        engine->initialise();
        if (!options.scriptPath.empty()) {
            // Caught here so that the outer handler does not print a script failure a second time.
            try {
                engine->runScript(options.scriptPath, options.scriptArguments, std::string());
            } catch (const std::exception&) {
                // The engine has reported why (the script could not be opened, or its traceback).
                code = 1;
            }
        } else {
            std::cout << "Starting Interactive Python Console" << std::endl;
            std::cout << "Type exit() and press Enter to exit" << std::endl;
            engine->runInteractive();
        }
    } catch (const std::exception& e) {
        printException(e);
        code = 1;
    }
    // Also reached after a failed script or a failed initialise().
    engine->finalise();
    return code;
}
