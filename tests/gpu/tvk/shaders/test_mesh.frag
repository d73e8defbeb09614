#version 450
// The passed value scaled by a uniform.
layout(set = 0, binding = 0) uniform Tint { vec4 tint; } u;
layout(location = 0) in vec2 passed;
layout(location = 0) out vec4 colour;

void main() { colour = vec4(passed.x * u.tint.x, passed.y, 0.0, 1.0); }
