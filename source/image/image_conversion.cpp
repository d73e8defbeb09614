/*
 * Converts images between element types and channel layouts. The untyped entry points resolve the
 * run-time types of destination and source one after the other, until a typed convertImageInto is
 * reached; that one either clones the source or builds a PixelConverter and lets convertRows share
 * the rows among threads. The explicit instantiations at the end make the templates available to
 * other translation units.
 */
#include "image/kernels/kernel_dispatch.h"
#include "image/image_conversion.h"

#include <algorithm>

#include <omp.h>

#include "core/exceptions.h"
#include "core/omp_toggle.h"
#include "geom/number_format.h"
#include "image/pixel_converter.h"

// Inside a parallel region the threads are divided by the size of the running team: 16 threads and
// a team of 4 leave a budget of 4, and at least 1 remains.
RowPassPlan planRowPass(uint64_t height) {
    int budget = omp_get_max_threads();
    if (omp_in_parallel())
        budget = std::max(1, budget / std::max(1, omp_get_num_threads()));
    const int threads = OMPToggle::use_omp_ ? budget : 1;
    // The chunk follows from the budget even when the toggle allows one thread only, which then
    // walks the chunks in turn.
    return RowPassPlan{threads, geom::divCeilChecked(height, uint64_t(budget))};
}

namespace {

// Both sizes come from the source, and the destination rows are written without a check, so the
// caller must have made sure that they match.
template <class S, class T>
void convertRows(const PixelConverter& converter, const typed_image<S>& source, typed_image<T>& destination,
                 bool scale) {
    const uint64_t height = source.height;
    const uint64_t width = source.width;
    if (height == 0)
        return;
    const RowPassPlan plan = planRowPass(height);
    const uint64_t chunk = plan.chunk;
    // Whole chunks are dealt out round-robin; every row belongs to one thread and the converter is only read.
#pragma omp parallel num_threads(plan.threads)
    {
        // The stride uses the team actually granted, which may be smaller than requested, so no
        // row is left out. With 100 rows, chunks of 13 and a team of 4, thread 1 converts rows 13
        // to 25 and 65 to 77.
        const uint64_t team = uint64_t(omp_get_num_threads());
        for (uint64_t start = uint64_t(omp_get_thread_num()) * chunk; start < height; start += team * chunk) {
            const uint64_t end = std::min(height, start + chunk);
            for (uint64_t y = start; y < end; ++y)
                converter.convertRow<S, T>(source.row(y), destination.row(y), width, scale);
        }
    }
}


}  // namespace

template <class S, class T>
void convertImageInto(const typed_image<S>& source, typed_image<T>& destination, bool scale) {
    // With equal type and layout no conversion is needed. This comes before the size checks, so a
    // destination of another size is accepted here but not below.
    if (source.type == destination.type && source.layout() == destination.layout()) {
        destination = source.clone();
        return;
    }
    if (source.width != destination.width)
        throwAssertionError(27865788, 20);
    if (source.height != destination.height)
        throwAssertionError(27865789, 21);
    const PixelConverter converter(source.layout(), destination.layout());
    convertRows<S, T>(converter, source, destination, scale);
    // The row pass writes pixels only, so the origin has to be carried over separately.
    destination.origin_x = source.origin_x;
    destination.origin_y = source.origin_y;
}

template <class T> void convertImageInto(const any_image& source, typed_image<T>& destination, bool scale) {
    image_kernels::dispatchAllTypes(source.type, [&](auto s) {
        using S = typename decltype(s)::type;
        convertImageInto<S, T>(typed_image<S>(source), destination, scale);
    });
}

