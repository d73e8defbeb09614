#version 450
// One merge pass of the speckle filter's disjoint-set forest: every work item joins the 8-connected equal
// pixels across the seam of one pair of neighbouring blocks. Pairs of one pass touch disjoint pixels, so
// no atomics are needed.
layout(local_size_x = 256) in;

layout(push_constant) uniform Params {
    int width;
    int height;
    int step;
    int axis;  // 1: seam across x, 0: seam across y
} params;

layout(set = 0, binding = 0, r8) uniform readonly image2D mask;
layout(set = 0, binding = 1) buffer Parents { int parents[]; };
layout(set = 0, binding = 2) buffer Ranks { int ranks[]; };
layout(set = 0, binding = 3) buffer Sizes { int sizes[]; };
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
    // Bounded by the pixel count, so a corrupted forest cannot loop forever.
    for (int n = 0; n < pixelCount() && parents[root] != -1; ++n) {
        const int next = parents[root];
        check(validParent(next), 54797321u, 26u);
        if (!validParent(next)) return root;
        root = next;
    }
    int node = i;
    int parent = parents[node];
    check(validParent(parent), 65744532u, 32u);
    for (int n = 0; n < pixelCount() && node != root && parent != -1; ++n) {
        parents[node] = root;
        node = parent;
        parent = parents[node];
        check(validParent(parent), 879834324u, 37u);
        if (!validParent(parent)) break;
    }
    return root;
}

void unite(int u, int v) {
    const int ru = findRoot(u);
    const int rv = findRoot(v);
    if (ru == rv) return;
    if (ranks[ru] == ranks[rv]) {
        parents[rv] = ru;
        ranks[ru] += 1;
        sizes[ru] += sizes[rv];
    } else if (ranks[ru] < ranks[rv]) {
        parents[ru] = rv;
        sizes[rv] += sizes[ru];
    } else {
        parents[rv] = ru;
        sizes[ru] += sizes[rv];
    }
}

int valueAt(ivec2 p) { return int(round(imageLoad(mask, p).x * 255.0)); }

void joinPixels(ivec2 first, ivec2 second) {
    if (first.x < 0 || first.y < 0 || second.x < 0 || second.y < 0) return;
    if (first.x >= params.width || first.y >= params.height || second.x >= params.width ||
        second.y >= params.height)
        return;
    const int a = valueAt(first);
    const int b = valueAt(second);
    check((a == 0 || a == 255) && (b == 0 || b == 255), 657314123u, 23u);
    if (a == b) unite(first.y * params.width + first.x, second.y * params.width + second.x);
}

void main() {
    const uvec3 id = gl_GlobalInvocationID;
    check(id.z == 0u, 792298254u, 31u);
    check(id.x < 8388608u, 713718411u, 32u);
    check(id.x < 16776960u, 658556855u, 33u);
    check(id.y < 65535u, 535234241u, 34u);
    const int i = int(id.y * 8388608u + id.x);
    const bool alongX = params.axis == 1;
    const int blockLength = alongX ? params.step : params.step / 2;
    check(blockLength > 0, 184777086u, 69u);
    if (blockLength <= 0) return;
    const int lineLength = alongX ? params.width : params.height;
    const int pairs = ((lineLength + blockLength - 1) / blockLength) / 2;
    check(pairs > 0, 995593815u, 72u);
    if (pairs <= 0) return;
    const int pair = i % pairs;
    const int across = i / pairs;
    const int crossLength = alongX ? params.height : params.width;
    const int start = across * params.step;
    if (start >= crossLength) return;
    const int s1 = blockLength * (2 * pair + 1) - 1;
    const int s2 = s1 + 1;
    const int end = start + params.step;
    for (int t = start; t < end && t < crossLength; ++t) {
        for (int choice = 0; choice < 3; ++choice) {
            if (choice > 0 && t + 1 >= end) break;
            const int a = choice == 1 ? t + 1 : t;
            const int b = choice == 2 ? t + 1 : t;
            if (alongX)
                joinPixels(ivec2(s1, b), ivec2(s2, a));
            else
                joinPixels(ivec2(b, s1), ivec2(a, s2));
        }
    }
}
