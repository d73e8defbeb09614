/*
 * Keeps device buffers by name so that later requests reuse them, and reports how much they hold.
 * A request is served from the map when the entry is large enough; otherwise a new buffer replaces
 * it.
 */
#include "gpu/buffer_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace gpu {

namespace {

constexpr uint64_t kMebibyte = 1048576;
constexpr size_t kListedEntries = 10;

}  // namespace

shared_device_buffer getCachedBuffer(BufferCache& cache, const std::string& name, uint64_t size) {
    auto entry = cache.find(name);
    if (entry != cache.end()) {
        if (entry->second.size() >= size) return entry->second;
        // The cache lets go of the old buffer before the new one is allocated. If 1000 bytes are
        // held and 2000 requested, the replacement gets 2200, so slowly growing requests
        // reallocate less often.
        cache.erase(entry);
        size += size / 10;
    }
    shared_device_buffer buffer(size);
    cache.emplace(name, buffer);
    return buffer;
}

shared_device_buffer getCachedBuffer(BufferCache& cache, const std::string& name) {
    // Size 0 accepts an existing entry of whatever size.
    return getCachedBuffer(cache, name, 0);
}

uint64_t cachedBufferBytes(const BufferCache& cache, const std::string& prefix) {
    uint64_t total = 0;
    for (const auto& [name, buffer] : cache)
        if (name.compare(0, prefix.size(), prefix) == 0 && name.size() >= prefix.size()) total += buffer.size();
    return total;
}

std::string describeBufferCache(const BufferCache& cache) {
    std::vector<std::pair<uint64_t, std::string>> entries;
    uint64_t total = 0;
    for (const auto& [name, buffer] : cache) {
        entries.emplace_back(buffer.size(), name);
        total += buffer.size();
    }
    // Pairs compare by size first, then by name, both descending.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a > b; });
    // Megabytes are rounded down after summing: two 1.5 MB buffers show as 1 MB each but 3 MB in
    // total.
    std::string report = "allocated " + std::to_string(entries.size()) + " buffers, " +
                         std::to_string(total / kMebibyte) + " MB\n";
    for (size_t i = 0; i < entries.size() && i < kListedEntries; ++i)
        report += "  " + entries[i].second + ": " + std::to_string(entries[i].first / kMebibyte) + " MB\n";
    if (entries.size() > kListedEntries) report += "  ...\n";
    return report;
}

}  // namespace gpu