void convertImageInto(const any_image& source, any_image& destination, bool scale) {
    // An empty source empties the destination too, but a typed destination keeps its element type
    // and size.
    if (source.empty()) {
        const DataType keptType = destination.type;
        const uint64_t keptSize = destination.elem_size;
        const bool keep = destination.typed;
        any_image emptied;
        if (keep) {
            emptied.type = keptType;
            emptied.elem_size = keptSize;
        }
        // Assignment keeps the destination's typed flag; an empty image of its own type passes the check.
        destination = emptied;
        return;
    }
    image_kernels::dispatchAllTypes(destination.type, [&](auto t) {
        using T = typename decltype(t)::type;
        typed_image<T> view(destination);
        convertImageInto<T>(source, view, scale);
        // The view may have been replaced by a clone of the source when the formats agree, so it
        // must be assigned back.
        destination = view;
    });
}

template <class T> typed_image<T> convertImage(const any_image& source, const ChannelLayout& layout, bool scale) {
    typed_image<T> result(source.width, source.height, layout.count);
    // The layout has to be set before the dispatch, because convertImageInto compares it with the
    // source's and builds the converter from it.
    result.setLayout(layout);
    result.origin_x = source.origin_x;
    result.origin_y = source.origin_y;
    image_kernels::dispatchAllTypes(source.type, [&](auto s) {
        using S = typename decltype(s)::type;
        convertImageInto<S, T>(typed_image<S>(source), result, scale);
    });
    return result;
}

any_image any_image::convertTo(const ChannelLayout& layout, DataType type, bool scale) const {
    if (empty())
        return any_image();
    if (type == this->type && layout == this->layout())
        return any_image(*this);
    any_image result;
    // An undefined type fails with the unsupported-type error, a code above 11 inside the type lookup.
    if (type != DT_UNDEFINED)
        (void)DataTypeInfo(type);
    image_kernels::dispatchAllTypes(type, [&](auto t) {
        using T = typename decltype(t)::type;
        result = any_image(convertImage<T>(*this, layout, scale));
    });
    return result;
}

// The destination's own format decides the result; only its size is adapted. A 640 x 480 float
// image copied to a 320 x 240 uint8_t one recreates the latter as 640 x 480 uint8_t, which lets
// the size checks pass.
void any_image::copyTo(any_image& destination) const {
    if (destination.width != width || destination.height != height)
        destination.create(width, height, destination.channels, destination.type);
    convertImageInto(*this, destination, true);
}

#define CORVANTIS_CONVERT_INTO_PAIR(S, T) \
    template void convertImageInto<S, T>(const typed_image<S>&, typed_image<T>&, bool);
// The destination types are written out because a macro is not expanded again inside its own
// expansion, so the element type list used below cannot be nested. A new element type must be
// added here as well, or its pairs will be missing at link time.
#define CORVANTIS_CONVERT_INTO_FROM(S)       \
    CORVANTIS_CONVERT_INTO_PAIR(S, int8_t)   \
    CORVANTIS_CONVERT_INTO_PAIR(S, uint8_t)  \
    CORVANTIS_CONVERT_INTO_PAIR(S, int16_t)  \
    CORVANTIS_CONVERT_INTO_PAIR(S, uint16_t) \
    CORVANTIS_CONVERT_INTO_PAIR(S, half)     \
    CORVANTIS_CONVERT_INTO_PAIR(S, int32_t)  \
    CORVANTIS_CONVERT_INTO_PAIR(S, uint32_t) \
    CORVANTIS_CONVERT_INTO_PAIR(S, float)    \
    CORVANTIS_CONVERT_INTO_PAIR(S, int64_t)  \
    CORVANTIS_CONVERT_INTO_PAIR(S, uint64_t) \
    CORVANTIS_CONVERT_INTO_PAIR(S, double)
#define CORVANTIS_CONVERT_TYPE(T)                                                             \
    CORVANTIS_CONVERT_INTO_FROM(T)                                                            \
    template typed_image<T> convertImage<T>(const any_image&, const ChannelLayout&, bool);    \
    template void convertImageInto<T>(const any_image&, typed_image<T>&, bool);

CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_CONVERT_TYPE)

#undef CORVANTIS_CONVERT_TYPE
#undef CORVANTIS_CONVERT_INTO_FROM
#undef CORVANTIS_CONVERT_INTO_PAIR
