/*
 * Swaps a stream's buffer for one that collects text until the stream is flushed. Writes append to
 * the pending text and, without terminal stamps, pass it on at once. A flush copies the raw text
 * to the crash log, stamps its lines, forwards them if the terminal wants stamps, and finally
 * calls the listeners. One mutex guards the pending text and settings, but is released before the
 * listeners run. The log helpers recognise the same stamp layout when they split text or turn it
 * into HTML.
 */
#include "core/output_interceptor.h"

#include <algorithm>
#include <ctime>

#include "core/crash_context.h"
#include "core/join_strings.h"
#include "core/number_text.h"
#include "core/text_utils.h"

namespace {

std::string currentStamp() {
    return formatLocalTime(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

// ---- the stream buffer ----

OutputInterceptor::output_stream::output_stream(OutputInterceptor* owner, std::streambuf* passThrough, bool timestamps)
    : passThrough_(passThrough), timestamps_(timestamps), owner_(owner) {}

void OutputInterceptor::output_stream::setPassThrough(std::streambuf* passThrough) {
    std::lock_guard<std::mutex> guard(mutex_);
    passThrough_ = passThrough;
}

void OutputInterceptor::output_stream::setTimestamps(bool timestamps) {
    std::lock_guard<std::mutex> guard(mutex_);
    timestamps_ = timestamps;
}

OutputInterceptor::output_stream::int_type OutputInterceptor::output_stream::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return c;
    std::lock_guard<std::mutex> guard(mutex_);
    const char ch = traits_type::to_char_type(c);
    // With stamps on, the terminal must wait for the flush, because stamps are only added there.
    if (passThrough_ && !timestamps_)
        passThrough_->sputc(ch);
    pending_ += ch;
    return c;
}

std::streamsize OutputInterceptor::output_stream::xsputn(const char* s, std::streamsize n) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (passThrough_ && !timestamps_)
        passThrough_->sputn(s, n);
    pending_.append(s, static_cast<size_t>(n));
    return n;
}

// Needs the mutex held and pending text that is not empty. All lines of one flush get the same
// stamp, the time of the flush and not of the writing.
void OutputInterceptor::output_stream::stampPending() {
    std::vector<std::string> pieces = splitLines(pending_);
    const std::string stamp = currentStamp();
    // A line may arrive over several flushes: "ab" followed by "c\n" gets one stamp, in front of
    // "ab".
    if (atLineStart_) {
        pieces.front() = stamp + " " + pieces.front();
        atLineStart_ = false;
    }
    // An empty last piece means the text ended with a newline. Removing it keeps the join from
    // placing a stamp after that newline; the next text brings its own.
    if (pieces.back().empty()) {
        pieces.pop_back();
        if (!pieces.empty())
            pieces.back() += "\n";
        atLineStart_ = true;
    }
    pending_ = joinStrings(pieces, "\n" + stamp + " ");
}

int OutputInterceptor::output_stream::sync() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The crash report keeps the console tail as written, before any stamp.
        appendCrashLog(pending_);
        // The terminal already has the raw text in this case, so stamping now affects only what
        // the listeners receive.
        if (!timestamps_) {
            if (passThrough_)
                passThrough_->pubsync();
            if (!pending_.empty())
                stampPending();
        } else {
            if (!pending_.empty())
                stampPending();
            if (passThrough_) {
                passThrough_->sputn(pending_.data(), static_cast<std::streamsize>(pending_.size()));
                passThrough_->pubsync();
            }
        }
        // Empties the pending text while still locked, so that whatever other threads write from
        // here on belongs to the next flush.
        text.swap(pending_);
    }
    // Outside the lock: a listener may itself write to the stream.
    if (!text.empty() && owner_)
        owner_->emit(text);
    return 0;
}

// ---- the interceptor ----

OutputInterceptor::~OutputInterceptor() {
    restore();
}

void OutputInterceptor::intercept(std::ostream& stream, bool passThrough, bool timestamps) {
    // Without this, replacing the buffer below would destroy the one still installed in the
    // earlier stream, and the saved original would be lost.
    if (stream_)
        restore();
    buffer_ = std::make_unique<output_stream>(this, passThrough ? stream.rdbuf() : nullptr, timestamps);
    saved_ = stream.rdbuf(buffer_.get());
    stream_ = &stream;
}

void OutputInterceptor::restore() {
    if (!stream_)
        return;
    // The stream must get its own buffer back before ours is destroyed, or it would be left
    // pointing at freed memory.
    stream_->rdbuf(saved_);
    buffer_.reset();
    saved_ = nullptr;
    stream_ = nullptr;
}

void OutputInterceptor::setPassThrough(bool passThrough) {
    // The saved original buffer serves as the target, so pass-through can be turned on even if the
    // capture began without it.
    if (buffer_)
        buffer_->setPassThrough(passThrough ? saved_ : nullptr);
}

void OutputInterceptor::setTimestamps(bool timestamps) {
    if (buffer_)
        buffer_->setTimestamps(timestamps);
}

// ---- log lines ----

bool isTimestampPrefix(const std::string& line) {
    // Each 'd' stands for a digit; the other characters must match exactly.
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    if (line.size() < 19)
        return false;
    for (size_t i = 0; i < 19; ++i) {
        const char c = line[i];
        if (pattern[i] == 'd' ? !(c >= '0' && c <= '9') : c != pattern[i])
            return false;
    }
    return true;
}

std::vector<std::string> splitLogLines(const std::string& text, bool stripTimestamps) {
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            cleaned += c;
    if (cleaned.empty())
        return {};
    std::vector<std::string> pieces = split(cleaned, "\n", true);
    // Removes 20 characters, the stamp of 19 and its blank; a line holding only the stamp becomes
    // empty.
    if (stripTimestamps)
        for (std::string& piece : pieces)
            if (isTimestampPrefix(piece))
                piece.erase(0, std::min<size_t>(20, piece.size()));
    return pieces;
}

std::string logToHtml(const std::string& text, const std::string& colour) {
    const std::vector<std::string> pieces = splitLogLines(text, false);
    const std::string style = colour.empty() ? std::string() : " color: " + colour;
    std::string html;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string piece = pieces[i];
        // The ampersand has to come first, otherwise the "&" of "&lt;" would itself be escaped
        // into "&amp;lt;".
        replaceAll(piece, "&", "&amp;");
        replaceAll(piece, ">", "&gt;");
        replaceAll(piece, "<", "&lt;");
        replaceAll(piece, "'", "&#039;");
        replaceAll(piece, "\"", "&quot;");
        // Testing after the escaping is fine, since a stamp contains none of the replaced
        // characters and keeps its 19 positions.
        if (isTimestampPrefix(piece))
            piece = "<span style=\"color: grey\">" + piece.substr(0, 19) + "</span>" + piece.substr(19);
        // The newline goes inside the span, where "white-space: pre" shows it as a line break; the
        // last piece gets none.
        html += "<span style=\"white-space: pre;" + style + "\">" + piece + (i + 1 < pieces.size() ? "\n" : "") +
                "</span>";
    }
    return html;
}
