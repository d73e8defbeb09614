/*
 * Copies channel roles to and from a ChannelLayout; the unsigned cast makes negative indexes huge,
 * so they too fail the bound and become -1.
 */
#include "image/formats/image_info.h"

ChannelLayout ImageInfo::layout() const {
    ChannelLayout result;
    result.count = channels;
    for (int i = 0; i < kChannelRoleCount; ++i)
        result.roles[i] = uint64_t(roles[i]) < channels ? roles[i] : -1;
    return result;
}

void ImageInfo::setRoles(const ChannelLayout& layout) {
    for (int i = 0; i < kChannelRoleCount; ++i)
        roles[i] = uint64_t(layout.roles[i]) < channels ? layout.roles[i] : -1;
}
