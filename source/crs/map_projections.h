#pragma once

// The map projection of each supported conversion method as a coordinate operation: the underlying
// GeographicLib class or projection kernel, plus the false origin, the orientation and the parameters taken
// from the projected system. Latitudes and longitudes in degrees, x and y in metres.

#include <memory>

#include "crs/coordinate_operation.h"
#include "crs/projection_kernels.h"

namespace GeographicLib {
class TransverseMercator;
class PolarStereographic;
class LambertConformalConic;
class AlbersEqualArea;
class CassiniSoldner;
class Geodesic;
}  // namespace GeographicLib

namespace CoordinateOperation {

// The parameters of a projected system in the units the projections take: angles in degrees, false easting
// and northing in metres, a and f of the base's ellipsoid.
struct ProjectionParameters {
    double a = 0.0, f = 0.0;
    double lat0 = 0.0, lon0 = 0.0, k0 = 0.0, fe = 0.0, fn = 0.0, lat1 = 0.0, lat2 = 0.0, azimuth = 0.0,
           gridAngle = 0.0;
};
ProjectionParameters projectionParameters(const CrsDefinition& projected);

// The projection of a projected system's method; null for a method that has none (affine, topocentric, no
// method). GeographicLib::GeographicErr propagates for an ellipsoid or parameters the projection rejects.
std::shared_ptr<Projection> makeProjection(const CrsDefinition& projected);

class TransverseMercatorProjection : public Projection {
public:
    TransverseMercatorProjection(const ProjectionParameters& p, bool southOrientated);
    ~TransverseMercatorProjection() override;
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;
    bool southOrientated;

private:
    std::unique_ptr<GeographicLib::TransverseMercator> tm_;
};

class PolarStereographicProjection : public Projection {
public:
    // With a standard parallel (variants B and C) the scale is 1 on it.
    PolarStereographicProjection(const ProjectionParameters& p, bool standardParallel);
    ~PolarStereographicProjection() override;
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lat0, lon0, fe, fn;

private:
    std::unique_ptr<GeographicLib::PolarStereographic> ps_;
};

class LambertConformalConicProjection : public Projection {
public:
    // One standard parallel with scale k0, or two with scale 1.
    LambertConformalConicProjection(const ProjectionParameters& p, double standardParallel, double scale,
                                    bool westOrientated);
    LambertConformalConicProjection(const ProjectionParameters& p, double standardParallel1,
                                    double standardParallel2);
    ~LambertConformalConicProjection() override;
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;
    // FE and FN become the coordinates of the point (latitude, lon0).
    void setFalseOrigin(double latitude);

    double lon0, fe, fn;
    bool westOrientated;

private:
    std::unique_ptr<GeographicLib::LambertConformalConic> lcc_;
};

class AlbersEqualAreaProjection : public Projection {
public:
    AlbersEqualAreaProjection(const ProjectionParameters& p, double standardParallel1, double standardParallel2);
    ~AlbersEqualAreaProjection() override;
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;
    void setFalseOrigin(double latitude);

    double lon0, fe, fn;

private:
    std::unique_ptr<GeographicLib::AlbersEqualArea> aea_;
};

class CassiniSoldnerProjection : public Projection {
public:
    explicit CassiniSoldnerProjection(const ProjectionParameters& p);
    ~CassiniSoldnerProjection() override;
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double fe, fn;

private:
    std::unique_ptr<GeographicLib::Geodesic> geodesic_;
    std::unique_ptr<GeographicLib::CassiniSoldner> cs_;
};

// Pseudo-Mercator, and the spherical Mercator on the semi-major axis.
class PseudoMercatorProjection : public Projection {
public:
    explicit PseudoMercatorProjection(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;

private:
    PseudoMercatorKernel kernel_;
};

class ObliqueStereographicProjection : public Projection {
public:
    explicit ObliqueStereographicProjection(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;

private:
    ObliqueStereographicKernel kernel_;
};

class NewZealandMapGridProjection : public Projection {
public:
    explicit NewZealandMapGridProjection(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;

private:
    NewZealandMapGridKernel kernel_;
};

class LambertAzimuthalEqualAreaProjection : public Projection {
public:
    explicit LambertAzimuthalEqualAreaProjection(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;

private:
    LambertAzimuthalEqualAreaKernel kernel_;
};

class ObliqueMercatorProjection : public Projection {
public:
    // With `centreOrigin` (variant B) FE and FN are the coordinates of the projection centre.
    ObliqueMercatorProjection(const ProjectionParameters& p, bool centreOrigin);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn, gridAngle;

private:
    ObliqueMercatorKernel kernel_;
};

// Krovak and its north-orientated variant.
class ObliqueConformalConicProjection : public Projection {
public:
    ObliqueConformalConicProjection(const ProjectionParameters& p, bool northOrientated);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, fe, fn;
    bool northOrientated;

private:
    ObliqueConformalConicKernel kernel_;
};

// Spherical only: both directions throw on an ellipsoid.
class EquidistantCylindrical : public Projection {
public:
    explicit EquidistantCylindrical(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

    double lon0, cosLat1, fe, fn;
};

class LocalOrthographic : public Projection {
public:
    explicit LocalOrthographic(const ProjectionParameters& p);
    void forward(double lat, double lon, double& x, double& y, double& gamma, double& k) const override;
    void reverse(double x, double y, double& lat, double& lon, double& gamma, double& k) const override;

private:
    double e2_, sinAlpha_, cosAlpha_, sinPhi0_, cosPhi0_, n0_, lon0_, fe_, fn_, k0_;
};

}  // namespace CoordinateOperation
