#pragma once

// One offscreen rendering: the drawing options, the result images (depth, normals, mask, colour) and the
// primitives that the asset renderers feed in. Everything runs on the CPU; threads that draw into the same
// frame each keep their own RenderTarget and serialise their writes to one pixel through the lock bytes.
//
// Calling order: set options, allocate, allocateLocks when drawing from several threads, draw, finish, read
// the images. A depth of exactly 0 marks an empty pixel in every image.

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "camera/camera_transform.h"
#include "geom/vector.h"
#include "image/any_image.h"
#include "image/channel_layout.h"

class Chunk;
class TiePoints;
class OffscreenFrame;

// The drawing state of one thread: where its writes go and how the primitive being drawn faces.
struct RenderTarget {
    typed_image<float>* depth = nullptr;
    typed_image<float>* normals = nullptr;
    typed_image<std::uint8_t>* mask = nullptr;
    any_image* color = nullptr;
    const any_image* texture = nullptr;
    bool vertex_color_texture_active = false;
    any_image vertex_color_texture;
    bool back_facing = false;
    float maximum_depth = std::numeric_limits<float>::max();
    std::uint8_t mask_front = 255;
    std::uint8_t mask_back = 255;
    std::vector<std::atomic<std::uint8_t>>* locks = nullptr;

    // Points the target at the frame's requested images and copies its per-primitive settings.
    void setUp(OffscreenFrame& frame);

    // The depth test of one sample at (x, y). True when the sample wins: its depth is stored and, with
    // locks, the pixel's lock is held until release(x, y). Without a depth image every sample wins.
    bool acquireDepth(std::uint64_t x, std::uint64_t y, float z);
    void release(std::uint64_t x, std::uint64_t y);

private:
    bool locked_ = false;
};

class OffscreenFrame {
public:
    OffscreenFrame();

    std::int32_t point_size = 1;
    bool oriented_splats = false;
    double resolution = 1.0;
    bool cull_faces = true;
    bool cull_points = false;
    float max_depth = std::numeric_limits<float>::max();
    std::int32_t raster_transform = 0;
    bool apply_raster_transform = true;
    bool add_alpha = true;
    std::uint8_t mask_front = 255;
    std::uint8_t mask_back = 255;
    bool smooth_normals = false;
    bool apply_asset_transform = true;
    bool render_depth = false;
    bool render_normals = false;
    bool render_mask = false;
    bool render_color = false;
    bool render_values = false;

    typed_image<float> depth;
    typed_image<float> normals;
    typed_image<std::uint8_t> mask;
    any_image color;
    // Spin-lock bytes (0 free, 1 held) shared by drawing threads; empty for serial drawing.
    std::vector<std::atomic<std::uint8_t>> pixel_locks;

    // (Re)creates and clears the requested images at the camera's size; the colour image takes the layout's
    // channels and roles and the data type. Images not requested stay as they are.
    void allocate(const CameraTransform& camera, const ChannelLayout& colorLayout, DataType colorType);
    // Sizes the lock bytes to the OpenMP thread count (kept when they already have that size).
    void allocateLocks();

    // One square splat of point_size pixels around the projection of a world point. The colour is one pixel
    // value in the colour image's type and layout, read only when the colour image exists.
    void drawPoint(RenderTarget& target, const CameraTransform& camera, const vector3<double>& position,
                   const vector3<double>& normal, const void* color);

    // After all primitives: the raster transform of the colour image and the coverage mask appended as
    // alpha to the colour, depth and normal images when add_alpha is on.
    void finish(const std::shared_ptr<Chunk>& chunk, bool skipRasterTransform);

    // The valid tie points of the cloud's active component (w not 0) as splats in their track colours.
    // Throws "Null tie points", "Null tie point tracks", then "Null tie point points".
    void renderTiePoints(const std::shared_ptr<TiePoints>& tiePoints, const CameraTransform& camera);
};

// The image with one more channel holding the mask, converted to the image's data type with range scaling
// and given the alpha role.
any_image appendAlpha(const any_image& image, const any_image& mask);
