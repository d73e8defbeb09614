/*
 * Gathers facts about the machine and this process from Linux sources (/proc, sysinfo, getrusage,
 * the password database) and from the cpuid instruction. The three single-figure memory getters
 * each take a new processMemoryUsage snapshot, so figures from separate calls can differ slightly.
 * A processor is classified in steps: vendor and brand text come from cpuid, digit runs are folded
 * to '#', and the result is looked up in a table for that vendor. Two pieces of state outlive a
 * call: the cached feature bits with their override, and the sampler behind the load figure.
 */
#include "core/system_info.h"

#include "core/text_utils.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <malloc.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define CORVANTIS_HAVE_CPUID 1
#endif

namespace {

// Returned by totalMemory when no total could be read, so a caller sizing from it does not get 0.
constexpr std::uint64_t kUnknownTotalMemory = 68719476736ull;  // 64 GiB

// The zero defaults matter on builds without cpuid: a highest leaf of 0 makes cpuBrandName stop
// before it copies anything.
struct CpuidResult {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Does not check that the leaf exists. Callers first ask leaf 0 (basic range) or 0x80000000
// (extended range) for the highest one, because an unsupported leaf can return unrelated data.
CpuidResult cpuid(std::uint32_t leaf) {
    CpuidResult r;
#ifdef CORVANTIS_HAVE_CPUID
    __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
#endif
    return r;
}

// The instruction faults unless the operating system has enabled it, so cpuid leaf 1 must report
// OSXSAVE before this is called.
std::uint64_t xgetbv0() {
#ifdef CORVANTIS_HAVE_CPUID
    std::uint32_t low = 0, high = 0;
    // ECX = 0 selects the register that tells which processor state the system saves; the result
    // arrives split over EDX (high half) and EAX (low half).
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (static_cast<std::uint64_t>(high) << 32) | low;
#else
    return 0;
#endif
}

unsigned computeCpuFeatures() {
#ifdef CORVANTIS_HAVE_CPUID
    // Leaf 1 holds all the bits read below, so a processor that stops at leaf 0 reports no
    // features.
    if (cpuid(0).eax < 1) return 0;
    const CpuidResult leaf1 = cpuid(1);
    unsigned bits = 0;
    if (leaf1.edx & (1u << 23)) bits |= CpuMmx;
    if (leaf1.edx & (1u << 25)) bits |= CpuSse;
    // SSE3 and everything later is tested only inside this branch, so none of those bits is ever
    // reported without SSE2.
    if (leaf1.edx & (1u << 26)) {
        bits |= CpuSse2;
        if (leaf1.ecx & (1u << 0)) bits |= CpuSse3;
        if (leaf1.ecx & (1u << 9)) bits |= CpuSsse3;
        if (leaf1.ecx & (1u << 19)) bits |= CpuSse41;
        if (leaf1.ecx & (1u << 20)) bits |= CpuSse42;
        // Tested first in the condition below, so that short-circuiting keeps xgetbv0 from running
        // where it would fault. The mask 6 needs both state bits: a register value of 3 gives 3 &
        // 6 = 2, and CpuAvx stays unset.
        const bool osxsave = (leaf1.ecx & (1u << 27)) != 0;
        const bool avx = (leaf1.ecx & (1u << 28)) != 0;
        // AVX is only usable when the operating system saves the SSE and AVX register state.
        if (osxsave && avx && (xgetbv0() & 6u) == 6u) bits |= CpuAvx;
    }
    return bits;
#else
    return 0;
#endif
}

// Every maximal run of decimal digits becomes one '#', so that model numbers compare as a product line.
std::string brandPattern(const std::string& brand) {
    // For example "Intel(R) Core(TM) i7-8700K CPU @ 3.70GHz" becomes "Intel(R) Core(TM) i#-#K CPU
    // @ #.#GHz"; the point ends a run, so the clock gives two '#'.
    std::string pattern;
    bool inDigits = false;
    for (char c : brand) {
        if (c >= '0' && c <= '9') {
            if (!inDigits) pattern.push_back('#');
            inDigits = true;
        } else {
            pattern.push_back(c);
            inDigits = false;
        }
    }
    return pattern;
}

// The pattern must be written in the folded form that brandPattern produces. An entry containing a
// real digit could never match.
struct BrandEntry {
    const char* pattern;
    CpuClass cls;
};

constexpr CpuClass L = CpuClass::Laptop;
constexpr CpuClass D = CpuClass::Desktop;
constexpr CpuClass S = CpuClass::Server;

// Entries leave out the clock, since cpuClass cuts the text at " @" before the lookup. The whole
// remaining text must match, so each suffix needs its own entry: "i#-#U CPU" is a laptop part and
// "i#-#K CPU" a desktop one.
const BrandEntry kIntelBrands[] = {
    {"Genuine Intel(R) CPU U#", L},
    {"Celeron(R) Dual-Core CPU T#", L},
    {"Pentium(R) Dual-Core CPU T#", L},
    {"Intel(R) Atom(TM) CPU N#", L},
    {"Intel(R) Celeron(R) CPU N#", L},
    {"Intel(R) Pentium(R) #U", L},
    {"Intel(R) Pentium(R) CPU P#", L},
    {"Intel(R) Core(TM)# Duo CPU T#", L},
    {"Intel(R) Core(TM) i#-#G CPU", L},
    {"Intel(R) Core(TM) i#-#H CPU", L},
    {"Intel(R) Core(TM) i#-#HK CPU", L},
    {"Intel(R) Core(TM) i#-#HQ CPU", L},
    {"Intel(R) Core(TM) i#-#M CPU", L},
    {"Intel(R) Core(TM) i#-#MQ CPU", L},
    {"Intel(R) Core(TM) i#-#MX CPU", L},
    {"Intel(R) Core(TM) i#-#QM CPU", L},
    {"Intel(R) Core(TM) i#-#U CPU", L},
    {"Intel(R) Core(TM) i#-#XM CPU", L},
    {"Intel(R) Core(TM) i# CPU M #", L},
    {"Intel(R) Core(TM) i# CPU Q #", L},
    {"Intel(R) Core(TM) i# CPU U #", L},
    {"Intel(R) Core(TM) M-#Y#c CPU", L},
    {"Intel(R) Xeon(R) CPU E#-#M v#", L},
    {"Pentium(R) Dual-Core CPU E#", D},
    {"Intel(R) Celeron(R) CPU #", D},
    {"Intel(R) Celeron(R) CPU G#", D},
    {"Intel(R) Core(TM)# CPU #", D},
    {"Intel(R) Core(TM)# Duo CPU E#", D},
    {"Intel(R) Core(TM)# Quad CPU Q#", D},
    {"Intel(R) Core(TM) i#-# CPU", D},
    {"Intel(R) Core(TM) i#-#K CPU", D},
    {"Intel(R) Core(TM) i#-#R CPU", D},
    {"Intel(R) Core(TM) i#-#S CPU", D},
    {"Intel(R) Core(TM) i#-#T CPU", D},
    {"Intel(R) Core(TM) i#-#X CPU", D},
    {"Intel(R) Core(TM) i#-#XE CPU", D},
    {"Intel(R) Core(TM) i# CPU #", D},
    {"Intel(R) Core(TM) i# CPU S #", D},
    {"Intel(R) Core(TM) i# CPU X #", D},
    {"Intel(R) Xeon(R) CPU E#", S},
    {"Intel(R) Xeon(R) CPU W#", S},
    {"Intel(R) Xeon(R) CPU X#", S},
    {"Intel(R) Xeon(R) CPU E#-# v#", S},
    {"Intel(R) Xeon(R) CPU E#-#L v#", S},
    {"Intel(R) Xeon(R) CPU E#-#W v#", S},
    {"Intel(R) Xeon(R) CPU E#-# #", S},
    {"Intel(R) Xeon(R) CPU E#-#W #", S},
    {"Intel(R) Xeon(R) CPU E#- #", S},
    {"Intel(R) Xeon(R) Gold # CPU", S},
    {"Intel(R) Xeon(R) W-# CPU", S},
};

// These are compared with the complete folded brand text, as no clock is cut off for this vendor.
// The comparison is case-sensitive, which is why "Radeon" and "RADEON" have separate entries.
const BrandEntry kAmdBrands[] = {
    {"AMD A#-#P Radeon R#, # Compute Cores #C+#G", L},
    {"AMD A#-#P RADEON R#, # COMPUTE CORES #C+#G", L},
    {"AMD A#-#M APU with Radeon(tm) HD Graphics", L},
    {"AMD E-# Processor", L},
    {"AMD E#-# APU with AMD Radeon R# Graphics", L},
    {"AMD FX-# Radeon R#, # Compute Cores #C+#G", L},
    {"AMD A#-# Radeon R#, # Compute Cores #C+#G", D},
    {"AMD A#-#K Radeon R#, # Compute Cores #C+#G", D},
    {"AMD A#-# APU with Radeon(TM) HD Graphics", D},
    {"AMD A#-# APU with Radeon(tm) HD Graphics", D},
    {"AMD FX(tm)-# Quad-Core Processor", D},
    {"AMD FX(tm)-# Six-Core Processor", D},
    {"AMD FX(tm)-# Eight-Core Processor", D},
    {"AMD FX-#E Eight-Core Processor", D},
    {"AMD Athlon(tm) II X# # Processor", D},
    {"AMD Athlon(tm) X# #K Quad Core Processor", D},
    {"AMD Phenom(tm) II X# B# Processor", D},
    {"AMD Phenom(tm) II X# #T Processor", D},
    {"AMD Ryzen # # Quad-Core Processor", D},
    {"AMD Ryzen # PRO # Quad-Core Processor", D},
    {"AMD Ryzen # #X Quad-Core Processor", D},
    {"AMD Ryzen # # Six-Core Processor", D},
    {"AMD Ryzen # PRO # Six-Core Processor", D},
    {"AMD Ryzen # #X Six-Core Processor", D},
    {"AMD Ryzen # # Eight-Core Processor", D},
    {"AMD Ryzen # PRO # Eight-Core Processor", D},
    {"AMD Ryzen # #X Eight-Core Processor", D},
    {"AMD Ryzen Threadripper #X #-Core Processor", D},
};

// Taking the array by reference lets the compiler supply its length, so entries can be added
// freely. On a miss cls keeps the caller's value.
template <std::size_t N>
bool lookUp(const BrandEntry (&table)[N], const std::string& pattern, CpuClass& cls) {
    for (const BrandEntry& entry : table) {
        if (pattern == entry.pattern) {
            cls = entry.cls;
            return true;
        }
    }
    return false;
}

// Adds up the first seven counters of the "cpu" line, which covers all processors together. Idle
// time is among them, so the sum grows with the machine's whole capacity: about 4 seconds per
// elapsed second with four processors. On failure seconds is left untouched.
bool machineProcessorTime(double& seconds) {
    FILE* file = std::fopen("/proc/stat", "r");
    if (!file) return false;
    unsigned long v[7] = {};
    const int got = std::fscanf(file, "cpu %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                                &v[6]);
    std::fclose(file);
    if (got < 7) return false;
    double ticks = 0;
    for (unsigned long t : v) ticks += static_cast<double>(t);
    // The counters are taken as hundredths of a second, so 400 ticks give 4.0.
    seconds = ticks / 100.0;
    return true;
}

}  // namespace

namespace detail {

// On failure bytes is not written, which lets the caller choose its own fallback.
bool readMemAvailable(const char* path, std::uint64_t& bytes) {
    FILE* file = std::fopen(path, "rt");
    if (!file) return false;
    char line[512];
    bool found = false;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            // The file states kibibytes; strtoull skips the padding and stops at the unit.
            // "MemAvailable:  2000 kB" gives 2000 * 1024 = 2048000.
            bytes = std::strtoull(line + 13, nullptr, 10) * 1024ull;
            found = true;
            break;
        }
    }
    std::fclose(file);
    return found;
}

}  // namespace detail

