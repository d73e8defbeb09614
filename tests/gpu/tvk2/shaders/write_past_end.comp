#version 450
// Writes `count` words from `first` on, whatever the size of its buffer.
layout(local_size_x = 1) in;
layout(push_constant) uniform Params {
    uint first;
    uint count;
} params;
layout(set = 0, binding = 0) buffer Output { uint words[]; };
void main() {
    for (uint i = 0u; i < params.count; ++i) words[params.first + i] = 0xDEADBEEFu;
}
