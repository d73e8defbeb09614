#include "crs/operation_chain.h"

#include <cmath>
#include <stdexcept>

#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/geodetic_grid.h"
#include "crs/map_projections.h"
#include "crs/matrix_ops.h"
#include "crs/projection_methods.h"

namespace {

using namespace CoordinateOperation;

bool isDegreeFamily(int code) {
    switch (code) {
        case 9102: case 9107: case 9108: case 9110: case 9111: case 9115: case 9116: case 9117: case 9118:
        case 9119: case 9120: case 9122:
            return true;
        default:
            return false;
    }
}

const AffineTransform* asAffine(const OperationStep& step) {
    return dynamic_cast<const AffineTransform*>(step.operation.get());
}

OperationOptions stepOptions(const OperationStep& step, const OperationOptions& options) {
    OperationOptions o = options;
    if (step.inverse) o.direction = options.direction == 0 ? 1 : 0;
    return o;
}

void appendGridShift(OperationChain& chain, const GeoidContextPtr& context, const CrsDefinition& source,
                     const CrsDefinition& target, bool vertical, bool inverse) {
    appendStep(chain, std::make_shared<GridShift>(context, source, target, vertical), inverse);
}

std::shared_ptr<GeodeticGrid> lookUp(const GeoidContextPtr& context, const CrsDefinition& source,
                                     const CrsDefinition& target) {
    return context ? context->findGrid(source, target, true) : nullptr;
}

void fillAnchor(DatumAnchor& anchor, const Datum& datum, const CoordinateSystem& system, bool geographic) {
    anchor.datum = datum;
    anchor.towgs84 = system.towgs84;
    anchor.hasTowgs84 = system.hasTowgs84();
    anchor.geographic = geographic;
}

// The indirect geoid search: a geoid registered on another geographic system reached from B through a
// horizontal grid, or else through a datum shift. True when it finished the reduction.
bool reduceThroughOtherGeoid(DatumAnchor& anchor, OperationChain& chain, const CoordinateSystem& system,
                             const CrsDefinition& b, const CrsDefinition& v, bool endGeographic,
                             const GeoidContextPtr& context) {
    std::vector<std::shared_ptr<GeodeticGrid>> candidates;
    if (context) candidates = context->grids;
    const GeoidContextPtr defaults = defaultGeoidContext();
    if (defaults && defaults != context)
        candidates.insert(candidates.end(), defaults->grids.begin(), defaults->grids.end());
    const CoordinateSystem verticalSystem(v);
    std::vector<std::shared_ptr<GeodeticGrid>> qualifying;
    for (const auto& g : candidates)
        if (g && CrsDefinition::compare(g->targetCrs, verticalSystem) == 0) qualifying.push_back(g);

    auto finish = [&](const std::shared_ptr<GeodeticGrid>& g) {
        const CoordinateSystem source = g->crs;
        appendGridShift(chain, context, source, v, true, true);
        reduceToDatum(anchor, chain, source, source.definition(), CrsDefinition(), endGeographic, context);
    };
    for (const auto& g : qualifying) {
        if (lookUp(context, b, g->crs)) {
            appendGridShift(chain, context, b, g->crs, false, false);
            finish(g);
            return true;
        }
        if (lookUp(context, g->crs, b)) {
            appendGridShift(chain, context, g->crs, b, false, true);
            finish(g);
            return true;
        }
    }
    Towgs84 pb;
    const bool okB = CoordinateSystem::datumShiftParameters(system, b, pb);
    for (const auto& g : qualifying) {
        Towgs84 pg;
        const bool okG = CoordinateSystem::datumShiftParameters(g->crs, g->crs, pg);
        if (okB && okG) {
            appendStep(chain, std::make_shared<HelmertTransform>(b, pb, g->crs, pg), false);
            finish(g);
            return true;
        }
    }
    return false;
}

}  // namespace

double unitScale(const CrsDefinition& d) {
    const double factor = d.unit.factor == 0.0 ? 1.0 : d.unit.factor;
    if (d.unit.kind == UnitAngular) return isDegreeFamily(d.unit.code) ? 1.0 : factor * 57.29577951308232;
    return factor;
}

bool CoordinateSystem::datumShiftParameters(const CoordinateSystem& system, const CrsDefinition& definition,
                                            Towgs84& out) {
    if (system.isValid()) {
        out = system.towgs84;
        return system.hasTowgs84();
    }
    const int code = definition.baseGeodetic().datum.code;
    if (code != 6326) return crsdb::bestDatumShift(code, out);
    out = Towgs84();
    return true;
}