bool processMemoryUsage(MemoryUsage& usage) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    // sysinfo counts memory in units of this many bytes; 0 is read as 1 so that the products below
    // do not become 0.
    const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
    usage.total = static_cast<std::uint64_t>(info.totalram) * unit;
    std::uint64_t available = 0;
    // MemAvailable is preferred because it includes cache the kernel can reclaim. The freeram
    // fallback leaves that out and so tends to be lower.
    if (detail::readMemAvailable("/proc/meminfo", available))
        usage.available = available;
    else
        usage.available = static_cast<std::uint64_t>(info.freeram) * unit;

    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return false;
    long pages = 0;
    // The first field, the total program size, is skipped and not counted by fscanf, so success is
    // 1 and not 2. The second field is the resident size in pages.
    const int got = std::fscanf(statm, "%*s%ld", &pages);
    std::fclose(statm);
    if (got != 1) return false;
    const long pageSize = sysconf(_SC_PAGESIZE);
    // 2500 pages of 4096 bytes give 10240000. A negative count becomes 0 before the cast, which
    // would otherwise turn it into a huge number.
    usage.resident = static_cast<std::uint64_t>(pages < 0 ? 0 : pages) *
                     static_cast<std::uint64_t>(pageSize > 0 ? pageSize : 4096);
    return true;
}

