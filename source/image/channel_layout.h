#pragma once

// How many channels a pixel has and which channel carries which colour role. Callers ask for a channel
// arrangement through it when they read, convert or create images, and images' own roles are set and
// compared through it.

#include <cstdint>

// The seven roles, in the order in which layouts and images store their indices.
enum class ChannelRole : int {
    R = 0,  // red
    G = 1,  // green
    B = 2,  // blue
    A = 3,  // alpha
    N = 4,  // near infrared
    I = 5,  // intensity: the single channel of a gray image
    Z = 6,  // carried along without interpretation
};

inline constexpr int kChannelRoleCount = 7;

// The one-letter name of a role ("R", "G", "B", "A", "N", "I", "Z").
const char* channelRoleName(ChannelRole role);

class ChannelLayout {
public:
    // The predefined layouts.
    enum Format : int32_t {
        Gray = 0,
        GrayAlpha = 1,
        RGB = 2,
        RGBA = 3,
        RGBN = 4,
        BGR = 5,
        BGRA = 6,
        Alpha = 7,
    };

    // The empty layout: count 0, every role and override -1.
    ChannelLayout();
    // The layout of a predefined format; any other code gives the empty layout.
    static ChannelLayout fromFormat(int32_t format);

    // Count, roles and overrides all take part.
    bool operator==(const ChannelLayout& other) const;
    bool operator!=(const ChannelLayout& other) const { return !(*this == other); }

    // Places the other layout's channels after this one's. A role only the other layout has moves along
    // with its channel; for a role both have, this layout's channel keeps it and the other's channel stays
    // in the result without a role. Overrides are left alone.
    void append(const ChannelLayout& other);
    // Adds an alpha channel at the end unless the layout has one.
    void addAlpha();
    // Removes the alpha channel if there is one; the channels behind it move down by one.
    void removeAlpha();
    // Adjusts this layout, which describes an image source, by the I and A overrides of a requested layout:
    // an I override within this layout's channels makes the source gray from that channel (R, G and B are
    // dropped), an A override within them names the alpha channel.
    void applySourceOverrides(const ChannelLayout& requested);

    int64_t& role(ChannelRole r) { return roles[int(r)]; }
    int64_t role(ChannelRole r) const { return roles[int(r)]; }
    int64_t& sourceOverride(ChannelRole r) { return overrides[int(r)]; }
    int64_t sourceOverride(ChannelRole r) const { return overrides[int(r)]; }
    // A role is present when its index lies below the count (-1 never does).
    bool has(ChannelRole r) const { return uint64_t(roles[int(r)]) < count; }

    uint64_t count;
    // Channel index of each role, in ChannelRole order; -1 for none.
    int64_t roles[kChannelRoleCount];
    // In a layout requested from an image source: the source channel each role is to be taken from, or -1.
    // Only the A and I overrides act (when reading images and in the pixel converter's channel map); the
    // others take part in comparison only.
    int64_t overrides[kChannelRoleCount];
};