// -------------------------------------------------------------------------------------------------------------
// Building

void reduceToDatum(DatumAnchor& anchor, OperationChain& chain, const CoordinateSystem& system, const CrsDefinition& b,
                   const CrsDefinition& v, bool endGeographic, const GeoidContextPtr& givenContext) {
    if (!b.isValid()) throw std::runtime_error("Invalid coordinate system");
    const GeoidContextPtr context = givenContext ? givenContext : effectiveGeoidContext();

    if (b.code == 7405) {
        // The grid of this system is indexed by ETRS89 grid coordinates and shifts x, y and z at once.
        const CoordinateSystem& fixed = crsdb::etrs89BritishNationalGrid();
        if (lookUp(context, fixed, system.verticalOrEmpty())) {
            appendGridShift(chain, context, fixed, system.verticalOrEmpty(), false, true);
            reduceToDatum(anchor, chain, fixed, fixed.definition(), CrsDefinition(), endGeographic, context);
            return;
        }
    }

    switch (b.kind) {
        case CrsCompound:
            reduceToDatum(anchor, chain, system, b.horizontalOrEmpty(), b.verticalOrEmpty(), endGeographic, context);
            return;
        case CrsLocal:
            if (b.conversion.method == MethodAffine) {
                const auto& s = b.conversion.parameters;
                matrix4x4<double> m = matrix4x4<double>::identity();
                m(0, 0) = s[10];
                m(0, 1) = s[11];
                m(0, 3) = s[12];
                m(1, 0) = s[13];
                m(1, 1) = s[14];
                m(1, 3) = s[15];
                appendAffineStep(chain, crsmath::inv(m));
                reduceToDatum(anchor, chain, system, b.baseOrEmpty(), v, endGeographic, context);
                return;
            }
            [[fallthrough]];
        case CrsGeocentric: {
            const double s = 1.0 / unitScale(b);
            appendAffineStep(chain, crsmath::inv(crsmath::diagonal(s, s, s, 1.0)));
            fillAnchor(anchor, b.baseGeodetic().datum, system, false);
            return;
        }
        case CrsProjected: {
            if (b.conversion.method == MethodTopocentric) {
                // Geocentric metres to the frame's metres, then to the system's unit.
                const double s = 1.0 / unitScale(b);
                const CrsDefinition& base = b.baseOrEmpty();
                const matrix4x4<double> frame =
                    base.datum.topocentricFrame(b.conversion.parameters[0], b.conversion.parameters[1], 0.0);
                appendAffineStep(chain, crsmath::inv(crsmath::mul(crsmath::diagonal(s, s, s, 1.0), frame)));
                fillAnchor(anchor, b.baseGeodetic().datum, system, false);
                return;
            }
            const CrsDefinition& g = b.baseOrEmpty();
            const double ub = unitScale(b);
            appendAffineStep(chain, crsmath::diagonal(ub, ub, 1.0, 1.0));
            if (auto projection = makeProjection(b)) appendStep(chain, projection, true);
            const double d = unitScale(g);
            const double h = v.isValid() ? 1.0 : ub;
            appendAffineStep(chain, crsmath::diagonal(1.0 / d, 1.0 / d, h, 1.0));
            reduceToDatum(anchor, chain, system, g, v, endGeographic, context);
            return;
        }
        case CrsGeographic:
        case CrsGeographic3D: {
            if (v.isValid()) {
                appendAffineStep(chain, crsmath::diagonal(1.0, 1.0, unitScale(v), 1.0));
                if (system.fixedGeoidHeightSet) {
                    if (system.fixedGeoidHeight != 0.0) {
                        matrix4x4<double> m = matrix4x4<double>::identity();
                        m(2, 3) = system.fixedGeoidHeight;
                        appendAffineStep(chain, m);
                    }
                } else if (lookUp(context, b, v)) {
                    appendGridShift(chain, context, b, v, true, true);
                } else if (reduceThroughOtherGeoid(anchor, chain, system, b, v, endGeographic, context)) {
                    return;
                } else {
                    appendGridShift(chain, context, b, v, true, true);
                }
            }
            const double d = unitScale(b);
            appendAffineStep(chain, crsmath::diagonal(d, d, 1.0, 1.0));
            fillAnchor(anchor, b.datum, system, true);
            if (!endGeographic) appendGeocentricConversion(chain, anchor);
            return;
        }
        default:
            throw std::runtime_error("Unexpected coordinate system type");
    }
}