std::uint64_t totalMemory() {
    MemoryUsage usage;
    if (!processMemoryUsage(usage) || usage.total == 0) {
        // sysinfo can fail while the statm read succeeds; use the total it gave all the same.
        if (usage.total != 0) return usage.total;
        return kUnknownTotalMemory;
    }
    return usage.total;
}

std::uint64_t availableMemory() {
    MemoryUsage usage;
    // The result is ignored on purpose: available may be filled even when the resident size could
    // not be read, and it stays 0 when sysinfo fails.
    processMemoryUsage(usage);
    return usage.available;
}

std::uint64_t processResidentMemory() {
    MemoryUsage usage;
    // 0 therefore means "not known".
    if (!processMemoryUsage(usage)) return 0;
    return usage.resident;
}

// The argument is the slack to leave at the top of the heap; 0 gives back as much as possible.
void trimHeap() { malloc_trim(0); }

namespace {
// -1 means no override; 0 is a real override that switches every feature off.
std::atomic<int> cpuFeaturesOverride{-1};
}

void setCpuFeaturesOverride(int features) { cpuFeaturesOverride.store(features < 0 ? -1 : features); }

unsigned cpuFeatures() {
    // The override is looked up on each call and never enters the cache, so clearing it brings the
    // processor's own bits back at once.
    const int forced = cpuFeaturesOverride.load(std::memory_order_relaxed);
    if (forced >= 0) return static_cast<unsigned>(forced);
    // Concurrent first calls compute the same value, so a plain atomic cache is enough.
    static std::atomic<int> cached{-1};
    int value = cached.load(std::memory_order_relaxed);
    // 0 is a valid result, so only a negative value marks the cache as empty.
    if (value < 0) {
        value = static_cast<int>(computeCpuFeatures());
        cached.store(value, std::memory_order_relaxed);
    }
    return static_cast<unsigned>(value);
}

