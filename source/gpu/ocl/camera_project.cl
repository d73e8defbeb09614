// Projection of world points into a photo and unprojection of pixels with depth, in single precision,
// from the camera records the host fills (calibration, rolling shutter, film matrix and its inverse,
// exterior transform).
#pragma OPENCL FP_CONTRACT OFF

typedef struct {
    float k1, k2, k3, k4, p1, p2, p3, p4, r2max;
} BrownCorrectionCl;

typedef struct {
    float a0, c0, a1, b1;
} WarpCorrectionCl;

typedef struct {
    uint ncoeff;
    float extent_min_x, extent_min_y, extent_max_x, extent_max_y;
} FourierCorrectionCl;

typedef struct {
    BrownCorrectionCl brown;
    WarpCorrectionCl warp;
    FourierCorrectionCl fourier;
    int type;
    int width;
    int height;
    float f, cx, cy, b1, b2;
    int brown_enabled;
    int fourier_enabled;
} CalibrationCl;

typedef struct {
    float3 translation;
    float3 rotation_vector;
} RollingShutterCl;

typedef struct {
    float4 rows[3];
} Matrix3x3f;

typedef struct {
    Matrix3x3f rotation;
    float4 center;
} CameraExteriorTransformCl;

static float3 mulMatrix(const Matrix3x3f m, float3 v) {
    return (float3)(dot(m.rows[0].xyz, v), dot(m.rows[1].xyz, v), dot(m.rows[2].xyz, v));
}

static float3 mulTransposed(const Matrix3x3f m, float3 v) {
    return m.rows[0].xyz * v.x + m.rows[1].xyz * v.y + m.rows[2].xyz * v.z;
}

static bool applyFilm(const Matrix3x3f m, float2* p) {
    const float3 h = mulMatrix(m, (float3)(p->x, p->y, 1.0f));
    if (h.z == 0.0f) return false;
    *p = h.xy / h.z;
    return true;
}

// The radius terms at a normalised point, held at r2max beyond it: r2, r4, the tangential scale s and the
// factor n that scales the tangential part there.
static void brownTerms(const BrownCorrectionCl b, float2 p, float* r2, float* r4, float* s, float* n) {
    *r2 = p.x * p.x + p.y * p.y;
    *n = 1.0f;
    if (*r2 > b.r2max) {
        *n = b.r2max / *r2;
        *r2 = b.r2max;
    }
    *r4 = *r2 * *r2;
    *s = 1.0f + b.p3 * *r2 + b.p4 * *r4;
}

static float2 brownDistort(const BrownCorrectionCl b, float2 p) {
    float r2, r4, s, n;
    brownTerms(b, p, &r2, &r4, &s, &n);
    const float c = b.k1 * r2 + b.k2 * r4 + b.k3 * r2 * r4 + b.k4 * r4 * r4;
    const float x = p.x, y = p.y;
    return (float2)(x + x * c + (b.p1 * (y * y + 3.0f * x * x) + 2.0f * b.p2 * x * y) * s * n,
                    y + y * c + (b.p2 * (x * x + 3.0f * y * y) + 2.0f * b.p1 * x * y) * s * n);
}

static float2 brownUndistort(const BrownCorrectionCl b, float2 p0) {
    float2 p = p0;
    for (int i = 0; i < 5; ++i) {
        float r2, r4, s, n;
        brownTerms(b, p, &r2, &r4, &s, &n);
        const float ic = 1.0f / (1.0f + b.k1 * r2 + b.k2 * r4 + b.k3 * r2 * r4 + b.k4 * r4 * r4);
        const float x = p.x, y = p.y;
        p = (float2)((p0.x - n * s * (2.0f * b.p2 * x * y + b.p1 * (y * y + 3.0f * x * x))) * ic,
                     (p0.y - n * s * (b.p2 * (x * x + 3.0f * y * y) + 2.0f * b.p1 * x * y)) * ic);
    }
    return p;
}

