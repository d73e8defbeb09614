#pragma once

// Capture of a standard stream. Everything written to the captured stream is collected, each line stamped
// with the local time ("%Y-%m-%d %H:%M:%S" and a blank), and at every flush handed to the listeners (the
// application's console pane and log window). The text can also pass through to the terminal, as written
// or with the same stamps. The most recent output is kept for crash reports.

#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "core/signal.h"

class OutputInterceptor {
public:
    // The buffer installed in the captured stream. It has no put area: every character reaches overflow or
    // xsputn, each under the buffer's lock, so text from several threads is never torn apart.
    class output_stream : public std::streambuf {
    public:
        output_stream(OutputInterceptor* owner, std::streambuf* passThrough, bool timestamps);
        ~output_stream() override = default;

        void setPassThrough(std::streambuf* passThrough);
        void setTimestamps(bool timestamps);

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
        int sync() override;

    private:
        void stampPending();

        std::mutex mutex_;
        std::string pending_;
        std::streambuf* passThrough_;
        bool timestamps_;
        bool atLineStart_ = true;
        OutputInterceptor* owner_;
    };

    OutputInterceptor() = default;
    OutputInterceptor(const OutputInterceptor&) = delete;
    OutputInterceptor& operator=(const OutputInterceptor&) = delete;
    ~OutputInterceptor();

    // Captures the stream (restoring an earlier capture first). With passThrough the stream's current buffer
    // keeps receiving the text; with timestamps it receives the stamped text at each flush instead of every
    // character as written.
    void intercept(std::ostream& stream, bool passThrough, bool timestamps);
    // Gives the stream its buffer back; text not yet flushed is dropped.
    void restore();
    void setPassThrough(bool passThrough);
    void setTimestamps(bool timestamps);
    bool isAttached() const { return stream_ != nullptr; }

    // Listeners are connected at start-up, before other threads write. They may be called from several
    // threads at once and must be thread-safe.
    template <class Dest> void connect(Dest* listener, void (Dest::*method)(const std::string&)) {
        listeners_.connect(listener, method);
    }
    template <class Dest> void disconnect(Dest* listener) { listeners_.disconnect(listener); }
    void emit(const std::string& text) { listeners_.emit(text); }

private:
    sigslot::signal1<const std::string&> listeners_;
    std::streambuf* saved_ = nullptr;
    std::ostream* stream_ = nullptr;
    std::unique_ptr<output_stream> buffer_;
};

// The first 19 characters read "yyyy-MM-dd hh:mm:ss" (a digit for each letter).
bool isTimestampPrefix(const std::string& line);
// Removes carriage returns and splits at "\n" keeping empty pieces (none for an empty text); with
// stripTimestamps a stamped piece loses its stamp and the blank after it.
std::vector<std::string> splitLogLines(const std::string& text, bool stripTimestamps);
// Each line as an HTML span that keeps white space, its stamp in grey; `colour` colours the whole line.
std::string logToHtml(const std::string& text, const std::string& colour);
