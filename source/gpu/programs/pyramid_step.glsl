// One level of an image pyramid: every destination texel is a 5 x 5 weighted sum of bilinear samples of the
// source level, taken on a grid of half destination texels (spacing r / 2 for the size ratio r), so the
// samples of a 16 x 16 group lie on one 36 x 36 grid: loaded once into shared memory, filtered along x, then
// along y. Each invocation walks all layers. The including file defines SAMPLE(pos, layer) and STORE(p, v).

layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

const float kWeights[5] = float[5](0.08839862, 0.24217239, 0.33885798, 0.24217239, 0.08839862);
const int kTile = 36;  // 2 * 16 samples and two of border on each side

shared float samples[kTile][kTile];  // [y][x]
shared float rows[kTile][16];        // filtered along x: [y][x]

void main() {
    const ivec3 source_size = SOURCE_SIZE();
    const ivec2 destination_size = max(source_size.xy / 2, ivec2(1));
    const vec2 ratio = vec2(source_size.xy) / vec2(destination_size);
    const vec2 step_size = ratio * 0.5;
    const ivec2 group_origin = ivec2(gl_WorkGroupID.xy) * 16;
    // Grid index k of the sample at k * step: the group's first is 2 * origin - 2.
    const ivec2 first = group_origin * 2 - 2;
    const ivec2 local = ivec2(gl_LocalInvocationID.xy);
    const ivec2 texel = group_origin + local;
    const uint flat_index = gl_LocalInvocationIndex;

    for (int layer = 0; layer < source_size.z; ++layer) {
        for (uint i = flat_index; i < uint(kTile * kTile); i += 256u) {
            const ivec2 k = first + ivec2(int(i) % kTile, int(i) / kTile);
            samples[int(i) / kTile][int(i) % kTile] = SAMPLE(vec2(k) * step_size, layer);
        }
        barrier();
        for (uint i = flat_index; i < uint(kTile * 16); i += 256u) {
            const int y = int(i) / 16, x = int(i) % 16;
            float sum = 0.0;
            for (int a = 0; a < 5; ++a) sum += kWeights[a] * samples[y][2 * x + a + 1];
            rows[y][x] = sum;
        }
        barrier();
        if (texel.x < destination_size.x && texel.y < destination_size.y) {
            float sum = 0.0;
            for (int b = 0; b < 5; ++b) sum += kWeights[b] * rows[2 * local.y + b + 1][local.x];
            STORE(ivec3(texel, layer), sum);
        }
        // The next layer overwrites the tiles.
        barrier();
    }
}