static float2 toPixel(const CalibrationCl c, float2 n) {
    return (float2)((c.f + c.b1) * n.x + c.b2 * n.y + c.cx + (float)c.width / 2.0f,
                    c.f * n.y + c.cy + (float)c.height / 2.0f);
}

static float2 toNormalised(const CalibrationCl c, float2 p) {
    const float y = (p.y - (float)c.height / 2.0f - c.cy) / c.f;
    return (float2)((p.x - (float)c.width / 2.0f - c.cx - c.b2 * y) / (c.f + c.b1), y);
}

// Pixel and depth of a camera-frame point; false when the type cannot see it.
static bool projectCamera(const CalibrationCl c, float3 P, float3* out) {
    const float X = P.x, Y = P.y, Z = P.z;
    float2 n;
    switch (c.type) {
        case 0:
            if (Z <= 0.0f) return false;
            n = (float2)(X / Z, Y / Z);
            break;
        case 1:
            if (Z <= 0.0f) return false;
            n = (float2)(X / Z, Y / Z);
            if (c.brown_enabled) n = brownDistort(c.brown, n);
            break;
        case 2:
        case 3:
        case 10: {
            if (c.type == 2 && Z <= 0.0f) return false;
            const float r = sqrt(X * X + Y * Y);
            n = (float2)(X, Y);
            if (r > 0.0f) {
                const float phi = atan2(r, Z);
                n = n * (c.type == 10 ? 2.0f * sin(phi / 2.0f) / r : phi / r);
            }
            if (c.brown_enabled) n = brownDistort(c.brown, n);
            break;
        }
        case 4:
            n = (float2)(atan2(X, Z), atan2(Y, sqrt(X * X + Z * Z)));
            break;
        case 5:
            n = (float2)(atan2(X, sqrt(Y * Y + Z * Z)), atan2(Y, Z));
            break;
        case 6:
            n = (float2)(atan2(X, Z), Y / sqrt(X * X + Z * Z));
            break;
        case 7:
            n = (float2)(X / sqrt(Y * Y + Z * Z), atan2(Y, Z));
            break;
        case 239: {
            const float theta = atan2(Y, Z);
            const float t = X / sqrt(Y * Y + Z * Z);
            const float delta = c.warp.a0 + c.warp.a1 * cos(theta) + c.warp.b1 * sin(theta);
            n = (float2)(atan((t + delta) * exp(c.warp.c0)), theta);
            break;
        }
        default:
            return false;
    }
    const float2 p = toPixel(c, n);
    const float d = (c.type == 0 || c.type == 1 || c.type == 2) ? Z : sqrt(X * X + Y * Y + Z * Z);
    *out = (float3)(p, d);
    return true;
}

// Ray of a pixel in the camera frame; false when the pixel has none.
static bool unprojectCamera(const CalibrationCl c, float2 pixel, float3* ray) {
    float2 n = toNormalised(c, pixel);
    switch (c.type) {
        case 0:
            *ray = (float3)(n, 1.0f);
            return true;
        case 1:
            if (c.brown_enabled) n = brownUndistort(c.brown, n);
            *ray = (float3)(n, 1.0f);
            return true;
        case 2:
        case 3:
        case 10: {
            if (c.brown_enabled) n = brownUndistort(c.brown, n);
            const float r = sqrt(n.x * n.x + n.y * n.y);
            float phi = r;
            if (c.type == 10) {
                if (r > 2.0f) return false;
                phi = 2.0f * asin(r / 2.0f);
            }
            if (c.type == 2) {
                if (r > 0.0f) n = n * (tan(phi) / r);
                *ray = (float3)(n, 1.0f);
            } else {
                if (r > 0.0f) n = n * (sin(phi) / r);
                *ray = (float3)(n, cos(phi));
            }
            return true;
        }
        case 4:
            *ray = (float3)(sin(n.x) * cos(n.y), sin(n.y), cos(n.x) * cos(n.y));
            return true;
        case 5:
            *ray = (float3)(sin(n.x), sin(n.y) * cos(n.x), cos(n.x) * cos(n.y));
            return true;
        case 6:
            *ray = normalize((float3)(sin(n.x), n.y, cos(n.x)));
            return true;
        case 7:
            *ray = normalize((float3)(n.x, sin(n.y), cos(n.y)));
            return true;
        case 239: {
            const float theta = n.y, phi = n.x;
            const float delta = c.warp.a0 + c.warp.a1 * cos(theta) + c.warp.b1 * sin(theta);
            *ray = normalize((float3)(tan(phi) * exp(-c.warp.c0) - delta, sin(theta), cos(theta)));
            return true;
        }
        default:
            return false;
    }
}

