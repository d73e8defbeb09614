#version 450
// Writes a constant plus the fragment's depth.
layout(push_constant) uniform Params {
    float offset;
} params;
layout(location = 0) out float value;
void main() { value = params.offset + gl_FragCoord.z; }
