#version 450
// The patch's triangle, its values interpolated.
layout(triangles, equal_spacing, cw) in;
layout(location = 0) in vec2 passed_in[];
layout(location = 0) out vec2 passed;

void main() {
    const vec3 w = gl_TessCoord;
    gl_Position = w.x * gl_in[0].gl_Position + w.y * gl_in[1].gl_Position + w.z * gl_in[2].gl_Position;
    passed = w.x * passed_in[0] + w.y * passed_in[1] + w.z * passed_in[2];
}
