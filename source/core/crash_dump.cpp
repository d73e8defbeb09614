#include "core/crash_dump.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kStackBytes = 64 * 1024;

struct sigaction previousActions[kSignalCount];
char dumpFolder[kPathSize];
char dumpPath[kPathSize];
CrashDumpCallback dumpCallback = nullptr;
void* callbackContext = nullptr;
std::atomic<bool> handlerInstalled{false};
std::atomic<int> handlingThread{0};
void* altStack = nullptr;
std::size_t altStackSize = 0;

// --- formatting without the C library ---------------------------------------------------------------------

struct Writer {
    int fd;
    bool ok = true;

    void bytes(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (ok && size > 0) {
            const ssize_t n = ::write(fd, p, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                return;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
    }
    void text(const char* s) { bytes(s, std::strlen(s)); }
    void decimal(long long value) {
        char digits[24];
        int count = 0;
        unsigned long long v = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
        do {
            digits[count++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (value < 0) digits[count++] = '-';
        char out[24];
        for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
        bytes(out, static_cast<std::size_t>(count));
    }
    void hex(std::uint64_t value) {
        char out[18] = {'0', 'x'};
        for (int i = 0; i < 16; ++i) out[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 15];
        bytes(out, sizeof out);
    }
    void field(const char* name, std::uint64_t value) {
        text(name);
        text("=");
        hex(value);
        text("\n");
    }
};

void appendText(char* buffer, std::size_t size, const char* text) {
    std::size_t used = strnlen(buffer, size);
    while (*text && used + 1 < size) buffer[used++] = *text++;
    buffer[used] = '\0';
}

// A random file name from the kernel's generator; the clock and ids only when that is unavailable.
void makeDumpPath() {
    unsigned char random[16] = {};
    long got = syscall(SYS_getrandom, random, sizeof random, 0x0001 /* GRND_NONBLOCK */);
    if (got != static_cast<long>(sizeof random)) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t mix[2] = {static_cast<std::uint64_t>(now.tv_sec) * 1000000007ull ^ now.tv_nsec,
                                static_cast<std::uint64_t>(getpid()) << 32 ^ syscall(SYS_gettid)};
        std::memcpy(random, mix, sizeof random);
    }
    char name[33];
    for (int i = 0; i < 16; ++i) {
        name[2 * i] = "0123456789abcdef"[random[i] >> 4];
        name[2 * i + 1] = "0123456789abcdef"[random[i] & 15];
    }
    name[32] = '\0';
    dumpPath[0] = '\0';
    appendText(dumpPath, kPathSize, dumpFolder);
    appendText(dumpPath, kPathSize, name);
    appendText(dumpPath, kPathSize, ".dmp");
}

void writeRegisters(Writer& out, const ucontext_t* context) {
#if defined(__x86_64__)
    static const struct {
        const char* name;
        int index;
    } registers[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
        {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
        {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
        {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
    };
    for (const auto& r : registers) out.field(r.name, static_cast<std::uint64_t>(context->uc_mcontext.gregs[r.index]));
#elif defined(__aarch64__)
    for (int i = 0; i < 31; ++i) {
        char name[4] = {'x', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10), '\0'};
        out.field(name, context->uc_mcontext.regs[i]);
    }
    out.field("sp", context->uc_mcontext.sp);
    out.field("pc", context->uc_mcontext.pc);
    out.field("pstate", context->uc_mcontext.pstate);
#else
    (void)out;
    (void)context;
#endif
}

std::uint64_t stackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
    return static_cast<std::uint64_t>(context->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return context->uc_mcontext.sp;
#else
    (void)context;
    return 0;
#endif
}

// Raw bytes upwards from the stack pointer. The kernel refuses (EFAULT) to write from memory that is not
// mapped, which ends the copy at the top of the stack instead of faulting again.
void writeStack(Writer& out, std::uint64_t sp) {
    out.text("[stack ");
    out.hex(sp);
    out.text("]\n");
    std::uint64_t copied = 0;
    std::uint64_t at = sp;
    while (sp != 0 && copied < kStackBytes) {
        const std::uint64_t pageEnd = (at | 4095u) + 1;
        std::size_t length = static_cast<std::size_t>(pageEnd - at);
        if (copied + length > kStackBytes) length = static_cast<std::size_t>(kStackBytes - copied);
        const ssize_t n = ::write(out.fd, reinterpret_cast<const void*>(at), length);
        if (n <= 0) break;
        copied += static_cast<std::uint64_t>(n);
        at += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < length) break;
    }
    out.text("\n[stack-size ");
    out.decimal(static_cast<long long>(copied));
    out.text("]\n");
}

void writeThreads(Writer& out) {
    out.text("[threads]\n");
    const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long offset = 0; offset < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
                out.text(entry->d_name);
                out.text("\n");
            }
            offset += entry->d_reclen;
        }
    }
    ::close(dir);
}

void copyFile(Writer& out, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.bytes(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

bool writeDump(int signal, const siginfo_t* info, const ucontext_t* context) {
    makeDumpPath();
    const int fd = ::open(dumpPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    Writer out{fd};
    out.text("Corvantis crash dump 1\n");
    out.text("signal=");
    out.decimal(signal);
    out.text("\ncode=");
    out.decimal(info ? info->si_code : 0);
    out.text("\n");
    out.field("address", info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0);
    out.text("pid=");
    out.decimal(getpid());
    out.text("\ntid=");
    out.decimal(syscall(SYS_gettid));
    out.text("\n[registers]\n");
    if (context) writeRegisters(out, context);
    writeStack(out, context ? stackPointer(context) : 0);
    writeThreads(out);
    out.text("[maps]\n");
    copyFile(out, "/proc/self/maps");
    const bool ok = out.ok;
    return ::close(fd) == 0 && ok;
}

void restorePreviousHandlers() {
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction action = previousActions[i];
        // An ignored crash signal would let the faulting instruction run again for ever.
        if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) action.sa_handler = SIG_DFL;
        sigaction(kSignals[i], &action, nullptr);
    }
}

void onSignal(int signal, siginfo_t* info, void* rawContext) {
    const int tid = static_cast<int>(syscall(SYS_gettid));
    int expected = 0;
    if (!handlingThread.compare_exchange_strong(expected, tid)) {
        if (expected != tid) {
            // Another thread is writing the report; the process ends when it is done.
            for (;;) {
                struct timespec pause {1, 0};
                nanosleep(&pause, nullptr);
            }
        }
        // The handler itself crashed: end the process by the signal at once.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigaction(signal, &action, nullptr);
        if (!info || info->si_code <= 0) syscall(SYS_tgkill, getpid(), tid, signal);
        return;
    }

    const bool written = writeDump(signal, info, static_cast<const ucontext_t*>(rawContext));
    if (dumpCallback) dumpCallback(dumpPath, callbackContext, written);

    restorePreviousHandlers();
    // A signal sent by a process (raise, abort, kill) is not repeated by returning: send it again. A fault
    // repeats when the instruction runs again, now with the previous disposition.
    if (!info || info->si_code <= 0 || signal == SIGABRT) syscall(SYS_tgkill, getpid(), tid, signal);
}

}  // namespace

CrashDumpHandler::CrashDumpHandler(const std::string& folder, CrashDumpCallback callback, void* context) {
    bool expected = false;
    if (!handlerInstalled.compare_exchange_strong(expected, true)) return;

    dumpFolder[0] = '\0';
    appendText(dumpFolder, kPathSize, folder.c_str());
    const std::size_t length = strnlen(dumpFolder, kPathSize);
    if (length == 0 || dumpFolder[length - 1] != '/') appendText(dumpFolder, kPathSize, "/");
    dumpCallback = callback;
    callbackContext = context;

    altStackSize = 64 * 1024;
    if (static_cast<std::size_t>(SIGSTKSZ) > altStackSize) altStackSize = static_cast<std::size_t>(SIGSTKSZ);
    altStack = mmap(nullptr, altStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (altStack != MAP_FAILED) {
        stack_t stack {};
        stack.ss_sp = altStack;
        stack.ss_size = altStackSize;
        sigaltstack(&stack, nullptr);
    } else {
        altStack = nullptr;
    }

    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    action.sa_sigaction = &onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &action, &previousActions[i]);
    installed_ = true;
}

CrashDumpHandler::~CrashDumpHandler() {
    if (!installed_) return;
    restorePreviousHandlers();
    handlerInstalled = false;
}
