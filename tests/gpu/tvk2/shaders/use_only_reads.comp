#version 450
// Reads a buffer and an image that carry no access qualifiers; writes a third through an atomic.
layout(local_size_x = 1) in;
layout(push_constant) uniform Params {
    uint index;
} params;
layout(set = 0, binding = 0) buffer Source { uint values[]; };
layout(set = 0, binding = 1, r32f) uniform image2D picture;
layout(set = 0, binding = 2) buffer Counter { uint count; };
void main() { atomicAdd(count, values[params.index] + uint(imageLoad(picture, ivec2(0)).x)); }
