#version 450
// Declares an image it may neither read nor write, and asks only for its size.
layout(local_size_x = 1) in;
layout(push_constant) uniform Params {
    uint unused;
} params;
layout(set = 0, binding = 0, r32f) uniform readonly writeonly image2D sealed;
layout(set = 0, binding = 1) writeonly buffer Output { ivec2 size; };
void main() { size = imageSize(sealed); }
