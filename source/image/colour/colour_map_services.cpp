/*
 * Keeps the one registered colour map implementation behind a mutex, and looks up colours in
 * palette tables independently of it.
 */
#include "image/colour/colour_map_services.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

std::mutex& servicesMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const ColourMapServices>& installed() {
    static std::shared_ptr<const ColourMapServices> services;
    return services;
}

}  // namespace

void setColourMapServices(std::shared_ptr<const ColourMapServices> services) {
    std::lock_guard<std::mutex> lock(servicesMutex());
    installed() = std::move(services);
}

std::shared_ptr<const ColourMapServices> colourMapServices() {
    std::lock_guard<std::mutex> lock(servicesMutex());
    if (!installed()) throw std::logic_error("Colour map services are not registered");
    // The caller gets its own shared pointer, so the implementation stays alive even if another
    // replaces it meanwhile.
    return installed();
}

vector3<float> paletteTableColor(const std::vector<vector3<float>>& table, double t) {
    if (table.empty()) return vector3<float>();
    // Also maps NaN to the first entry.
    t = t > 0.0 ? std::min(t, 1.0) : 0.0;
    const std::size_t n = table.size();
    // With 256 entries, t = 0.5 gives 127.5 and so entry 127.
    return table[std::min(std::size_t(t * double(n - 1)), n - 1)];
}
