/*
 * Manages two-dimensional device images as shared handles: a CUDA array with its texture and
 * surface objects, an OpenCL image or a Vulkan image. allocate() builds the objects for the
 * current context and fills the fields once they all exist; on Vulkan it calls the virtual
 * createVulkanImage(), which derived types replace to choose their format. Copies share one
 * reference count, and release() empties the handle before the last one frees. Transfers and fills
 * go through requireBackend(), so the current context must match the backend of the allocation.
 * readRegion() cuts its block from a full host copy made by read().
 */
#include "gpu/shared_device_image.h"

#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/exceptions.h"
#include "gpu/context.h"
#include "gpu/gpu_errors.h"
#include "gpu/opencl_interface.h"
#include "gpu/ref_count.h"
#include "gpu/shared_device_buffer.h"
#include "gpu/vulkan_interface.h"

namespace gpu {

namespace {

constexpr const char* kSource = "shared_device_image";

constexpr int64_t kZeroChannels = 524001366;
constexpr int64_t kBaseImageOutsideVulkan = 524001474;
constexpr int64_t kFloat4ImageOutsideVulkan = 524001514;
constexpr int64_t kFloat4Channels = 524001515;
constexpr int64_t kReadBackend = 524001294;
constexpr int64_t kWriteBackend = 524001260;
constexpr int64_t kRegionX = 524001302;
constexpr int64_t kRegionY = 524001303;
constexpr int64_t kRegionChannel = 524001311;
constexpr int64_t kEstimateBackend = 524001186;
constexpr int64_t kFloat4EstimateBackend = 524001507;
constexpr int64_t kFloat4EstimateChannels = 524001502;

[[noreturn]] void unimplemented(int line) { throw std::runtime_error("Unimplemented at line " + std::to_string(line)); }

// Types outside these three groups throw, and allocate() asks before it creates any CUDA object,
// so a refusal leaves nothing to undo.
cuda::ChannelKind cudaChannelKind(DataType type) {
    switch (type) {
        case DT_UINT8:
        case DT_UINT16:
        case DT_UINT32:
            return cuda::ChannelKind::Unsigned;
        case DT_INT8:
        case DT_INT16:
        case DT_INT32:
            return cuda::ChannelKind::Signed;
        case DT_FLOAT32:
            return cuda::ChannelKind::Float;
        default:
            throwUnsupportedDataType(type);
    }
}

uint64_t levelExtent(uint64_t size, uint32_t level) {
    // A shift by 64 or more is undefined for a 64-bit value, hence the test. The extent halves per
    // level and stops at 1: a 100 x 30 image has 12 x 3 at level 3 and 3 x 1 at level 5, where 30
    // >> 5 is 0.
    const uint64_t shifted = level < 64 ? size >> level : 0;
    return shifted == 0 ? 1 : shifted;
}

}  // namespace

// allocate() calls the virtual createVulkanImage(), and while this constructor runs that call
// resolves to this class's version, not to a derived one. A class with its own override therefore
// has to be allocated after its construction is complete.
shared_device_image::shared_device_image(uint64_t width, uint64_t height, uint64_t channels, DataType type) {
    allocate(width, height, channels, type);
}

shared_device_image::shared_device_image(const shared_device_image& other)
    : ref_count_(other.ref_count_),
      data_(other.data_),
      vk_image_(other.vk_image_),
      cu_texture_(other.cu_texture_),
      cu_surface_(other.cu_surface_),
      backend_(other.backend_),
      width_(other.width_),
      height_(other.height_),
      channels_(other.channels_),
      type_(other.type_) {
    addRef();
}

shared_device_image& shared_device_image::operator=(const shared_device_image& other) {
    if (this == &other) return *this;
    // This cannot free what other refers to, even if both share one image, since other's own
    // reference is still counted. Should it throw, this handle stays empty.
    release();
    ref_count_ = other.ref_count_;
    data_ = other.data_;
    vk_image_ = other.vk_image_;
    cu_texture_ = other.cu_texture_;
    cu_surface_ = other.cu_surface_;
    backend_ = other.backend_;
    width_ = other.width_;
    height_ = other.height_;
    channels_ = other.channels_;
    type_ = other.type_;
    addRef();
    return *this;
}

shared_device_image::~shared_device_image() {
    try {
        release();
    } catch (const std::exception& e) {
        printException(e);
    } catch (...) {
        printError("unknown exception while freeing a device image");
    }
}

void shared_device_image::swap(shared_device_image& other) noexcept {
    std::swap(ref_count_, other.ref_count_);
    std::swap(data_, other.data_);
    std::swap(vk_image_, other.vk_image_);
    std::swap(cu_texture_, other.cu_texture_);
    std::swap(cu_surface_, other.cu_surface_);
    std::swap(backend_, other.backend_);
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
    std::swap(channels_, other.channels_);
    std::swap(type_, other.type_);
}

void shared_device_image::addRef() { RefCount::addRef(ref_count_); }

// Covers the full-size image alone, without mip levels or row padding: 640 x 480 with 4 channels
// of float32 is 4 x 640 x 480 x 4 = 4915200 bytes.
uint64_t shared_device_image::sizeInBytes() const {
    return channels_ * width_ * height_ * DataTypeInfo(type_).size;
}

void shared_device_image::allocate(uint64_t width, uint64_t height, DataType type) {
    allocate(width, height, 1, type);
}

void shared_device_image::allocate(uint64_t width, uint64_t height, uint64_t channels, DataType type) {
    if (channels == 0) throwAssertionError(kZeroChannels, 366);
    // An identical shape and type keep the image, its contents and its sharing with other handles.
    // Any difference gives up the old reference before the new image is requested, so a failure
    // from there on leaves the handle empty.
    if (width == width_ && height == height_ && channels == channels_ && type == type_) return;
    release();
    const Context context = Context::current();
    const Backend backend = context.backend();
    // The new objects are gathered in locals and reach the fields only after everything has
    // succeeded; until then release() knows nothing of them, so a failing CUDA step has to free
    // what came before it.
    uint64_t data = 0;
    cuda::TextureObject texture = 0;
    cuda::SurfaceObject surface = 0;
    std::shared_ptr<tvk2::raii::ImageData> vkImage;
    switch (backend) {
        case Backend::CUDA: {
            // One component slot per channel.
            if (channels > 4)
                throw cuda::cuda_exception("CUDA images have at most 4 channels, not " + std::to_string(channels));
            const cuda::ChannelKind kind = cudaChannelKind(type);
            const int32_t bits = int32_t(8 * DataTypeInfo(type).size);
            // CUDA describes a texel by the bits of each component, with 0 for an absent one: two
            // channels of uint8 give 8, 8, 0, 0.
            const int32_t slotBits[4] = {bits, channels > 1 ? bits : 0, channels > 2 ? bits : 0,
                                         channels > 3 ? bits : 0};
            const auto runtime = cuda::runtime();
            cuda::ArrayHandle cuArray = nullptr;
            CUDA_CHECK("cudaMallocArray(&cuArray, &channelDesc, width, height, cudaArraySurfaceLoadStore)", 402,
                       runtime->mallocArray(&cuArray, slotBits, kind, width, height));
            // Kernels sample integer images as normalised floats, float images as they are.
            const int textureStatus = runtime->createTextureObject(&texture, cuArray, type != DT_FLOAT32);
            if (textureStatus != cuda::kSuccess) {
                CUDA_CHECK("cudaFreeArray(cuArray)", 424, runtime->freeArray(cuArray));
                cuda::check(textureStatus, 425, "create_cu_texture_code: ");
            }
            const int surfaceStatus = runtime->createSurfaceObject(&surface, cuArray);
            // Undone in reverse order of creation: the texture refers to the array and goes first.
            if (surfaceStatus != cuda::kSuccess) {
                CUDA_CHECK("cudaDestroyTextureObject(cuTexture)", 431, runtime->destroyTextureObject(texture));
                CUDA_CHECK("cudaFreeArray(cuArray)", 432, runtime->freeArray(cuArray));
                cuda::check(surfaceStatus, 433, "create_cu_surface_code: ");
            }
            data = reinterpret_cast<uint64_t>(cuArray);
            break;
        }
        case Backend::Vulkan:
            vkImage = createVulkanImage(width, height, channels, type);
            // Vulkan creates the image in the undefined layout, in which it cannot be read or
            // written. General permits transfers and shader access alike, and it is set before the
            // handle takes the image over.
            vkImage->transitionLayout(tvk2::kImageLayoutUndefined, tvk2::kImageLayoutGeneral);
            break;
        case Backend::OpenCL: {
            const auto engine = context.openclEngine();
            if (!engine) throwFailure(kSource, 456, "No GPU context");
            data = reinterpret_cast<uint64_t>(engine->createImage2D(width, height, channels, type));
            break;
        }
        default:
            throwFailure(kSource, 456, "No GPU context");
    }
    ref_count_ = RefCount::create();
    data_ = data;
    vk_image_ = std::move(vkImage);
    cu_texture_ = texture;
    cu_surface_ = surface;
    backend_ = backend;
    width_ = width;
    height_ = height;
    channels_ = channels;
    type_ = type;
}

void shared_device_image::release() {
    // A null ref_count_ marks an empty handle, which makes a second release() do nothing.
    if (!ref_count_) return;
    // The handle is emptied first: whatever fails below, nothing is freed twice and the count is gone.
    RefCount* count = std::exchange(ref_count_, nullptr);
    const uint64_t data = std::exchange(data_, 0);
    std::shared_ptr<tvk2::raii::ImageData> vkImage = std::move(vk_image_);
    vk_image_.reset();
    const cuda::TextureObject texture = std::exchange(cu_texture_, 0);
    const cuda::SurfaceObject surface = std::exchange(cu_surface_, 0);
    const Backend backend = std::exchange(backend_, Backend::None);
    width_ = height_ = channels_ = 0;
    type_ = DT_UNDEFINED;
    // Handles other than the last stop here; on Vulkan their copy of the shared pointer goes with
    // the local variable.
    if (!RefCount::release(count)) return;
    switch (backend) {
        case Backend::CUDA: {
            // All three objects are released even when one release fails; the first failure is reported.
            const auto runtime = cuda::runtime();
            std::exception_ptr failure;
            const auto attempt = [&](auto&& step) {
                try {
                    step();
                } catch (...) {
                    if (!failure) failure = std::current_exception();
                }
            };
            // The surface and the texture both refer to the array, so the array goes last.
            attempt([&] {
                CUDA_CHECK("cudaDestroySurfaceObject(cu_surface_)", 140, runtime->destroySurfaceObject(surface));
            });
            attempt([&] {
                CUDA_CHECK("cudaDestroyTextureObject(cu_texture_)", 141, runtime->destroyTextureObject(texture));
            });
            attempt([&] {
                CUDA_CHECK("cudaFreeArray((cudaArray_t) data_)", 142,
                           runtime->freeArray(reinterpret_cast<cuda::ArrayHandle>(data)));
            });
            if (failure) std::rethrow_exception(failure);
            break;
        }
        case Backend::Vulkan:
            vkImage.reset();
            break;
        case Backend::OpenCL:
            releaseOpenCLMemory(reinterpret_cast<cl_mem>(data), 147);
            break;
        default:
            throwFailure(kSource, 153, "No GPU context");
    }
}

cuda::TextureObject shared_device_image::cuTexture() const {
    // Vulkan images and empty handles pass this test and give 0, as no texture was created for
    // them.
    if (backend_ == Backend::OpenCL) throw gpu_exception("GPU buffer type mismatch");
    return cu_texture_;
}

cuda::SurfaceObject shared_device_image::cuSurface() const {
    if (backend_ == Backend::OpenCL) throw gpu_exception("GPU buffer type mismatch");
    return cu_surface_;
}

cl_mem shared_device_image::clImage() const {
    if (backend_ == Backend::CUDA) throw gpu_exception("GPU buffer type mismatch");
    return reinterpret_cast<cl_mem>(data_);
}

void shared_device_image::requireBackend(int line) const {
    // The kind of backend is compared, not the context itself. An empty handle has backend None:
    // under a real backend it fails here, and without a context it passes and is stopped by the
    // caller's own backend check.
    if (Context::current().backend() != backend_) throwFailure(kSource, line, "Incompatible GPU context");
}

std::shared_ptr<tvk2::VulkanEngine> shared_device_image::currentVulkanEngine(int64_t code, int line) {
    const Context context = Context::current();
    // A context of another backend and a Vulkan context without an engine fail alike, with the
    // code the caller passes in.
    auto engine = context.backend() == Backend::Vulkan ? context.vulkanEngine() : nullptr;
    if (!engine) throwAssertionError(code, line);
    return engine;
}

// Protects the casts to uint32_t in the callers: a width of 4294967296 would otherwise become 0
// and ask for the wrong image. The limit itself, 4294967295, still passes.
void shared_device_image::checkVulkanExtent(uint64_t width, uint64_t height, uint64_t layers) {
    constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
    if (width > limit || height > limit || layers > limit)
        throw tvk2::vk_exception("Can't allocate " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                                 std::to_string(layers) + " image: Vulkan image sizes are 32-bit");
}

std::shared_ptr<tvk2::raii::ImageData> shared_device_image::createVulkanImage(uint64_t width, uint64_t height,
                                                                            uint64_t channels, DataType type) {
    const auto engine = currentVulkanEngine(kBaseImageOutsideVulkan, 474);
    checkVulkanExtent(width, height, channels);
    return engine->createImage(uint32_t(width), uint32_t(height), uint32_t(channels), type, 1);
}

any_image shared_device_image::read(uint32_t level) const {
    const uint32_t count = levels();
    if (level >= count)
        throw std::range_error("You are trying to get " + std::to_string(level) +
                               " mip level, while it should be in range [0, " + std::to_string(count - 1) + "]");
    any_image result(levelExtent(width_, level), levelExtent(height_, level), channels_, type_);
    requireBackend(275);
    // The stride counts elements while the copies want bytes: 2560 elements of 2 bytes put rows
    // 5120 bytes apart. This is the host pitch; the CUDA copy moves width_ * pixelSize bytes of
    // each row and leaves any padding alone.
    const uint64_t rowPitch = result.stride * result.elem_size;
    // The CUDA array and the OpenCL image hold level 0 alone: a copy of it would overrun a smaller level.
    if (level > 0 && (backend_ == Backend::CUDA || backend_ == Backend::OpenCL))
        throw std::range_error("You are trying to get " + std::to_string(level) +
                               " mip level, while it should be in range [0, 0]");
    switch (backend_) {
        case Backend::CUDA: {
            const uint64_t pixelSize = channels_ * result.elem_size;
            CUDA_CHECK(
                "cudaMemcpy2DFromArray(img.ptr(), row_pitch, (cudaArray_t) data_, x_offset*pixel_size, y_offset, "
                "width()*pixel_size, height(), cudaMemcpyDeviceToHost)",
                286,
                cuda::runtime()->memcpy2DFromArray(result.data, rowPitch, reinterpret_cast<cuda::ArrayHandle>(data_),
                                                   0, 0, width_ * pixelSize, height_, cuda::CopyKind::DeviceToHost));
            break;
        }
        case Backend::OpenCL: {
            const auto engine = Context::current().openclEngine();
            if (!engine) throwFailure(kSource, 275, "Incompatible GPU context");
            engine->readImage(clImage(), width_, height_, rowPitch, result.data);
            break;
        }
        case Backend::Vulkan:
            currentVulkanEngine(kReadBackend, 294)->readImage(*vk_image_, result, level);
            break;
        default:
            throwAssertionError(kReadBackend, 294, int32_t(backend_));
    }
    return result;
}

any_image shared_device_image::readRegion(uint64_t width, uint64_t height, uint64_t x, uint64_t y,
                                          int32_t channel) const {
    // The subtraction cannot wrap once x <= width_ is known, while x + width could. For an image
    // 100 wide, x = 90 admits 10 columns and refuses 11.
    if (x > width_ || width > width_ - x) throwAssertionError(kRegionX, 302);
    if (y > height_ || height > height_ - y) throwAssertionError(kRegionY, 303);
    const any_image whole = read(0);
    any_image block = whole;
    block.width = width;
    block.height = height;
    // The block keeps the stride of the whole image, so its rows stay a full image row apart. With
    // 4 one-byte channels, a stride of 400, x = 2 and y = 3 it starts (2 x 4 + 3 x 400) x 1 = 1208
    // bytes in.
    block.data = static_cast<uint8_t*>(whole.data) + (x * whole.channels + y * whole.stride) * whole.elem_size;
    // -1 asks for all channels, interleaved as stored; it has to be taken out before the range
    // check, which refuses negative numbers.
    if (channel == -1) return block;
    if (channel < 0 || uint64_t(channel) >= channels_) throwAssertionError(kRegionChannel, 311);
    any_image single(width, height, 1, type_);
    const uint64_t elementSize = block.elem_size;
    for (uint64_t row = 0; row < height; ++row) {
        const uint8_t* source = static_cast<const uint8_t*>(block.rowAddress(row)) + uint64_t(channel) * elementSize;
        uint8_t* target = static_cast<uint8_t*>(single.rowAddress(row));
        // Elements are moved as raw bytes, so one loop serves whatever the type is. For channel 2
        // of 4 with 2-byte elements, column 5 comes from byte (5 x 4 + 2) x 2 = 44 of the block's
        // row and goes to byte 10.
        for (uint64_t column = 0; column < width; ++column)
            std::memcpy(target + column * elementSize, source + column * block.channels * elementSize, elementSize);
    }
    return single;
}

void shared_device_image::copyFromBuffer(const shared_device_buffer& buffer, uint64_t width, uint64_t height,
                                         uint64_t src_offset, uint64_t dst_x_offset, uint64_t dst_y_offset,
                                         bool async) {
    requireBackend(223);
    const Context context = Context::current();
    switch (backend_) {
        case Backend::CUDA: {
            // CUDA measures x and row lengths in bytes but y in rows: with 4 float32 channels a
            // pixel is 16 bytes, so 64 pixels make rows of 1024 bytes and an x offset of 10
            // becomes 160. Source pitch and row width are equal, hence the rows must lie without
            // gaps in the buffer.
            const uint64_t pixel_size = channels_ * DataTypeInfo(type_).size;
            const auto runtime = cuda::runtime();
            const void* source = static_cast<const char*>(buffer.cuptr()) + src_offset;
            const auto array = reinterpret_cast<cuda::ArrayHandle>(data_);
            // The asynchronous copy is only queued on the context's stream; buffer and image have
            // to outlive it, and later work sees the pixels only if it is ordered behind the copy.
            if (async)
                CUDA_CHECK(
                    "cudaMemcpy2DToArrayAsync((cudaArray_t) data_, dst_x_offset * pixel_size, dst_y_offset, (char*) "
                    "buffer.cuptr() + src_offset, width * pixel_size, width * pixel_size, height, "
                    "cudaMemcpyDeviceToDevice, context.cudaStream())",
                    231,
                    runtime->memcpy2DToArrayAsync(array, dst_x_offset * pixel_size, dst_y_offset, source,
                                                  width * pixel_size, width * pixel_size, height,
                                                  cuda::CopyKind::DeviceToDevice, context.cudaStream()));
            else
                CUDA_CHECK(
                    "cudaMemcpy2DToArray((cudaArray_t) data_, dst_x_offset * pixel_size, dst_y_offset, (char*) "
                    "buffer.cuptr() + src_offset, width * pixel_size, width * pixel_size, height, "
                    "cudaMemcpyDeviceToDevice)",
                    233,
                    runtime->memcpy2DToArray(array, dst_x_offset * pixel_size, dst_y_offset, source,
                                             width * pixel_size, width * pixel_size, height,
                                             cuda::CopyKind::DeviceToDevice));
            break;
        }
        case Backend::OpenCL: {
            const auto engine = context.openclEngine();
            if (!engine) throwFailure(kSource, 223, "Incompatible GPU context");
            // src_offset counts from the start of the buffer's data on both backends.
            engine->copyBufferToImage(buffer.clmem(), clImage(), width, height, buffer.cloffset() + src_offset,
                                      dst_x_offset, dst_y_offset, async);
            break;
        }
        case Backend::Vulkan:
            unimplemented(__LINE__);
        default:
            throwFailure(kSource, 223, "No GPU context");
    }
}

void shared_device_image::write(const any_image& host) {
    requireBackend(246);
    switch (backend_) {
        case Backend::CUDA:
            unimplemented(251);
        case Backend::OpenCL:
            unimplemented(255);
        case Backend::Vulkan:
            break;
        default:
            throwAssertionError(kWriteBackend, 260, int32_t(backend_));
    }
    const auto engine = currentVulkanEngine(kWriteBackend, 260);
    engine->writeImage(*vk_image_, host);
    // Mip levels are generated after the write, since they would otherwise keep the previous
    // pixels; a single level needs none.
    if (levels() > 1) engine->generateMipmapLevels(*vk_image_, levels());
}

// The backend is an argument, so an estimate can be had before any image exists. The interface is
// asked for one component per texel and passes the channels as the layer count, as
// checkVulkanExtent() receives them for the base image.
uint64_t shared_device_image::estimateMemory(uint64_t width, uint64_t height, uint64_t channels, DataType type,
                                             Backend backend) {
    if (backend != Backend::Vulkan) throwAssertionError(kEstimateBackend, 186, int32_t(backend));
    return vulkanInterface()->estimateImageMemory(width, height, type, 1, channels, 1);
}

template <class T>
void shared_device_image_typed<T>::fill(T value) {
    requireBackend(489);
    if (backend_ != Backend::Vulkan) unimplemented(495);
    currentVulkanEngine(kWriteBackend, 489)->fillImage(*vk_image_, value);
}

// The template body lives in this source file, so other units can link only against the types
// instantiated here; a new pixel type needs its own line. Four-float images are a separate
// specialisation with its members below.
template class shared_device_image_typed<uint8_t>;
template class shared_device_image_typed<int8_t>;
template class shared_device_image_typed<uint16_t>;
template class shared_device_image_typed<int16_t>;
template class shared_device_image_typed<uint32_t>;
template class shared_device_image_typed<int32_t>;
template class shared_device_image_typed<half>;
template class shared_device_image_typed<float>;

// Four floats share a texel, so channels are counted in groups: 8 channels are estimated as 2
// layers of 4 components, where the general version would count 8 layers of 1.
uint64_t shared_device_image_typed<std::array<float, 4>>::estimateMemory(uint64_t width, uint64_t height,
                                                                         uint64_t channels, Backend backend) {
    if (backend != Backend::Vulkan) throwAssertionError(kFloat4EstimateBackend, 507, int32_t(backend));
    if (channels % 4 != 0) throwAssertionError(kFloat4EstimateChannels, 502, channels);
    return vulkanInterface()->estimateImageMemory(width, height, DT_FLOAT32, 4, channels / 4, 1);
}

std::shared_ptr<tvk2::raii::ImageData> shared_device_image_typed<std::array<float, 4>>::createVulkanImage(
    uint64_t width, uint64_t height, uint64_t channels, DataType) {
    const auto engine = currentVulkanEngine(kFloat4ImageOutsideVulkan, 514);
    // Six channels would leave two floats without a full texel and are refused. The divisions by 4
    // for the extent check and for the image are therefore exact.
    if (channels % 4 != 0) throwAssertionError(kFloat4Channels, 515, channels);
    checkVulkanExtent(width, height, channels / 4);
    return engine->createMultichannelImage(uint32_t(width), uint32_t(height), uint32_t(channels / 4), 4, DT_FLOAT32);
}

}  // namespace gpu
