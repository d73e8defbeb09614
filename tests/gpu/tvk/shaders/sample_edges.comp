#version 450
// Samples a one-row image left of, inside and right of [0, 1] through an attachment's two samplers.
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2D linearTexture;
layout(binding = 1) uniform sampler2D nearestTexture;
layout(std430, binding = 2) buffer Out { float values[]; };
const float us[3] = float[3](-0.5, 0.3, 1.5);
void main() {
    for (int i = 0; i < 3; ++i) {
        values[i] = textureLod(linearTexture, vec2(us[i], 0.5), 0.0).r;
        values[3 + i] = textureLod(nearestTexture, vec2(us[i], 0.5), 0.0).r;
    }
}
