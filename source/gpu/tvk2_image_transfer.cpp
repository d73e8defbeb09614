// Host images into and out of device images, in bands of whole rows through the engine's staging slots.

#include <algorithm>
#include <cstring>

#include "core/exceptions.h"
#include "geom/number_format.h"
#include "gpu/tvk2_engine.h"
#include "gpu/tvk2_errors.h"
#include "image/any_image.h"

namespace tvk2 {

namespace {

// The band layout shared by uploads and downloads; checks the host image against the device image first.
struct Bands {
    uint64_t width = 0, height = 0, layers = 0, channels = 0;
    // These stay 0 for an empty image, and with total at 0 the transfer loops do no work.
    uint64_t rowsPerBand = 0, bandsPerLayer = 0, total = 0;

    // The second argument of each assertion tells which check failed. A host image smaller than
    // the level is accepted, and the transfer then covers the top left part of it.
    Bands(const raii::VulkanImage& image, const any_image& host, uint64_t levelWidth, uint64_t levelHeight,
          uint64_t elementSize, int64_t assertion) {
        width = host.width;
        height = host.height;
        layers = image.layers_;
        channels = image.channels_;
        if (width > levelWidth) throwAssertionError(assertion, 1, width, levelWidth);
        if (height > levelHeight) throwAssertionError(assertion, 2, height, levelHeight);
        // The host keeps all layers side by side within one pixel, so its channel count must be
        // layers times channels: 3 layers of 1 channel need a 3-channel host image.
        if (uint64_t(uint32_t(layers * channels)) != host.channels)
            throwAssertionError(assertion, 3, layers, channels, host.channels);
        if (image.getFormat() == VK_FORMAT_R32G32B32A32_SFLOAT ? channels != 4 : channels != 1)
            throwAssertionError(assertion, 4, channels, int32_t(image.getFormat()));
        const uint64_t rowBytes = width * channels * elementSize;
        // A band holds at least one whole row, so a row that does not fit into a staging slot
        // cannot be moved at all.
        if (rowBytes > ComputeEngine::kStagingSize) throwAssertionError(assertion, 5, rowBytes);
        // Leaves before the division below, where an empty row would mean dividing by zero.
        if (width == 0 || height == 0) return;
        rowsPerBand = ComputeEngine::kStagingSize / rowBytes;
        bandsPerLayer = geom::divCeilChecked(height, rowsPerBand);
        total = bandsPerLayer * layers;
    }
    // Bands are numbered layer by layer. With 100 rows per band and a height of 250 there are 3
    // bands per layer, so band 4 is in layer 1 and covers rows 100 to 199, and band 5 covers rows
    // 200 to 249. The divisor is 0 for an empty image, so these may be called just for bands below
    // total.
    uint64_t layer(uint64_t b) const { return b / bandsPerLayer; }
    uint64_t first(uint64_t b) const { return rowsPerBand * (b % bandsPerLayer); }
    uint64_t last(uint64_t b) const { return std::min(first(b) + rowsPerBand, height); }
};

// Packs one layer of the band's rows tightly into staging memory, in the layout that bandRegion
// describes to Vulkan. scatterBand is its exact reverse.
template <class T>
void gatherBand(const typed_image<T>& host, const Bands& bands, uint64_t b, T* staging) {
    const uint64_t L = bands.layer(b), c = bands.channels, K = host.channels, W = bands.width;
    for (uint64_t r = bands.first(b); r < bands.last(b); ++r) {
        const T* row = host.row(r);
        T* out = staging + (r - bands.first(b)) * W * c;
        // Equal counts mean a single layer, whose host row already has the staging layout and can
        // be copied whole.
        if (K == c) {
            std::memcpy(out, row, W * c * sizeof(T));
            continue;
        }
        // Picks this layer's channels out of each host pixel. With 3 layers of 1 channel, pixel 2
        // of layer 1 comes from row[2 * 3 + 1] = row[7] and goes to out[2].
        for (uint64_t x = 0; x < W; ++x)
            for (uint64_t k = 0; k < c; ++k) out[x * c + k] = row[x * K + L * c + k];
    }
}

template <class T>
void scatterBand(typed_image<T>& host, const Bands& bands, uint64_t b, const T* staging) {
    const uint64_t L = bands.layer(b), c = bands.channels, K = host.channels, W = bands.width;
    for (uint64_t r = bands.first(b); r < bands.last(b); ++r) {
        T* row = host.row(r);
        const T* in = staging + (r - bands.first(b)) * W * c;
        if (K == c) {
            std::memcpy(row, in, W * c * sizeof(T));
            continue;
        }
        for (uint64_t x = 0; x < W; ++x)
            for (uint64_t k = 0; k < c; ++k) row[x * K + L * c + k] = in[x * c + k];
    }
}

// Each band starts at offset 0 of its slot with no padding between rows; the row offset and the
// layer apply on the image side.
vk::BufferImageCopy bandRegion(const raii::VulkanImage& image, const Bands& bands, uint64_t b, uint32_t level) {
    const uint32_t rows = uint32_t(bands.last(b) - bands.first(b));
    return vk::BufferImageCopy(
        0, uint32_t(bands.width), rows,
        vk::ImageSubresourceLayers(vk::ImageAspectFlags(image.getAspectMask()), level, uint32_t(bands.layer(b)), 1),
        vk::Offset3D(0, int32_t(bands.first(b)), 0), vk::Extent3D(uint32_t(bands.width), rows, 1));
}

}  // namespace

// Two slots let the CPU fill one while the GPU copies from the other. With 3 bands, step 0 fills
// slot 0; step 1 submits band 0, fills slot 1 and waits; step 2 submits band 1, fills slot 0 with
// band 2 and waits; step 3 submits band 2 and waits. The loop therefore runs one step more than
// there are bands.
template <class T>
void ComputeEngine::writeImageTyped(raii::VulkanImage& image, const typed_image<T>& host) {
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(upload_mutex_);
    const Bands bands(image, host, image.width_, image.height_, sizeof(T), 7751203401LL);
    std::unique_ptr<OneTimeCommands> pending;
    for (uint64_t i = 0; i <= bands.total; ++i) {
        if (i >= 1) {
            const uint64_t b = i - 1;
            pending = std::make_unique<OneTimeCommands>(*this);
            (*pending)->copyBufferToImage(vk::Buffer(upload_slots_[b % 2]->buffer()), vk::Image(image.getImage()),
                                          vk::ImageLayout(image.getLayout()), bandRegion(image, bands, b, 0));
            pending->submit("writeImage");
        }
        if (i < bands.total) {
            const raii::VulkanBuffer& slot = *upload_slots_[i % 2];
            gatherBand(host, bands, i, static_cast<T*>(slot.mappedData()));
            // The flush makes the CPU's writes visible to the device and has to precede the submit
            // of this band in the next step.
            slot.flush(0, (bands.last(i) - bands.first(i)) * bands.width * bands.channels * sizeof(T));
        }
        if (i >= 1) {
            // The next step refills the slot this copy reads from, so the copy must be finished by
            // then.
            pending->wait(7751203411ULL, 1501);
            pending.reset();
        }
    }
}

// Mirrors the upload with its own mutex and slots: the GPU fills one slot with band i while the
// CPU unpacks band i - 1 from the other. The extra last step just unpacks.
template <class T>
void ComputeEngine::readImageTyped(raii::VulkanImage& image, typed_image<T>& host, uint32_t level) {
    waitForPendingWork();
    std::lock_guard<std::mutex> lock(readback_mutex_);
    if (level >= image.levels_) throwAssertionError(7751203402LL, 1, level, image.levels_);
    // Mip sizes halve rounding down but stay at least 1: a width of 5 is 2 at level 1 and 1 at
    // level 3.
    const uint64_t levelWidth = std::max<uint64_t>(1, image.width_ >> level);
    const uint64_t levelHeight = std::max<uint64_t>(1, image.height_ >> level);
    const Bands bands(image, host, levelWidth, levelHeight, sizeof(T), 7751203402LL);
    std::unique_ptr<OneTimeCommands> pending;
    for (uint64_t i = 0; i <= bands.total; ++i) {
        if (i < bands.total) {
            pending = std::make_unique<OneTimeCommands>(*this);
            (*pending)->copyImageToBuffer(vk::Image(image.getImage()), vk::ImageLayout(image.getLayout()),
                                          vk::Buffer(readback_slots_[i % 2]->buffer()),
                                          bandRegion(image, bands, i, level));
            pending->submit("readImage");
        }
        if (i >= 1) {
            const uint64_t b = i - 1;
            const raii::VulkanBuffer& slot = *readback_slots_[b % 2];
            // This band's copy was waited for in the previous step; invalidating before that wait
            // could leave stale data in the CPU's view.
            slot.invalidate(0, (bands.last(b) - bands.first(b)) * bands.width * bands.channels * sizeof(T));
            scatterBand(host, bands, b, static_cast<const T*>(slot.mappedData()));
        }
        if (i < bands.total) {
            pending->wait(7751203412ULL, 1601);
            pending.reset();
        }
    }
}

void ComputeEngine::writeImage(raii::ImageData& image, const any_image& host) {
    raii::VulkanImage& target = vulkanImage(image);
    switch (host.type) {
// Expands to one case per element type, turning the runtime type of the host image into the
// template argument.
#define CORVANTIS_TVK2_WRITE(T)                           \
    case data_type_of_v<T>:                               \
        writeImageTyped<T>(target, typed_image<T>(host)); \
        return;
        CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_TVK2_WRITE)
#undef CORVANTIS_TVK2_WRITE
        default:
            throwUnsupportedDataType(host.type);
    }
}

void ComputeEngine::readImage(raii::ImageData& image, any_image& host, uint32_t level) {
    raii::VulkanImage& source = vulkanImage(image);
    switch (host.type) {
#define CORVANTIS_TVK2_READ(T)                  \
    case data_type_of_v<T>: {                   \
        typed_image<T> view(host);              \
        readImageTyped<T>(source, view, level); \
        return;                                 \
    }
        CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_TVK2_READ)
#undef CORVANTIS_TVK2_READ
        default:
            throwUnsupportedDataType(host.type);
    }
}

}  // namespace tvk2
