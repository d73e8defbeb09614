#version 450
// Writes an offset read from a buffer argument plus the fragment's depth.
layout(set = 0, binding = 0) readonly buffer Offsets {
    float offsets[];
};
layout(location = 0) out float value;
void main() { value = offsets[0] + gl_FragCoord.z; }
