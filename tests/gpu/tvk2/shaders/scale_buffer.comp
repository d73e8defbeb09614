#version 450
// Scales a float buffer by a push-constant factor.
layout(local_size_x = 64) in;
layout(push_constant) uniform Params {
    uint count;
    float factor;
} params;
layout(set = 0, binding = 0) readonly buffer Source { float source[]; };
layout(set = 0, binding = 1) writeonly buffer Target { float target[]; };
void main() {
    uint i = gl_GlobalInvocationID.x;
    if (i < params.count) target[i] = source[i] * params.factor;
}