std::pair<std::uint32_t, std::uint32_t> cpuSignature() {
#ifdef CORVANTIS_HAVE_CPUID
    if (cpuid(0).eax < 1) return {0, 0};
    const CpuidResult leaf1 = cpuid(1);
    return {leaf1.eax, leaf1.edx};
#else
    return {0, 0};
#endif
}

// The vendor text lies in EBX, EDX, ECX, in that order: "Genu", "ineI", "ntel". The result always
// has 12 characters; without cpuid they are NULs, which match neither vendor in cpuClass.
std::string cpuVendor() {
    const CpuidResult leaf0 = cpuid(0);
    char text[12];
    std::memcpy(text, &leaf0.ebx, 4);
    std::memcpy(text + 4, &leaf0.edx, 4);
    std::memcpy(text + 8, &leaf0.ecx, 4);
    return std::string(text, 12);
}

std::string cpuBrandName() {
    // Three leaves of 16 bytes fill 48; the last byte stays 0 and terminates the text.
    char buffer[49] = {};
    const std::uint32_t highest = cpuid(0x80000000u).eax;
    for (std::uint32_t leaf = 0x80000002u, i = 0; leaf <= 0x80000004u; ++leaf, ++i) {
        // With no extended leaves the buffer stays empty and the function returns an empty string.
        if (leaf > highest) break;
        const CpuidResult r = cpuid(leaf);
        std::memcpy(buffer + i * 16, &r.eax, 4);
        std::memcpy(buffer + i * 16 + 4, &r.ebx, 4);
        std::memcpy(buffer + i * 16 + 8, &r.ecx, 4);
        std::memcpy(buffer + i * 16 + 12, &r.edx, 4);
    }
    return trim(std::string(buffer));
}