void appendSystemChain(OperationChain& chain, const CoordinateSystem& source, const CoordinateSystem& target,
                       const GeoidContextPtr& givenContext) {
    const GeoidContextPtr context = givenContext ? givenContext : effectiveGeoidContext();
    OperationChain a, b;
    DatumAnchor anchorA, anchorB;
    reduceToDatum(anchorA, a, source, source.definition(), CrsDefinition(), true, context);
    reduceToDatum(anchorB, b, target, target.definition(), CrsDefinition(), true, context);
    if (anchorA.geographic == anchorB.geographic && Datum::compare(anchorA.datum, anchorB.datum) == 0) {
        appendChain(chain, a, false);
        appendChain(chain, b, true);
        return;
    }
    appendGeocentricConversion(a, anchorA);
    appendGeocentricConversion(b, anchorB);
    appendChain(chain, a, false);
    if (!datumsEqual(anchorA.datum, anchorB.datum)) {
        if (!anchorA.hasTowgs84 || !anchorB.hasTowgs84) throw unsupported_datum_transform();
        appendAffineStep(chain, crsmath::mul(crsmath::inv(anchorB.towgs84.matrix()), anchorA.towgs84.matrix()));
    }
    appendChain(chain, b, true);
}

OperationChain makeSystemChain(const CoordinateSystem& source, const CoordinateSystem& target,
                               const GeoidContextPtr& context) {
    OperationChain chain;
    appendSystemChain(chain, source, target, context);
    simplifyOperationChain(chain);
    return chain;
}

void appendStep(OperationChain& chain, const std::shared_ptr<const Transform>& operation, bool inverse) {
    chain.steps.push_back({operation, inverse});
}

void appendChain(OperationChain& chain, const OperationChain& other, bool inverted) {
    if (!inverted) {
        chain.steps.insert(chain.steps.end(), other.steps.begin(), other.steps.end());
        return;
    }
    for (auto it = other.steps.rbegin(); it != other.steps.rend(); ++it) chain.steps.push_back({it->operation, !it->inverse});
}

void appendAffineStep(OperationChain& chain, const matrix4x4<double>& m) {
    if (crsmath::isIdentity(m)) return;
    if (!chain.steps.empty()) {
        if (const AffineTransform* last = asAffine(chain.steps.back())) {
            const bool inverse = chain.steps.back().inverse;
            const matrix4x4<double> p = inverse ? crsmath::mul(last->matrix, crsmath::inv(m)) : crsmath::mul(m, last->matrix);
            if (crsmath::isIdentity(p)) {
                chain.steps.pop_back();
            } else {
                chain.steps.back() = {std::make_shared<AffineTransform>(p), inverse};
            }
            return;
        }
    }
    appendStep(chain, std::make_shared<AffineTransform>(m), false);
}

void prependAffineStep(OperationChain& chain, const matrix4x4<double>& m) {
    if (crsmath::isIdentity(m)) return;
    if (!chain.steps.empty()) {
        if (const AffineTransform* first = asAffine(chain.steps.front())) {
            const bool inverse = chain.steps.front().inverse;
            const matrix4x4<double> p = inverse ? crsmath::mul(crsmath::inv(m), first->matrix) : crsmath::mul(first->matrix, m);
            if (crsmath::isIdentity(p)) {
                chain.steps.erase(chain.steps.begin());
            } else {
                chain.steps.front() = {std::make_shared<AffineTransform>(p), inverse};
            }
            return;
        }
    }
    chain.steps.insert(chain.steps.begin(), {std::make_shared<AffineTransform>(m), false});
}

OperationChain makeAffineChain(const matrix4x4<double>& m) {
    OperationChain chain;
    appendAffineStep(chain, m);
    return chain;
}

void appendGeocentricConversion(OperationChain& chain, DatumAnchor& anchor) {
    if (!anchor.geographic) return;
    matrix4x4<double> m = matrix4x4<double>::identity();
    m(0, 3) = anchor.datum.primeMeridian.longitude;
    appendAffineStep(chain, m);
    appendStep(chain,
               std::make_shared<GeocentricTransform>(anchor.datum.ellipsoid.semiMajorAxis,
                                                     anchor.datum.ellipsoid.flattening()),
               false);
    anchor.geographic = false;
}

void simplifyOperationChain(OperationChain& chain) {
    bool removed = true;
    while (removed) {
        removed = false;
        for (std::size_t i = 0; i + 1 < chain.steps.size(); ++i) {
            const OperationStep& s = chain.steps[i];
            const OperationStep& t = chain.steps[i + 1];
            if (s.inverse != t.inverse && s.operation && t.operation && s.operation->isSame(*t.operation)) {
                chain.steps.erase(chain.steps.begin() + static_cast<std::ptrdiff_t>(i),
                                  chain.steps.begin() + static_cast<std::ptrdiff_t>(i + 2));
                removed = true;
                break;
            }
        }
    }
}

