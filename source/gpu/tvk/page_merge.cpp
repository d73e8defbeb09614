/*
 * Turns accumulated colour sums and weights into finished page texels, then into the output pixel
 * type. The merge that takes an accumulation attachment validates the page, reads one layer of
 * each image back to the host and hands over to the merge that works on host images. That one
 * spreads rows over OpenMP threads, each with its own statistics, and joins them at the end.
 * Conversion is a separate pass to run once all merges into the page are done, since merging needs
 * the page in float32.
 */
#include "gpu/tvk/page_merge.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "core/exceptions.h"
#include "core/parallel_exception_holder.h"
#include "gpu/tvk/multichannel_attachment.h"
#include "gpu/tvk/typed_transfer.h"

namespace tvk {

namespace {

// The share of `count` in `total` as a percentage, with the stream's default formatting.
std::string percentText(uint64_t count, uint64_t total) {
    std::ostringstream out;
    // A zero total gives 0 instead of a division by zero; 1 of 3 prints as 33.3333.
    out << (total == 0 ? 0.0 : 100.0 * double(count) / double(total));
    return out.str();
}

void checkPage(const any_image& page, uint64_t m, uint64_t page_count, uint64_t page_index, int64_t c) {
    if (m == 0) throwAssertionError("page_size != 0", __LINE__);
    if (page_count == 0) throwAssertionError("page_count != 0", __LINE__);
    if (page_index >= page_count) throwAssertionError("page_index < page_count", __LINE__, page_index, page_count);
    // The sign is tested before the cast, because -1 as uint64_t would become a huge channel
    // count.
    if (c < 0 || uint64_t(c) != page.channels) throwAssertionError("channels == page.channels", __LINE__, c);
    if (page.width != m) throwAssertionError("page.width == page_size", __LINE__, page.width, m);
    if (page.height != m) throwAssertionError("page.height == page_size", __LINE__, page.height, m);
}

template <class T>
void convertRows(const any_image& page, any_image& out) {
    // The page is square, as checkPage has verified, so its width also serves as the row count.
    // Each row is written by one thread only.
    const uint64_t m = page.width, c = page.channels;
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t y = 0; y < int64_t(m); ++y) {
        const float* source = static_cast<const float*>(page.rowAddress(uint64_t(y)));
        T* target = static_cast<T*>(out.rowAddress(uint64_t(y)));
        for (uint64_t i = 0; i < m * c; ++i) {
            // Float samples must bypass the rounding, which would add 0.5 to them and turn those
            // below -0.5 into 0. For uint8_t, 1.4 becomes 1, 1.5 becomes 2 and 300 becomes 255.
            if constexpr (std::is_same_v<T, float>)
                target[i] = source[i];
            else
                target[i] = roundSaturated<T>(source[i]);
        }
    }
}

}  // namespace

std::vector<uint64_t> accumulationParts(int64_t channels) {
    switch (channels) {
        case 1:
            return {2};
        case 2:
            return {2, 1};
        case 3:
            return {4};
        case 4:
            return {4, 1};
        default:
            throwAssertionError("accumulation channels 1..4", __LINE__, channels);
    }
}

