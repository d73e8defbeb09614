#include "core/crash_context.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr std::size_t kAnnotationSize = 10000;
constexpr std::size_t kLogSize = 16384;

std::atomic<bool> enabled{false};
std::mutex contextLock;
char annotationText[kAnnotationSize];
// Ascending thread id order is the order of the report.
std::map<std::uint64_t, std::string> threadNotes;
char logRing[kLogSize];
std::uint64_t logTotal = 0;
std::uint64_t logPosition = 0;

std::uint64_t kernelThreadId() { return static_cast<std::uint64_t>(syscall(SYS_gettid)); }

void appendRingTo(std::string& out) {
    if (logTotal == 0) return;
    out += "XLog=";
    if (logPosition < logTotal) out.append(logRing + logPosition, logTotal - logPosition);
    if (logPosition != 0) out.append(logRing, logPosition);
    out += '\n';
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::size_t crashContextPush(const char* text) {
    if (!enabled.load()) return 0;
    const std::uint64_t id = kernelThreadId();
    std::lock_guard<std::mutex> lock(contextLock);
    std::string& note = threadNotes[id];
    const std::size_t length = note.size();
    if (length > 0) note += "\\n";
    if (text) note += text;
    return length;
}

void crashContextPop(std::size_t length) {
    if (!enabled.load()) return;
    const std::uint64_t id = kernelThreadId();
    std::lock_guard<std::mutex> lock(contextLock);
    std::string& note = threadNotes[id];
    if (length < note.size()) note.resize(length);
}

void setCrashAnnotation(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(contextLock);
    std::map<std::string, std::string> pairs;
    const char* text = annotationText;
    const char* end = text + strnlen(annotationText, kAnnotationSize);
    while (text < end) {
        const char* lineEnd = static_cast<const char*>(std::memchr(text, '\n', static_cast<std::size_t>(end - text)));
        if (!lineEnd) lineEnd = end;
        const std::string line(text, lineEnd);
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            pairs[line] = std::string();
        else
            pairs[line.substr(0, equals)] = line.substr(equals + 1);
        text = lineEnd < end ? lineEnd + 1 : end;
    }
    pairs[key] = value;
    std::string serialised;
    for (const auto& [k, v] : pairs) serialised += k + "=" + v + "\n";
    if (serialised.size() > kAnnotationSize - 1) return;
    std::memcpy(annotationText, serialised.data(), serialised.size());
    annotationText[serialised.size()] = '\0';
}

std::string escapeCrashText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

std::string unescapeCrashText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) break;
        const char next = text[++i];
        if (next == '\\')
            out += '\\';
        else if (next == 'n')
            out += '\n';
        else if (next == 't')
            out += '\t';
    }
    return out;
}

void appendCrashLog(const std::string& text) {
    if (!enabled.load() || text.empty()) return;
    const std::string escaped = escapeCrashText(text);
    std::lock_guard<std::mutex> lock(contextLock);
    const char* data = escaped.data();
    std::size_t left = escaped.size();
    // Only the last ring's worth can survive; skip what would be overwritten within this call anyway.
    if (left > kLogSize) {
        const std::size_t skipped = left - kLogSize;
        logPosition = (logPosition + skipped) % kLogSize;
        logTotal += skipped;
        data += skipped;
        left = kLogSize;
    }
    while (left > 0) {
        std::size_t chunk;
        if (logPosition < kLogSize) {
            chunk = std::min<std::size_t>(left, kLogSize - logPosition);
            std::memcpy(logRing + logPosition, data, chunk);
            logPosition += chunk;
        } else {
            chunk = std::min<std::size_t>(left, kLogSize);
            std::memcpy(logRing, data, chunk);
            logPosition = chunk;
        }
        logTotal += chunk;
        data += chunk;
        left -= chunk;
    }
    if (logTotal > kLogSize) logTotal = kLogSize;
}

std::string crashReportText() {
    std::lock_guard<std::mutex> lock(contextLock);
    std::string out(annotationText, strnlen(annotationText, kAnnotationSize));
    for (const auto& [id, note] : threadNotes) {
        if (note.empty()) continue;
        out += "Backtrace_" + std::to_string(id) + "=" + note + "\n";
    }
    appendRingTo(out);
    return out;
}

void setCrashContextEnabled(bool on) { enabled.store(on); }

bool crashContextEnabled() { return enabled.load(); }

namespace crash_detail {

bool crashAnnotationsEmpty() { return annotationText[0] == '\0'; }

bool writeCrashReportUnlocked(int fd) {
    // The crashed thread may have been inside an update: bring the counters back into range first.
    if (logTotal > kLogSize) logTotal = kLogSize;
    if (logPosition > kLogSize - 1) logPosition = 0;

    bool ok = writeAll(fd, annotationText, strnlen(annotationText, kAnnotationSize));
    static char prefix[100];
    for (const auto& [id, note] : threadNotes) {
        if (note.empty()) continue;
        // "Backtrace_<id>=" by hand: the formatting functions of the C library are not safe here.
        char digits[24];
        int count = 0;
        std::uint64_t value = id;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 24);
        std::size_t length = 0;
        const char head[] = "Backtrace_";
        std::memcpy(prefix, head, sizeof head - 1);
        length = sizeof head - 1;
        while (count > 0) prefix[length++] = digits[--count];
        prefix[length++] = '=';
        ok = writeAll(fd, prefix, length) && ok;
        ok = writeAll(fd, note.data(), note.size()) && ok;
        ok = writeAll(fd, "\n", 1) && ok;
    }
    if (logTotal != 0) {
        ok = writeAll(fd, "XLog=", 5) && ok;
        if (logPosition < logTotal) ok = writeAll(fd, logRing + logPosition, logTotal - logPosition) && ok;
        if (logPosition != 0) ok = writeAll(fd, logRing, logPosition) && ok;
        ok = writeAll(fd, "\n", 1) && ok;
    }
    return ok;
}

}  // namespace crash_detail
