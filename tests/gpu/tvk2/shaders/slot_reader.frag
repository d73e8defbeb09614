#version 450
// Declares only the assertion record of set 1 and writes its code word plus the fragment's depth.
layout(set = 1, binding = 0) readonly buffer Record {
    uint guard0;
    uint code;
    uint line;
    uint guard1;
} record;
layout(location = 0) out float value;
void main() { value = float(record.code) + gl_FragCoord.z; }
