/*
 * Builds channel layouts and edits the map from colour role to channel index when channels are
 * appended, added, removed or overridden. fromFormat starts from the empty layout and fills in a
 * preset, and the editing methods then change roles and count in place. A role is absent whenever
 * its index is not below count, so an edit that changes count must keep the two in step.
 */
#include "image/channel_layout.h"

#include <initializer_list>
#include <utility>

namespace {

// The cast turns -1 into 2^64 - 1, so one comparison rejects both negative and too large indices.
bool present(int64_t index, uint64_t count) {
    return uint64_t(index) < count;
}

}  // namespace

const char* channelRoleName(ChannelRole role) {
    static const char* const names[kChannelRoleCount] = {"R", "G", "B", "A", "N", "I", "Z"};
    const int index = int(role);
    return index >= 0 && index < kChannelRoleCount ? names[index] : "";
}

ChannelLayout::ChannelLayout() : count(0) {
    for (int i = 0; i < kChannelRoleCount; ++i) {
        roles[i] = -1;
        overrides[i] = -1;
    }
}

ChannelLayout ChannelLayout::fromFormat(int32_t format) {
    ChannelLayout layout;
    auto set = [&layout](uint64_t count, std::initializer_list<std::pair<ChannelRole, int64_t>> roles) {
        layout.count = count;
        for (const auto& [role, index] : roles)
            layout.role(role) = index;
    };
    using R = ChannelRole;
    switch (format) {
    case Gray: set(1, {{R::I, 0}}); break;
    case GrayAlpha: set(2, {{R::I, 0}, {R::A, 1}}); break;
    case RGB: set(3, {{R::R, 0}, {R::G, 1}, {R::B, 2}}); break;
    case RGBA: set(4, {{R::R, 0}, {R::G, 1}, {R::B, 2}, {R::A, 3}}); break;
    case RGBN: set(4, {{R::R, 0}, {R::G, 1}, {R::B, 2}, {R::N, 3}}); break;
    case BGR: set(3, {{R::B, 0}, {R::G, 1}, {R::R, 2}}); break;
    case BGRA: set(4, {{R::B, 0}, {R::G, 1}, {R::R, 2}, {R::A, 3}}); break;
    case Alpha: set(1, {{R::A, 0}}); break;
    default: break;
    }
    return layout;
}

bool ChannelLayout::operator==(const ChannelLayout& other) const {
    if (count != other.count)
        return false;
    for (int i = 0; i < kChannelRoleCount; ++i)
        if (roles[i] != other.roles[i] || overrides[i] != other.overrides[i])
            return false;
    return true;
}

void ChannelLayout::append(const ChannelLayout& other) {
    const uint64_t n = count;
    // RGB followed by GrayAlpha gives I = 0 + 3 and A = 1 + 3 with count 5. Both layouts' roles
    // are tested against their old counts, so count may grow only after the loop.
    for (int i = 0; i < kChannelRoleCount; ++i)
        if (present(other.roles[i], other.count) && !present(roles[i], n))
            roles[i] = other.roles[i] + int64_t(n);
    count = n + other.count;
}

void ChannelLayout::addAlpha() {
    if (has(ChannelRole::A))
        return;
    role(ChannelRole::A) = int64_t(count);
    ++count;
}

void ChannelLayout::removeAlpha() {
    const int64_t a = role(ChannelRole::A);
    const uint64_t n = count;
    if (!present(a, n))
        return;
    // With A, R, G, B at 0, 1, 2, 3, the colours move to 0, 1, 2. Absent roles stay as they are.
    for (int i = 0; i < kChannelRoleCount; ++i)
        if (i != int(ChannelRole::A) && roles[i] > a && uint64_t(roles[i]) < n)
            --roles[i];
    role(ChannelRole::A) = -1;
    count = n - 1;
}

void ChannelLayout::applySourceOverrides(const ChannelLayout& requested) {
    const int64_t gray = requested.sourceOverride(ChannelRole::I);
    if (present(gray, count)) {
        role(ChannelRole::I) = gray;
        role(ChannelRole::R) = -1;
        role(ChannelRole::G) = -1;
        role(ChannelRole::B) = -1;
    }
    const int64_t alpha = requested.sourceOverride(ChannelRole::A);
    if (present(alpha, count))
        role(ChannelRole::A) = alpha;
}
