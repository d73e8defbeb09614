#version 450
#extension GL_GOOGLE_include_directive : require
// The pyramid step of 32-bit unsigned images. Integer formats cannot be filtered by a sampler, so the
// bilinear sample is taken by hand, clamped to the edge as the sampler would; results are rounded.

layout(set = 0, binding = 0) uniform usampler2DArray source_level;
layout(set = 0, binding = 1) writeonly uniform uimage2DArray destination_level;

float bilinear(vec2 pos, int layer) {
    const ivec2 size = textureSize(source_level, 0).xy;
    const vec2 at = pos - 0.5;
    const ivec2 base = ivec2(floor(at));
    const vec2 f = at - vec2(base);
    float v[4];
    for (int i = 0; i < 4; ++i) {
        const ivec2 p = clamp(base + ivec2(i & 1, i >> 1), ivec2(0), size - 1);
        v[i] = float(texelFetch(source_level, ivec3(p, layer), 0).x);
    }
    return mix(mix(v[0], v[1], f.x), mix(v[2], v[3], f.x), f.y);
}

#define SOURCE_SIZE() textureSize(source_level, 0)
#define SAMPLE(pos, layer) bilinear((pos), (layer))
#define STORE(p, v) imageStore(destination_level, (p), uvec4(uint((v) + 0.5)))

#include "pyramid_step.glsl"
