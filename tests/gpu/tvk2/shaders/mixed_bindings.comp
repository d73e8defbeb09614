#version 450
// A module with every kind of binding the engine reflects: buffers, storage image arrays and a sampled image.
layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;
layout(push_constant) uniform Params {
    ivec4 window;
    float weight;
} params;
layout(set = 0, binding = 0) readonly buffer Weights { float weights[]; };
layout(set = 0, binding = 2, r32f) uniform writeonly image2DArray layers[3];
layout(set = 0, binding = 3, r16) uniform readonly image2D counts;
layout(set = 0, binding = 4) uniform sampler2D colours;
layout(set = 0, binding = 5, rgba32f) uniform image2D accum;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + params.window.xy;
    float w = weights[p.x] * params.weight + float(imageLoad(counts, p).x) + texture(colours, vec2(p)).r;
    for (int i = 0; i < 3; ++i) imageStore(layers[i], ivec3(p, 0), vec4(w));
    imageStore(accum, p, imageLoad(accum, p) + vec4(w));
}
