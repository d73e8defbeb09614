#version 450
// Declares a uniform block, a binding kind the launches never bind.
layout(local_size_x = 1) in;
layout(push_constant) uniform Params {
    uint index;
} params;
layout(set = 0, binding = 0) uniform Settings { vec4 scale; } settings;
layout(set = 0, binding = 1) writeonly buffer Output { vec4 values[]; };
void main() { values[params.index] = settings.scale; }
