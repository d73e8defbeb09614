#pragma once

// Ellipsoidal map projections that GeographicLib does not provide, built in its manner: the constructor
// validates the ellipsoid and the parameters and precomputes constants, forward maps latitude and longitude
// (degrees) to plane coordinates (units of the semi-major axis, without false origin) and reverse maps back.
// A flattening argument above 1 is read as an inverse flattening. Constructors throw
// GeographicLib::GeographicErr; forward and reverse never throw. All kernels are immutable.

class LambertAzimuthalEqualAreaKernel {
public:
    LambertAzimuthalEqualAreaKernel(double a, double f, double lat0);
    // gamma and k are not computed.
    void forward(double lon0, double lat, double lon, double& x, double& y) const;
    void reverse(double lon0, double x, double y, double& lat, double& lon) const;

private:
    double q(double sinPhi) const;
    double a_, e_, e2_, lat0_, phi0_, q0_, qp_, beta0_, rq_, d_;
    bool polar_;
};

class NewZealandMapGridKernel {
public:
    NewZealandMapGridKernel(double a, double f, double lat0);
    // dlon is the longitude minus the central meridian.
    void forward(double lat, double dlon, double& x, double& y, double& gamma, double& k) const;
    void reverse(double x, double y, double& lat, double& dlon) const;

private:
    double a_, f_, lat0_;
};

// The Krovak projection: x is its westing and y its southing; callers orient them.
class ObliqueConformalConicKernel {
public:
    ObliqueConformalConicKernel(double a, double f, double latCentre, double latPseudoParallel, double scale,
                                double coLatitudeConeAxis);
    void forward(double lon0, double lat, double lon, double& x, double& y, double& gamma, double& k) const;
    void reverse(double lon0, double x, double y, double& lat, double& lon) const;

private:
    double a_, e_, rho0_, t0_, n_, b_, alphaC_, phiP_;
};

// Hotine oblique Mercator up to the unrectified plane coordinates (u, v).
class ObliqueMercatorKernel {
public:
    ObliqueMercatorKernel(double a, double f, double scale, double latCentre, double azimuth);
    void forward(double lonc, double lat, double lon, double& u, double& v, double& gamma, double& k) const;
    void reverse(double lonc, double u, double v, double& lat, double& lon) const;

private:
    double t(double phi) const;
    double a_, f_, kc_, e_, ab_, b_, d_, g_, h_, alphac_, gamma0_, lambda0_, phic_;
};

// Double stereographic projection through a conformal sphere.
class ObliqueStereographicKernel {
public:
    ObliqueStereographicKernel(double a, double f, double scale, double lat0);
    void forward(double lon0, double lat, double lon, double& x, double& y, double& gamma, double& k) const;
    void reverse(double lon0, double x, double y, double& lat, double& lon) const;

private:
    double a_, f_, k0_, r_, e_, cc_, n_, chi0_;
};

// Spherical Mercator formulas on the semi-major axis.
class PseudoMercatorKernel {
public:
    explicit PseudoMercatorKernel(double a);
    void forward(double lon0, double lat, double lon, double& x, double& y, double& gamma, double& k) const;
    void reverse(double lon0, double x, double y, double& lat, double& lon, double& gamma, double& k) const;

private:
    double a_;
};
