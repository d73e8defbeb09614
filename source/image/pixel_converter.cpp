/*
 * Turns a pair of channel layouts into a map with one entry per destination channel, and passes
 * rows of run-time element types on to the typed row loops. The constructor first marks the source
 * channels that roles claim, keeps the rest as spares, then gives each destination channel a
 * source index or a negative code. The two shortcut flags are derived from the finished map, so
 * they come last.
 */
#include "image/kernels/kernel_dispatch.h"
#include "image/pixel_converter.h"

#include <vector>

namespace {

// The cast turns a negative index into a huge number, so one comparison rejects both -1 and an
// index past the end.
bool present(int64_t index, uint64_t count) {
    return uint64_t(index) < count;
}

// The channel that serves as gray: the I channel, or, when R, G or B is missing, the lowest channel
// that no R, G, B, A or N role uses; -1 for none.
int64_t grayChannel(const ChannelLayout& layout) {
    if (layout.has(ChannelRole::I))
        return layout.role(ChannelRole::I);
    if (layout.has(ChannelRole::R) && layout.has(ChannelRole::G) && layout.has(ChannelRole::B))
        return -1;
    for (uint64_t c = 0; c < layout.count; ++c) {
        bool used = false;
        for (ChannelRole r : {ChannelRole::R, ChannelRole::G, ChannelRole::B, ChannelRole::A, ChannelRole::N})
            if (layout.role(r) == int64_t(c))
                used = true;
        if (!used)
            return int64_t(c);
    }
    return -1;
}

}  // namespace

PixelConverter::PixelConverter(const ChannelLayout& source, const ChannelLayout& destination)
    : source_(source),
      destination_(destination),
      sourceCount_(source.count),
      destinationCount_(destination.count),
      lumaR_(source.role(ChannelRole::R)),
      lumaG_(source.role(ChannelRole::G)),
      lumaB_(source.role(ChannelRole::B)),
      identity_(false),
      reverseWithAlpha_(false) {
    using R = ChannelRole;
    const uint64_t ns = source.count;
    const uint64_t nd = destination.count;
    const int64_t graySource = grayChannel(source);
    const int64_t grayDestination = grayChannel(destination);
    const bool sourceRgb = source.has(R::R) && source.has(R::G) && source.has(R::B);
    // The override is read from the destination layout but names a source channel, hence the bound
    // ns. One out of range becomes -1 and is ignored.
    const int64_t alphaOverride =
        present(destination.sourceOverride(R::A), ns) ? destination.sourceOverride(R::A) : -1;
    const int64_t grayOverride =
        present(destination.sourceOverride(R::I), ns) ? destination.sourceOverride(R::I) : -1;

    // Source channels that a destination role already takes are not handed out to role-less channels.
    std::vector<bool> taken(ns, false);
    auto take = [&](int64_t channel) {
        if (present(channel, ns))
            taken[uint64_t(channel)] = true;
    };
    for (R r : {R::R, R::G, R::B, R::A, R::N})
        if (source.has(r) && destination.has(r))
            take(source.role(r));
    if (graySource >= 0 && grayDestination >= 0)
        take(graySource);
    if (sourceRgb && grayDestination >= 0) {
        take(source.role(R::R));
        take(source.role(R::G));
        take(source.role(R::B));
    }
    for (R r : {R::R, R::G, R::B})
        if (destination.has(r) && !source.has(r))
            take(graySource);
    // Spares are handed out once each, in ascending order. With R, G, B and two role-less source
    // channels, three role-less destination channels after R, G, B receive 3, 4 and then kZero.
    std::vector<int64_t> spare;
    for (uint64_t c = 0; c < ns; ++c)
        if (!taken[c])
            spare.push_back(int64_t(c));
    size_t nextSpare = 0;

    // The gray override wins even over a real R, G or B channel, so all three colours then copy
    // the same source channel.
    auto colour = [&](R r) -> int64_t {
        if (grayOverride >= 0)
            return grayOverride;
        if (source.has(r))
            return source.role(r);
        return graySource >= 0 ? graySource : kZero;
    };

    map_.resize(nd);
    for (uint64_t c = 0; c < nd; ++c) {
        const int64_t channel = int64_t(c);
        int64_t value;
        if (destination.role(R::R) == channel)
            value = colour(R::R);
        else if (destination.role(R::G) == channel)
            value = colour(R::G);
        else if (destination.role(R::B) == channel)
            value = colour(R::B);
        else if (destination.role(R::A) == channel)
            value = alphaOverride >= 0 ? alphaOverride : source.has(R::A) ? source.role(R::A) : kOpaque;
        else if (destination.role(R::N) == channel)
            value = source.has(R::N) ? source.role(R::N) : kZero;
        else if (grayDestination == channel)
            value = grayOverride >= 0 ? grayOverride : sourceRgb ? kLuma : graySource >= 0 ? graySource : kZero;
        else
            value = nextSpare < spare.size() ? spare[nextSpare++] : kZero;
        map_[c] = value;
    }

    identity_ = ns == nd;
    for (uint64_t c = 0; c < nd && identity_; ++c)
        identity_ = map_[c] == int64_t(c);
    // The count tests must come first, since they guarantee that map_[0] to map_[3] exist.
    reverseWithAlpha_ = ns == 3 && nd == 4 && map_[0] == 2 && map_[1] == 1 && map_[2] == 0 && map_[3] == kOpaque;
}

// Each dispatch passes a tag that carries only a type. Naming S and T explicitly selects the
// member template rather than this overload; its instances are the ones the row files generate.
void PixelConverter::convertRow(DataType sourceType, const void* source, DataType destinationType,
                                void* destination, uint64_t width, bool scale) const {
    image_kernels::dispatchAllTypes(sourceType, [&](auto s) {
        using S = typename decltype(s)::type;
        image_kernels::dispatchAllTypes(destinationType, [&](auto t) {
            using T = typename decltype(t)::type;
            convertRow<S, T>(static_cast<const S*>(source), static_cast<T*>(destination), width, scale);
        });
    });
}
