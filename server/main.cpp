// corvantis-server: the processing server program. It parses its command line, sets up crash reporting,
// describes the machine, chooses the database and runs the cluster server until SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/crash_context.h"
#include "core/crash_handler.h"
#include "core/file_system.h"
#include "core/output_interceptor.h"
#include "core/system_info.h"
#include "server/cluster_server.h"
#include "server/database_odbc.h"
#include "server/server_options.h"

namespace {

// Where crash reports go; the reporter program asks before it sends one unless --auto-submit is given.
const char kCrashReportUrl[] = "https://crash.tavisol.com/submit";

void printLine(const std::string& text) {
    std::cout << text << std::endl;
}

// "sqlite://" and the percent-encoded absolute path.
std::string sqliteFileUrl(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "sqlite://";
    // Works on unsigned bytes: a space becomes %20, and a character stored as the UTF-8 bytes C3
    // A9 becomes %C3%A9. With a signed char, the shift below could give a negative index into the
    // digits. The slash passes unencoded, so the path keeps its separators.
    for (unsigned char c : path) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void describeMachine() {
    printLine(serverBanner());
    printLine("Platform: Linux");
    std::string cpu = cpuBrandName();
    if (!cpu.empty()) {
        // Stored before the class suffix is appended, so crash reports carry the bare processor
        // name.
        setCrashAnnotation("CPU", cpu);
        switch (cpuClass()) {
        case CpuClass::Laptop: cpu += " (laptop)"; break;
        case CpuClass::Desktop: cpu += " (desktop)"; break;
        case CpuClass::Server: cpu += " (server)"; break;
        default: break;
        }
        printLine("CPU: " + cpu);
    }
    const std::uint32_t signature = cpuSignature().first;
    if (signature != 0) {
        // The signature packs base and extended fields. For 906EAh the family is 6 + 0 = 6 and the
        // model 9 * 16 + 14 = 158. A signature of zero skips the line altogether.
        const unsigned family = ((signature >> 8) & 0xF) + ((signature >> 20) & 0xFF);
        const unsigned model = ((signature >> 16) & 0xF) * 16 + ((signature >> 4) & 0xF);
        char text[96];
        std::snprintf(text, sizeof text, "CPU family: %u model: %u signature: %Xh", family, model, signature);
        printLine(text);
    }
    MemoryUsage memory;
    if (processMemoryUsage(memory)) {
        const std::string ram = formatSystemMemory(memory.total);
        if (!ram.empty())
            printLine("RAM: " + ram);
    }
    printLine("Starting Corvantis Server");
}

// Runs in signal context, so what stop() does must be limited to async-signal-safe work. The
// server is looked up through instance() because a signal handler gets no argument for it.
void onTerminateSignal(int) {
    if (network::ClusterServer* server = network::ClusterServer::instance())
        server->stop();
}

// The result becomes the exit code in main. The machine description is printed before the
// interceptors exist, so it does not pass through the server's output handler.
bool runServer(const CommandLineParams& params) {
    describeMachine();
    std::vector<std::string> hosts = params.hosts;
    // Without an address the server stays on this machine; other machines reach it once the operator names
    // an address to listen on.
    if (hosts.empty())
        hosts.push_back("127.0.0.1");
    network::registerOdbcBackend();
    try {
        network::ClusterServer server;
        server.setServerVersion(VersionNumber{kServerVersionMajor, kServerVersionMinor, kServerVersionPatch, kServerBuild});
        server.setVerbose(params.verbose);
        server.setSchedulingMode(params.scheduling_mode);
        server.setDefaultWorkerLimit(params.default_worker_limit);
        server.setWorkerLimitPerNode(params.worker_limit_per_node);
        server.setResumeWorkers(params.resume_workers);
        // An empty value leaves the server's own setting in place.
        if (!params.fail_on_error.empty())
            server.setFailOnError(params.fail_on_error);
        if (!params.pause_worker_on_error.empty())
            server.setPauseWorkerOnError(params.pause_worker_on_error);
        signal(SIGTERM, onTerminateSignal);
        // A write to a connection that the peer has closed then returns an error instead of ending
        // the process.
        signal(SIGPIPE, SIG_IGN);

        // An explicit URL wins over the no-database option, which in turn wins over the file in
        // the user's data folder.
        std::string url = params.database_url;
        if (url.empty() && params.no_database)
            url = "sqlite::memory:";
        if (url.empty()) {
            // A relative XDG_DATA_HOME is ignored, since it would depend on the working directory.
            // With HOME=/srv/app and no XDG_DATA_HOME, the base folder is /srv/app/.local/share.
            const char* xdg = std::getenv("XDG_DATA_HOME");
            const char* home = std::getenv("HOME");
            std::string folder;
            if (xdg && xdg[0] == '/')
                folder = xdg;
            else if (home && home[0])
                folder = std::string(home) + "/.local/share";
            if (folder.empty()) {
                std::cerr << "Can't get database path" << std::endl;
                return false;
            }
            folder += "/Tavisol/CorvantisServer";
            filesystem::createDirectories(folder);
            url = sqliteFileUrl(folder + "/server.db");
        }
        server.setDatabaseUrl(url);
        server.setClearDatabase(params.clear_database);
        server.setTablePrefix(params.table_prefix);

        // Declared after the server and so destroyed before it, which keeps them from outliving
        // the object they are connected to.
        OutputInterceptor output, errors;
        output.intercept(std::cout, true, params.timestamp);
        errors.intercept(std::cerr, true, params.timestamp);
        output.connect(&server, &network::ClusterServer::onOutput);
        errors.connect(&server, &network::ClusterServer::onError);
        bool result = false;
        // Caught here, while std::cerr is still intercepted, so that the message also reaches
        // onError. The outer handler prints failures of the set-up.
        try {
            result = server.run(hosts);
        } catch (const std::exception& error) {
            std::cerr << "Error: " << error.what() << std::endl;
        }
        // The streams are flushed while the server is still connected, then disconnected, then
        // given back. In another order the last buffered text could miss the server.
        std::cout.flush();
        std::cerr.flush();
        output.disconnect(&server);
        errors.disconnect(&server);
        output.restore();
        errors.restore();
        return result;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CommandLineParams params;
    if (!params.parse(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    // The version queries end the program before crash reporting is set up or a database is
    // opened. If several are given, the first one tested here wins.
    if (params.dump_version) {
        std::cout << kServerVersionMajor << "." << kServerVersionMinor << "." << kServerVersionPatch << std::endl;
        return 0;
    }
    if (params.dump_build) {
        std::cout << kServerBuild << std::endl;
        return 0;
    }
    if (params.show_version) {
        std::cout << "Tavisol Corvantis Server Version: " << kServerVersionMajor << "." << kServerVersionMinor << "."
                  << kServerVersionPatch << " build " << kServerBuild << " (" << sizeof(void*) * 8 << " bit)\n"
                  << "Copyright (C) Tavisol. All rights reserved." << std::endl;
        return 0;
    }
    if (!params.crash_email.empty())
        setCrashEmail(params.crash_email);
    if (!params.crash_comment.empty())
        setCrashComments(params.crash_comment);
    if (params.auto_submit)
        setCrashAutoSubmit(1);
    // The details are set before the handler is installed, so that a crash during start-up already
    // carries them.
    setCrashVendor("Tavisol");
    setCrashProductName("Corvantis Server");
    setCrashVersion(kServerVersionMajor, kServerVersionMinor, kServerVersionPatch, kServerBuild);
    setCrashServerUrl(kCrashReportUrl);
    setCrashExecutablePath(params.program_path);
    installCrashHandler();
    return runServer(params) ? 0 : 1;
}