MergeStatistics mergeAtlasPage(any_image& page, any_image& mask, const std::vector<any_image>& parts,
                               uint64_t page_size, uint64_t page_count, uint64_t page_index,
                               const ChannelLayout& layout) {
    const uint64_t m = page_size;
    const int64_t c = int64_t(layout.count);
    checkPage(page, m, page_count, page_index, c);
    // Besides giving the expected image shapes, this call limits c to 1..4, which the fixed
    // colour[4] table below relies on.
    const std::vector<uint64_t> part_channels = accumulationParts(c);
    if (page.type != DataType::DT_FLOAT32) throwAssertionError("page is float32", __LINE__);
    if (mask.type != DataType::DT_UINT8 || mask.width != m || mask.height != m || mask.channels != 1)
        throwAssertionError("mask is m x m uint8", __LINE__);
    if (parts.size() != part_channels.size())
        throwAssertionError("parts.size() == part count", __LINE__, parts.size(), part_channels.size());
    for (size_t j = 0; j < parts.size(); ++j) {
        const any_image& part = parts[j];
        if (part.type != DataType::DT_FLOAT32 || part.channels != part_channels[j] || part.width != m ||
            part.height != m)
            throwAssertionError("part is m x m float32 of its channel count", __LINE__, j);
    }

    // Where colour channel k and the weight lie: (part, channel).
    std::pair<size_t, uint64_t> colour[4];
    // With three channels the single part {4} holds colours at (0,0), (0,1), (0,2) and the weight
    // at (0,3). With four, {4, 1} puts the colours in part 0 and the weight at (1,0).
    for (int64_t k = 0; k < c; ++k)
        colour[k] = uint64_t(k) < part_channels[0] ? std::make_pair(size_t(0), uint64_t(k))
                                                   : std::make_pair(size_t(1), uint64_t(k) - part_channels[0]);
    const size_t weight_part = parts.size() - 1;
    const uint64_t weight_channel = part_channels.back() - 1;

    MergeStatistics totals;
    ParallelExceptionHolder holder;
#pragma omp parallel
    {
        MergeStatistics mine;
#pragma omp for schedule(dynamic, 1)
        for (int64_t y = 0; y < int64_t(m); ++y) {
            // An OpenMP loop cannot be left with break, so after a failure the remaining rows are
            // passed over one by one.
            if (holder.failed()) continue;
            try {
                float* target = static_cast<float*>(page.rowAddress(uint64_t(y)));
                uint8_t* marks = static_cast<uint8_t*>(mask.rowAddress(uint64_t(y)));
                // With a single part weight_part is 0 and both entries point to the same row, so
                // parts[1] is not touched.
                const float* rows[2] = {static_cast<const float*>(parts[0].rowAddress(uint64_t(y))),
                                        static_cast<const float*>(parts[weight_part].rowAddress(uint64_t(y)))};
                for (uint64_t x = 0; x < m; ++x) {
                    const float w = rows[weight_part][x * part_channels[weight_part] + weight_channel];
                    // No weight means nothing was accumulated here: the texel and its mask value
                    // stay as they were, and the division below never sees a zero.
                    if (w == 0.0f) continue;
                    // Written as a negated comparison so that NaN fails too; w <= 0 would let it
                    // through.
                    if (!(w > 0.0f)) throwAssertionError("weight > 0", __LINE__, w);
                    for (int64_t k = 0; k < c; ++k) {
                        const auto [part, channel] = colour[k];
                        // Adds to what the page already holds, so merging the same accumulation
                        // twice doubles its colour. A sum of 6 with weight 4 contributes 1.5.
                        target[x * uint64_t(c) + uint64_t(k)] += rows[part][x * part_channels[part] + channel] / w;
                    }
                    marks[x] = 1;
                    ++mine.covered;
                    mine.weight_sum += double(w);
                }
            } catch (...) {
                // An exception must not leave an OpenMP region, so it is held here and raised
                // again after the threads have joined.
                holder.capture(std::current_exception());
            }
        }
#pragma omp critical(tvk_merge_atlas_page)
        {
            // Threads arrive in varying order, so the last digits of the floating-point weight sum
            // can differ between runs.
            totals.covered += mine.covered;
            totals.weight_sum += mine.weight_sum;
        }
    }
    holder.rethrowIfFailed();

    // Reached only when no row failed. Three covered texels of a 2 x 2 page with weights adding up
    // to 6 print 75% and an average of 2; the max() makes an uncovered page print 0 instead of
    // dividing by zero.
    std::cout << "Merged atlas: " << percentText(totals.covered, m * m) << "% with "
              << totals.weight_sum / double(std::max<uint64_t>(totals.covered, 1)) << " avg cur-freq sum weight"
              << std::endl;
    return totals;
}

MergeStatistics mergeAtlasPage(any_image& page, any_image& mask, uint64_t page_index, const ChannelLayout& layout,
                               const MutichannelColorAttachment& accumulation, uint64_t page_size,
                               uint64_t page_count) {
    // Checked here as well as in the host merge, because page_index selects the layer to read back
    // and has to be in range before the download.
    checkPage(page, page_size, page_count, page_index, int64_t(layout.count));
    const std::vector<uint64_t> part_channels = accumulationParts(int64_t(layout.count));
    const auto images = accumulation.attachments();
    if (images.size() != part_channels.size())
        throwAssertionError("accumulation images == part count", __LINE__, images.size(), part_channels.size());
    std::vector<any_image> parts;
    for (size_t j = 0; j < images.size(); ++j)
        parts.push_back(downloadColorAttachmentLayer(images[j], part_channels[j], page_index));
    return mergeAtlasPage(page, mask, parts, page_size, page_count, page_index, layout);
}

any_image convertAtlasPage(const any_image& page, DataType type, uint64_t page_size, uint64_t page_count,
                           uint64_t page_index, const ChannelLayout& layout) {
    const int64_t c = int64_t(layout.count);
    checkPage(page, page_size, page_count, page_index, c);
    if (page.type != DataType::DT_FLOAT32) throwAssertionError("page is float32", __LINE__);
    any_image out;
    out.create(page_size, page_size, uint64_t(c), type);
    // A role pointing outside the c channels becomes -1: with three channels, a role on index 3 is
    // dropped while one on index 2 is kept.
    for (int r = 0; r < kChannelRoleCount; ++r)
        out.roles[r] = layout.roles[r] >= 0 && layout.roles[r] < c ? layout.roles[r] : -1;
    switch (type) {
        case DataType::DT_UINT8:
            convertRows<uint8_t>(page, out);
            break;
        case DataType::DT_UINT16:
            convertRows<uint16_t>(page, out);
            break;
        case DataType::DT_UINT32:
            convertRows<uint32_t>(page, out);
            break;
        case DataType::DT_FLOAT32:
            convertRows<float>(page, out);
            break;
        default:
            throwAssertionError("atlas output type", __LINE__, int(type));
    }
    return out;
}

}  // namespace tvk