CpuClass cpuClass(const std::string& vendor, const std::string& brand) {
    std::string pattern = brandPattern(brand);
    CpuClass cls = CpuClass::Unknown;
    if (vendor == "AuthenticAMD") {
        if (lookUp(kAmdBrands, pattern, cls)) return cls;
        // Wider tests for brands the table does not list. They run after it, so an exact entry
        // takes precedence.
        if (startsWith(pattern, "mobile ") || startsWith(pattern, "Mobile ") ||
            pattern.find(" Mobile Technology ") != std::string::npos || startsWith(pattern, "AMD A#-#M "))
            return CpuClass::Laptop;
        if (pattern.find("Opteron") != std::string::npos || pattern.find("Epyc") != std::string::npos)
            return CpuClass::Server;
        return CpuClass::Unknown;
    }
    if (vendor == "GenuineIntel") {
        // "Intel(R) Core(TM) i#-#K CPU @ #.#GHz" is cut to "Intel(R) Core(TM) i#-#K CPU", the form
        // the table uses. A brand without a clock is looked up whole.
        const std::size_t clock = pattern.find(" @");
        if (clock != std::string::npos) pattern.resize(clock);
        if (lookUp(kIntelBrands, pattern, cls)) return cls;
        return CpuClass::Unknown;
    }
    return CpuClass::Unknown;
}

CpuClass cpuClass() { return cpuClass(cpuVendor(), cpuBrandName()); }

double sampleCpuLoad(CpuLoadSampler& sampler, double processTime, double machineTime) {
    // A machine time of 0 marks a new sampler. This call only sets the baseline, and the load
    // reported is the initial 0.
    if (sampler.machineTime == 0) {
        sampler.processTime = processTime;
        sampler.machineTime = machineTime;
    }
    // Until 0.1 s of machine time has passed the baseline stays, so short steps add up instead of
    // being lost. The test also rules out a division by zero or by a negative span. With process
    // time going from 2.0 to 2.5 and machine time from 100 to 102, the load is 0.5 * 100 / 2 = 25.
    if (machineTime - sampler.machineTime >= 0.1) {
        double percent = (processTime - sampler.processTime) * 100.0 / (machineTime - sampler.machineTime);
        // The two times come from clocks of different resolution, so a short span can come out
        // slightly above 100.
        if (percent > 100) percent = 100;
        sampler.processTime = processTime;
        sampler.machineTime = machineTime;
        sampler.percent = percent;
    }
    return sampler.percent;
}

double processCpuLoad() {
    // Kept between calls as the previous sample; when a source cannot be read, the last computed
    // load is returned again.
    static CpuLoadSampler sampler;
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return sampler.percent;
    const double processTime = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6 +
                               static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6;
    double machineTime = 0;
    if (!machineProcessorTime(machineTime)) return sampler.percent;
    return sampleCpuLoad(sampler, processTime, machineTime);
}

std::string hostName() {
    char buffer[256] = {};
    // The zeroed buffer and the size less one guarantee a terminator even if the name was cut.
    if (gethostname(buffer, sizeof buffer - 1) == 0) return std::string(buffer);
    const char* env = std::getenv("HOSTNAME");
    return env ? std::string(env) : std::string();
}

// Tries the login name of the session first, then the password entry of the real user id, then
// LOGNAME. The first can fail for a process without a terminal.
std::string userName() {
    char buffer[256] = {};
    if (getlogin_r(buffer, sizeof buffer - 1) == 0 && buffer[0]) return std::string(buffer);
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> storage{};
    // getpwuid_r also returns 0 when the id has no entry, so found must be tested too. The name
    // points into storage and is copied before that goes away.
    if (getpwuid_r(getuid(), &entry, storage.data(), storage.size(), &found) == 0 && found && found->pw_name)
        return std::string(found->pw_name);
    const char* env = std::getenv("LOGNAME");
    return env ? std::string(env) : std::string();
}
