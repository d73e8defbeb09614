#version 450
// A compute module for the shader cache tests: writes one value per invocation.
layout(local_size_x = 64) in;
layout(std430, binding = 0) buffer Out { float values[]; };
void main() { values[gl_GlobalInvocationID.x] = 1.0; }