static bool shutterIsZero(const RollingShutterCl rs) {
    return all(rs.translation == (float3)(0.0f)) && all(rs.rotation_vector == (float3)(0.0f));
}

// Rotation by the vector v (Rodrigues), applied to p; the transposed rotation when `inverse` is set.
static float3 rotateBy(float3 v, float3 p, bool inverse) {
    const float angle = length(v);
    if (angle < FLT_EPSILON) return p;
    const float3 k = v / angle * (inverse ? -1.0f : 1.0f);
    const float c = cos(angle), s = sin(angle);
    return p * c + cross(k, p) * s + k * (dot(k, p) * (1.0f - c));
}

static float shutterTime(const CalibrationCl c, float row) {
    return c.height == 0 ? row : 2.0f * row / (float)c.height - 1.0f;
}

__kernel void camera_project(__global const float4* points, __global float2* pixels, CalibrationCl calib,
                             RollingShutterCl shutter, Matrix3x3f film, Matrix3x3f film_inv,
                             CameraExteriorTransformCl exterior, int npoints, int offset) {
    const int i = offset + (int)get_global_id(0);
    if (i >= npoints) return;
    const float2 failed = (float2)(FLT_MAX, FLT_MAX);
    const float3 P = points[i].xyz;
    // The rotation's columns are the camera axes in world coordinates.
    const float3 camera = mulTransposed(exterior.rotation, P - exterior.center.xyz) / exterior.center.w;
    if (dot(camera, camera) < FLT_EPSILON * FLT_EPSILON) {
        pixels[i] = failed;
        return;
    }
    float3 projected;
    if (!projectCamera(calib, camera, &projected)) {
        pixels[i] = failed;
        return;
    }
    float2 p = projected.xy;
    if (!shutterIsZero(shutter)) {
        float2 delta = (float2)(0.0f);
        for (int round = 0; round < 5; ++round) {
            const float t = shutterTime(calib, p.y);
            const float3 moved = rotateBy(shutter.rotation_vector * t, camera - shutter.translation * t, false);
            float3 q;
            if (dot(moved, moved) < FLT_EPSILON * FLT_EPSILON || !projectCamera(calib, moved, &q)) {
                pixels[i] = failed;
                return;
            }
            delta = q.xy - p;
            p = p + delta;
        }
        if (dot(delta, delta) > 1.0f) {
            pixels[i] = failed;
            return;
        }
    }
    if (!applyFilm(film, &p)) {
        pixels[i] = failed;
        return;
    }
    pixels[i] = p;
}

__kernel void camera_unproject(__global const float4* pixels, __global float4* points, CalibrationCl calib,
                               RollingShutterCl shutter, Matrix3x3f film, Matrix3x3f film_inv,
                               CameraExteriorTransformCl exterior, int npoints, int offset) {
    const int i = offset + (int)get_global_id(0);
    if (i >= npoints) return;
    const float4 in = pixels[i];
    float2 p = in.xy;
    float3 ray;
    if (!applyFilm(film_inv, &p) || !unprojectCamera(calib, p, &ray)) {
        points[i] = (float4)(0.0f);
        return;
    }
    float3 camera = ray * in.z;
    if (!shutterIsZero(shutter)) {
        const float t = shutterTime(calib, p.y);
        camera = shutter.translation * t + rotateBy(shutter.rotation_vector * t, camera, true);
    }
    const float3 world = exterior.center.xyz + mulMatrix(exterior.rotation, camera * exterior.center.w);
    points[i] = (float4)(world, 0.0f);
}
