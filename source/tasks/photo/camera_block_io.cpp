/*
 * Turns a block into one contiguous byte record and back. Writer appends values to a string and
 * Reader walks a borrowed buffer with a bounds check before each copy; the put and get functions
 * between them handle the types that own vectors, sets or optional parts. There are no field tags,
 * so each get function must read exactly the sequence its put function wrote, with the same
 * widths. A failed read returns false and the && chains carry it straight up to deserializeBlock.
 */
#include "tasks/photo/camera_block_io.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "camera/ebner_correction.h"
#include "camera/fourier_correction.h"
#include "camera/rpc_model.h"

namespace {

// Copying raw bytes is valid for trivially copyable types alone. Giving one of these a string or
// vector member stops the build here, instead of storing pointers that mean nothing when read
// back.
static_assert(std::is_trivially_copyable_v<SFM::Camera>, "cameras are stored as their bytes");
static_assert(std::is_trivially_copyable_v<SFM::Station>, "stations are stored as their bytes");
static_assert(std::is_trivially_copyable_v<SFM::Antenna>, "antennas are stored as their bytes");
static_assert(std::is_trivially_copyable_v<SFM::ReferenceData>, "references are stored as their bytes");
static_assert(std::is_trivially_copyable_v<RPCModel>, "RPC models are stored as their bytes");

// Values are appended back to back with no alignment between them, each in its in-memory layout,
// so changing the members of a stored struct changes the record.
class Writer {
public:
    template <class T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>, "raw values only");
        out_.append(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    template <class T>
    void putArray(const std::vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>, "raw values only");
        put(std::uint64_t(values.size()));
        if (!values.empty()) out_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    }
    // For elements that cannot be copied as bytes: the count, then each element through the
    // callback, which gets the writer and so can nest further arrays.
    template <class T, class F>
    void putEach(const std::vector<T>& values, F&& each) {
        put(std::uint64_t(values.size()));
        for (const T& value : values) each(*this, value);
    }
    // A set is stored as an ascending array, in the same form as putArray.
    void putSet(const std::set<std::uint32_t>& values) {
        putArray(std::vector<std::uint32_t>(values.begin(), values.end()));
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

// A cursor over memory the caller owns and must keep alive while reading. at_ stays at or below
// size_, so size_ - at_ cannot wrap; the checks below rest on that.
class Reader {
public:
    Reader(const char* data, std::uint64_t size) : data_(data), size_(size) {}

    template <class T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>, "raw values only");
        if (size_ - at_ < sizeof(T)) return false;
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    // A length that the remaining bytes can hold at `minimum` bytes per element.
    bool getCount(std::uint64_t& n, std::uint64_t minimum) {
        if (!get(n)) return false;
        // Dividing the remainder avoids the product n * minimum, which could wrap for a huge n.
        // With 100 bytes left and a minimum of 16, a count of 6 passes and 7 fails.
        return minimum == 0 || n <= (size_ - at_) / minimum;
    }
    template <class T>
    bool getArray(std::vector<T>& values) {
        std::uint64_t n = 0;
        if (!getCount(n, sizeof(T))) return false;
        // getCount has already bounded n by the bytes left, so neither this allocation nor the
        // products below can exceed the buffer size.
        values.resize(n);
        if (n > 0) std::memcpy(values.data(), data_ + at_, n * sizeof(T));
        at_ += n * sizeof(T);
        return true;
    }
    template <class T, class F>
    bool getEach(std::vector<T>& values, std::uint64_t minimum, F&& each) {
        std::uint64_t n = 0;
        if (!getCount(n, minimum)) return false;
        // Starts from fresh elements, so nothing from the vector's earlier content shows through
        // in fields a reader leaves alone.
        values.assign(n, T());
        for (T& value : values)
            if (!each(*this, value)) return false;
        return true;
    }
    bool getSet(std::set<std::uint32_t>& values) {
        std::vector<std::uint32_t> list;
        if (!getArray(list)) return false;
        values = std::set<std::uint32_t>(list.begin(), list.end());
        return true;
    }
    std::uint64_t position() const { return at_; }

private:
    const char* data_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

// Fixed fields first, then the corrections, then two optional parts, each behind a byte that says
// whether it follows.
void putCalibration(Writer& w, const Calibration& c) {
    w.put(c.type);
    w.put(c.width);
    w.put(c.height);
    // The order of this list is the stored order: 19 doubles, 152 bytes. The pointer list in
    // getCalibration has to change with it, since a swap of two names would still read without an
    // error.
    for (const double v : {c.f, c.cx, c.cy, c.b1, c.b2, c.b3, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4, c.s1,
                           c.s2, c.s3, c.s4, c.radiusLimit})
        w.put(v);
    w.put(std::uint8_t(c.distortionEnabled));
    w.put(c.corrections.extent);
    w.putArray(c.corrections.coeffs);
    w.put(std::uint8_t(c.hasEbner()));
    if (c.hasEbner()) w.put(c.ebner().c);
    w.put(std::uint8_t(c.hasRpc()));
    if (c.hasRpc()) w.put(c.rpc());
}

bool getCalibration(Reader& r, Calibration& c) {
    if (!r.get(c.type) || !r.get(c.width) || !r.get(c.height)) return false;
    for (double* v : {&c.f, &c.cx, &c.cy, &c.b1, &c.b2, &c.b3, &c.k1, &c.k2, &c.k3, &c.k4, &c.p1, &c.p2, &c.p3, &c.p4,
                      &c.s1, &c.s2, &c.s3, &c.s4, &c.radiusLimit})
        if (!r.get(*v)) return false;
    std::uint8_t flag = 0;
    if (!r.get(flag)) return false;
    c.distortionEnabled = flag != 0;
    if (!r.get(c.corrections.extent) || !r.getArray(c.corrections.coeffs)) return false;
    if (!r.get(flag)) return false;
    // A zero flag is followed by no data, so a correction already held by the caller's object has
    // to be dropped first.
    c.clearEbner();
    if (flag && !r.get(c.ebnerForWrite().c)) return false;
    if (!r.get(flag)) return false;
    if (flag) {
        // Read into a local first, so a record cut at this point does not leave a half-written
        // model in the calibration.
        RPCModel rpc;
        if (!r.get(rpc)) return false;
        c.rpcForWrite() = rpc;
    }
    return true;
}

// A sensor holds vectors and a calibration, so it is written member by member; its ReferenceData
// base is plain and goes in as one piece through the cast.
void putSensor(Writer& w, const SFM::Sensor& s) {
    w.put(static_cast<const SFM::ReferenceData&>(s));
    w.put(s.idIndex);
    putCalibration(w, s.calibration);
    w.put(s.extent);
    w.put(s.offsetLocation);
    w.put(s.offsetRotation);
    w.put(s.offsetLocationCovariance);
    w.put(s.offsetRotationCovariance);
    w.put(s.biasCovariance);
    w.putArray(s.calibrationCovarianceParams);
    w.putArray(s.calibrationCovariance);
    for (const std::uint8_t v : {s.enabled, s.offsetRotationFixed, s.offsetLocationFixed, s.hasDepth, s.isMaster,
                                 s.hasBiasReference, s.biasFixed})
        w.put(v);
    for (const std::uint32_t v : {s.adjustMask, s.fixedMask, s.photoMask, s.allowedMask, s.shutterMask}) w.put(v);
    for (const double v : {s.accuracy, s.pixelThreshold, s.sphericalResolution}) w.put(v);
    w.put(s.bias);
    w.put(s.biasReference);
    w.put(s.biasWeights);
    w.put(s.biasFrame);
}

bool getSensor(Reader& r, SFM::Sensor& s) {
    if (!r.get(static_cast<SFM::ReferenceData&>(s)) || !r.get(s.idIndex) || !getCalibration(r, s.calibration))
        return false;
    if (!r.get(s.extent) || !r.get(s.offsetLocation) || !r.get(s.offsetRotation) ||
        !r.get(s.offsetLocationCovariance) || !r.get(s.offsetRotationCovariance) || !r.get(s.biasCovariance) ||
        !r.getArray(s.calibrationCovarianceParams) || !r.getArray(s.calibrationCovariance))
        return false;
    // Pointers to the members in the order of the value list in putSensor; each flag takes one
    // byte and is taken over as stored.
    for (std::uint8_t* v : {&s.enabled, &s.offsetRotationFixed, &s.offsetLocationFixed, &s.hasDepth, &s.isMaster,
                            &s.hasBiasReference, &s.biasFixed})
        if (!r.get(*v)) return false;
    for (std::uint32_t* v : {&s.adjustMask, &s.fixedMask, &s.photoMask, &s.allowedMask, &s.shutterMask})
        if (!r.get(*v)) return false;
    for (double* v : {&s.accuracy, &s.pixelThreshold, &s.sphericalResolution})
        if (!r.get(*v)) return false;
    return r.get(s.bias) && r.get(s.biasReference) && r.get(s.biasWeights) && r.get(s.biasFrame);
}

void putImage(Writer& w, const SFM::Image& i) {
    w.put(i.shutterVelocity);
    w.put(i.shutterRotationBase);
    w.put(i.shutterAngularVelocity);
    putCalibration(w, i.calibration);
    for (const std::uint32_t v : {i.cameraIndex, i.sensorIndex, i.idIndex, i.paramMask}) w.put(v);
    w.put(i.angularVelocityFixed);
    w.put(i.velocityFixed);
}

bool getImage(Reader& r, SFM::Image& i) {
    if (!r.get(i.shutterVelocity) || !r.get(i.shutterRotationBase) || !r.get(i.shutterAngularVelocity) ||
        !getCalibration(r, i.calibration))
        return false;
    for (std::uint32_t* v : {&i.cameraIndex, &i.sensorIndex, &i.idIndex, &i.paramMask})
        if (!r.get(*v)) return false;
    return r.get(i.angularVelocityFixed) && r.get(i.velocityFixed);
}

// Recursive: the members, then the number of child groups, then each child in this same form. A
// group with no members and no children takes 16 bytes, two zero counts of 8.
void putGroup(Writer& w, const SFM::ComponentGroup& g) {
    w.putSet(g.members);
    w.putEach(g.groups, putGroup);
}

// Membership trees are shallow; the depth limit only stops a damaged record from recursing without end.
bool getGroup(Reader& r, SFM::ComponentGroup& g, int depth) {
    if (depth > 64 || !r.getSet(g.members)) return false;
    // 16 is the size of an empty group, so 160 bytes left allow at most 10 children. Each nesting
    // level passes its depth plus one.
    return r.getEach(g.groups, 16, [depth](Reader& rr, SFM::ComponentGroup& child) {
        return getGroup(rr, child, depth + 1);
    });
}

void putComponent(Writer& w, const SFM::Component& c) {
    w.put(c.key);
    w.putSet(c.members);
    w.putEach(c.groups, putGroup);
    w.put(c.translation);
    w.put(c.rotation);
    w.put(c.scale);
    for (const std::uint8_t v : {c.hasTranslation, c.hasRotation, c.hasScale, c.locked}) w.put(v);
}

bool getComponent(Reader& r, SFM::Component& c) {
    if (!r.get(c.key) || !r.getSet(c.members)) return false;
    // Direct groups of a component start at depth 1, so a chain of 64 nested groups is accepted
    // and a 65th level fails the record.
    if (!r.getEach(c.groups, 16, [](Reader& rr, SFM::ComponentGroup& g) { return getGroup(rr, g, 1); }))
        return false;
    if (!r.get(c.translation) || !r.get(c.rotation) || !r.get(c.scale)) return false;
    for (std::uint8_t* v : {&c.hasTranslation, &c.hasRotation, &c.hasScale, &c.locked})
        if (!r.get(*v)) return false;
    return true;
}

// The observations are copied as raw bytes by putArray, which refuses at compile time an element
// type that does not allow it.
void putControlPoint(Writer& w, const SFM::ControlPoint& p) {
    w.put(p.position);
    w.put(p.resolution);
    w.put(p.positionCovariance);
    w.put(p.key);
    w.put(p.componentIndex);
    w.putArray(p.observations);
    for (const std::uint8_t v : {p.hasPosition, p.atInfinity, p.hasReference, p.exactReference}) w.put(v);
    w.put(p.referencePosition);
    w.put(p.referenceWeights);
    w.put(p.referenceFrame);
}

bool getControlPoint(Reader& r, SFM::ControlPoint& p) {
    if (!r.get(p.position) || !r.get(p.resolution) || !r.get(p.positionCovariance) || !r.get(p.key) ||
        !r.get(p.componentIndex) || !r.getArray(p.observations))
        return false;
    for (std::uint8_t* v : {&p.hasPosition, &p.atInfinity, &p.hasReference, &p.exactReference})
        if (!r.get(*v)) return false;
    return r.get(p.referencePosition) && r.get(p.referenceWeights) && r.get(p.referenceFrame);
}

}  // namespace

// The order of these calls is the layout of the record, and the chain in deserializeBlock repeats
// it. An empty array still takes its 8-byte count.
std::string serializeBlock(const SFM::Block& b) {
    Writer w;
    w.put(std::uint64_t(0));  // the byte count, filled in last
    w.putArray(b.antennas);
    w.putEach(b.sensors, putSensor);
    w.putArray(b.stations);
    w.putArray(b.cameras);
    w.putEach(b.images, putImage);
    w.putEach(b.controlPoints, putControlPoint);
    w.putArray(b.scalebars);
    w.putEach(b.components, putComponent);
    w.putArray(b.tracks);
    w.putArray(b.trackOffsets);
    w.putArray(b.projections);
    w.putArray(b.freeProjections);
    w.putArray(b.projectionFrames);
    w.putArray(b.points);
    w.putArray(b.pointCovariances);
    w.put(b.tiePointWeight);
    w.put(b.sigma0);
    w.putArray(b.sensorIds);
    w.putArray(b.cameraIds);
    w.putArray(b.imageIds);
    std::string& bytes = w.bytes();
    // Taken after the last put, so the count covers the whole record including its own 8 bytes.
    const std::uint64_t size = bytes.size();
    std::memcpy(bytes.data(), &size, 8);
    // bytes refers to a member of w, so returning it without the move would copy the whole record.
    return std::move(bytes);
}

bool deserializeBlock(const char* data, std::uint64_t size, SFM::Block& b, std::uint64_t& used) {
    std::uint64_t recorded = 0;
    if (size < 8) return false;
    std::memcpy(&recorded, data, 8);
    // The lower bound keeps recorded - 8 from wrapping to a huge length; the upper one rejects a
    // record cut short.
    if (recorded < 8 || recorded > size) return false;
    // Limited to this record rather than to size, so a wrong inner length cannot run into whatever
    // follows. For a record of 1000 bytes in a buffer of 5000, the reader sees 992.
    Reader r(data + 8, recorded - 8);
    // The smallest stored sensor, image, control point and component, so that a damaged count fails early.
    const bool ok = r.getArray(b.antennas) && r.getEach(b.sensors, 64, getSensor) && r.getArray(b.stations) &&
                    r.getArray(b.cameras) && r.getEach(b.images, 64, getImage) &&
                    r.getEach(b.controlPoints, 64, getControlPoint) && r.getArray(b.scalebars) &&
                    r.getEach(b.components, 32, getComponent) && r.getArray(b.tracks) && r.getArray(b.trackOffsets) &&
                    r.getArray(b.projections) && r.getArray(b.freeProjections) && r.getArray(b.projectionFrames) &&
                    r.getArray(b.points) && r.getArray(b.pointCovariances) && r.get(b.tiePointWeight) &&
                    r.get(b.sigma0) && r.getArray(b.sensorIds) && r.getArray(b.cameraIds) && r.getArray(b.imageIds);
    // The fields must use up the record exactly; bytes left over mean it was written with another
    // layout, even if every read succeeded.
    if (!ok || r.position() != recorded - 8) return false;
    // Set on success alone; a caller walking several records can advance its pointer by this
    // amount.
    used = recorded;
    return true;
}
