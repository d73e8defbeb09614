#version 450
// A compute module for the shader and pipeline tests: writes the pushed value, plus the invocation index.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Out { float values[]; };
layout(push_constant) uniform Push { float value; };
void main() { values[gl_GlobalInvocationID.x] = value + float(gl_GlobalInvocationID.x); }
