#version 450
// A mesh vertex moved by the pushed offset; its second attribute passes to the fragments.
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 value;
layout(push_constant) uniform Push { vec4 offset; } push;
layout(location = 0) out vec2 passed;

void main() {
    gl_Position = vec4(position.xy + push.offset.xy, position.z, 1.0);
    passed = value;
}
