/*
 * Composes file errors for throwing and prints swallowed ones. The printers all end in
 * printErrorLine, and the "once" variants first pass through a process-wide set of texts.
 */
#include "core/exceptions.h"

#include <iostream>
#include <mutex>
#include <set>

void throwFileError(const std::string& message, int code, const std::string& path) {
    const std::error_category& category = std::system_category();
    if (code != 0) {
        // On Linux, code 2 with path a.xml gives "message: No such file or directory (2): a.xml".
        std::string systemText = category.message(code) + " (" + std::to_string(code) + ")";
        throw file_io_error(message + ": " + systemText + ": " + path, code, category);
    }
    throw file_io_error(message + ": " + path, code, category);
}

void printErrorLine(const std::string& text) noexcept {
    try {
        std::cerr << "Error: " << text << std::endl;
    } catch (...) {
        // The error stream itself failed; there is nowhere left to report to.
    }
}

void printError(const std::string& text) noexcept {
    if (!text.empty()) printErrorLine(text);
}

void printException(const std::exception& e) noexcept {
    const char* text = e.what();
    if (text && *text) printErrorLine(text);
}

void printErrorOnce(const std::string& text) noexcept {
    if (text.empty()) return;
    try {
        static std::mutex lock;
        static std::set<std::string> printed;
        {
            // The lock covers only the set and is released before the slower write, so lines from
            // different threads may print in another order than recorded.
            std::lock_guard<std::mutex> guard(lock);
            if (!printed.insert(text).second) return;
        }
        printErrorLine(text);
    } catch (...) {
        // Out of memory while recording the text: print it anyway rather than lose it.
        printErrorLine(text);
    }
}

void printExceptionOnce(const std::exception& e) noexcept {
    // A null pointer must not reach the std::string conversion; printErrorOnce itself drops an
    // empty text.
    const char* text = e.what();
    if (text) printErrorOnce(text);
}
