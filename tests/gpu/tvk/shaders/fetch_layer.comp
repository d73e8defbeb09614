#version 450
// Reads every texel of one layer of a sampled array image back into a buffer, for the tests of images the
// host cannot read directly (block-compressed ones).
layout(local_size_x = 64) in;
layout(binding = 0) uniform sampler2DArray pages;
layout(std430, binding = 1) buffer Out { vec4 texels[]; };
layout(push_constant) uniform Push { int width; int height; int layer; };
void main() {
    int id = int(gl_GlobalInvocationID.x);
    if (id >= width * height) return;
    texels[id] = texelFetch(pages, ivec3(id % width, id / width, layer), 0);
}
