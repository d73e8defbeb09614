#version 450
// Copies layer 1 of an arrayed float image into a plain image.
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Params {
    ivec2 size;
} params;
layout(set = 0, binding = 0, r32f) uniform readonly image2DArray source;
layout(set = 0, binding = 1, r32f) uniform writeonly image2D target;
void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x < params.size.x && p.y < params.size.y) imageStore(target, p, imageLoad(source, ivec3(p, 1)));
}
