#version 450
// The size pass of the speckle filter: a pixel of the target value is kept when its component holds at
// least the minimum number of pixels.
layout(local_size_x = 16, local_size_y = 16) in;

layout(push_constant) uniform Params {
    int width;
    int height;
    int targetValue;
    int keptValue;
    int minSize;
} params;

layout(set = 0, binding = 0, r8) uniform readonly image2D mask;
layout(set = 0, binding = 1, r8) uniform writeonly image2D result;
layout(set = 0, binding = 2) buffer Parents { int parents[]; };
layout(set = 0, binding = 4) buffer Sizes { int sizes[]; };
layout(set = 1, binding = 0) buffer Rassert {
    uint guard0;
    uint code;
    uint line;
    uint guard1;
} rassert;

void check(bool ok, uint code, uint line) {
    if (!ok && rassert.code == 0u) {
        rassert.code = code;
        rassert.line = line;
    }
}

int pixelCount() { return params.width * params.height; }

bool validParent(int p) { return p >= -1 && p < pixelCount(); }

int findRoot(int i) {
    check(i >= 0 && i < pixelCount(), 44542412u, 19u);
    int root = i;
    for (int n = 0; n < pixelCount() && parents[root] != -1; ++n) {
        const int next = parents[root];
        check(validParent(next), 54797321u, 26u);
        if (!validParent(next)) return root;
        root = next;
    }
    return root;
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= params.width || p.y >= params.height) return;
    const int value = int(round(imageLoad(mask, p).x * 255.0));
    check(value == 0 || value == 255, 657311123u, 26u);
    bool kept = false;
    if (value == params.targetValue) kept = sizes[findRoot(p.y * params.width + p.x)] >= params.minSize;
    imageStore(result, p, vec4(kept ? float(params.keptValue) / 255.0 : 0.0));
}
