#version 450
// Triangles with adjacency arrive as patches of six; the triangle is every other vertex.
layout(vertices = 3) out;
layout(location = 0) in vec2 passed_in[];
layout(location = 0) out vec2 passed_out[];

void main() {
    const int corner = 2 * gl_InvocationID;
    gl_out[gl_InvocationID].gl_Position = gl_in[corner].gl_Position;
    passed_out[gl_InvocationID] = passed_in[corner];
    if (gl_InvocationID == 0) {
        gl_TessLevelOuter[0] = 1.0;
        gl_TessLevelOuter[1] = 1.0;
        gl_TessLevelOuter[2] = 1.0;
        gl_TessLevelInner[0] = 1.0;
    }
}
