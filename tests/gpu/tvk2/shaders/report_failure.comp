#version 450
// Marks its output and, when asked to, reports a failed check with a code and a line.
layout(local_size_x = 1) in;
layout(push_constant) uniform Params {
    uint code;
    uint line;
} params;
layout(set = 0, binding = 0) buffer Output { uint marks[]; };
layout(set = 1, binding = 0) buffer Rassert {
    uint guard0;
    uint code;
    uint line;
    uint guard1;
} rassert;
void main() {
    marks[0] = 1u;
    if (params.code != 0u) {
        rassert.code = params.code;
        rassert.line = params.line;
    }
}
