/*
 * Keeps a coordinate system, its world system and an optional matrix behind one mutex, handing out
 * copies and replacing values under the lock. The free functions at the end do the matrix work
 * that brings a transform from a world frame into a chunk.
 */
#include "document/placement.h"

#include "document/chunk.h"

CoordinateSystem Placement::crs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crs_;
}

CoordinateSystem Placement::globalCrs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return globalCrs_;
}

void Placement::setCrs(const CoordinateSystem& crs, const CoordinateSystem& globalCrs) {
    CoordinateSystem world;
    // Resolved before locking, so a failure leaves the old pair in place. An invalid system skips
    // this and clears both.
    if (crs.isValid()) world = CoordinateSystem::resolveWorldCrs(crs, globalCrs);
    std::lock_guard<std::mutex> lock(mutex_);
    globalCrs_ = world;
    crs_ = crs;
}

matrix4x4<double> Placement::transform() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasTransform_ ? transform_ : matrix4x4<double>::identity();
}

bool Placement::hasTransform() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hasTransform_;
}

void Placement::setTransform(const matrix4x4<double>& matrix) {
    std::lock_guard<std::mutex> lock(mutex_);
    transform_ = matrix;
    hasTransform_ = true;
}

bool Placement::clearTransform() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = hasTransform_;
    // The old matrix stays stored, but transform() answers with the identity from now on.
    hasTransform_ = false;
    return was;
}

void Placement::copyFrom(const Placement& other) {
    // Locks both mutexes without deadlock even when two placements copy from each other at once;
    // the two must be different objects.
    std::scoped_lock lock(mutex_, other.mutex_);
    crs_ = other.crs_;
    globalCrs_ = other.globalCrs_;
    transform_ = other.transform_;
    hasTransform_ = other.hasTransform_;
}

matrix4x4<double> multiply(const matrix4x4<double>& a, const matrix4x4<double>& b) {
    matrix4x4<double> out;
    multiplyMatrix4x4(a.m, b.m, out.m);
    return out;
}

matrix4x4<double> worldToChunk(const Chunk& chunk, const CoordinateSystem& global, const matrix4x4<double>& t) {
    // The product applies right to left: t, then the datum change, then the inverse chunk
    // transform.
    const matrix4x4<double> d = CoordinateSystem::datumTransform(global, chunk.worldCrs());
    matrix4x4<double> inverse;
    if (!invertMatrix4x4(chunk.transform().matrix().m, inverse.m)) inverse = matrix4x4<double>();
    return multiply(inverse, multiply(d, t));
}