void clearOperationChain(OperationChain& chain) {
    chain.steps.clear();
}

matrix4x4<double> datumShiftMatrix(const DatumAnchor& anchor) {
    if (!anchor.hasTowgs84) throw unsupported_datum_transform();
    return anchor.towgs84.matrix();
}

// -------------------------------------------------------------------------------------------------------------
// Applying

vector3<double> applyOperationChainWithOptions(const OperationChain& chain, const vector3<double>& point,
                                               const OperationOptions& options) {
    vector3<double> r = point;
    const std::size_t n = chain.steps.size();
    for (std::size_t i = 0; i < n; ++i) {
        const OperationStep& step = options.direction == 1 ? chain.steps[n - 1 - i] : chain.steps[i];
        r = step.operation->apply(r, stepOptions(step, options));
    }
    return r;
}

vector3<double> applyOperationChain(const OperationChain& chain, const vector3<double>& point, int direction) {
    OperationOptions options;
    options.direction = direction;
    return applyOperationChainWithOptions(chain, point, options);
}

vector2<double> applyOperationChain2D(const OperationChain& chain, const vector2<double>& point, int direction) {
    OperationOptions options;
    options.direction = direction;
    options.skipVerticalShifts = true;
    const vector3<double> r = applyOperationChainWithOptions(chain, {point.x, point.y, 0.0}, options);
    return {r.x, r.y};
}

matrix4x4<double> linearizeOperationChain(const OperationChain& chain, const vector3<double>& point,
                                          const OperationOptions& options) {
    vector3<double> q = point;
    matrix3x3<double> j = matrix3x3<double>::identity();
    const std::size_t n = chain.steps.size();
    for (std::size_t i = 0; i < n; ++i) {
        const OperationStep& step = options.direction == 1 ? chain.steps[n - 1 - i] : chain.steps[i];
        j = step.operation->derivative(q, stepOptions(step, options)) * j;
    }
    const vector3<double> jp = j * point;
    matrix4x4<double> m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) m(r, c) = j(r, c);
    m(0, 3) = q.x - jp.x;
    m(1, 3) = q.y - jp.y;
    m(2, 3) = q.z - jp.z;
    m(3, 3) = 1.0;
    return m;
}

namespace {

OperationChain geocentricChain(const CoordinateSystem& system, const GeoidContextPtr& context) {
    OperationChain chain;
    DatumAnchor anchor;
    reduceToDatum(anchor, chain, system, system.definition(), CrsDefinition(), false, context);
    return chain;
}

}  // namespace

vector3<double> axisScales(const CoordinateSystem& system, const vector3<double>& point, const GeoidContextPtr& context) {
    const OperationChain chain = geocentricChain(system, context);
    OperationOptions options;
    options.skipVerticalShifts = true;
    options.skipHorizontalShifts = true;
    const matrix4x4<double> l = linearizeOperationChain(chain, point, options);
    return {crsmath::columnLength(l, 0), crsmath::columnLength(l, 1), crsmath::columnLength(l, 2)};
}

double geocentricDistance(const CoordinateSystem& system, const vector3<double>& p1, const vector3<double>& p2,
                          const GeoidContextPtr& context) {
    const OperationChain chain = geocentricChain(system, context);
    const vector3<double> a = applyOperationChain(chain, p1);
    const vector3<double> b = applyOperationChain(chain, p2);
    return (a - b).norm();
}

// -------------------------------------------------------------------------------------------------------------
// Inspecting

bool isAffineChain(const OperationChain& chain) {
    for (const OperationStep& step : chain.steps)
        if (!step.operation || !asAffine(step)) return false;
    return true;
}

bool isEmptyChain(const OperationChain& chain) {
    return chain.steps.empty();
}

std::vector<GridShiftEntry> listGridShifts(const OperationChain& chain) {
    std::vector<GridShiftEntry> out;
    for (const OperationStep& step : chain.steps) {
        const auto* shift = dynamic_cast<const GridShift*>(step.operation.get());
        if (!shift) continue;
        if (shift->grid) {
            out.push_back({shift->grid->crs.definition(), shift->grid->targetCrs.definition(), shift->grid});
        } else {
            out.push_back({shift->source, shift->target, nullptr});
        }
    }
    return out;
}
