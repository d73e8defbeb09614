/*
 * Tests the Julian day conversion and the sun's position: first known day numbers, then one
 * reference case with a night variant, then 400 random times and places compared with Astropy.
 * Each position takes the same path, from a UTC calendar time through julianDay into solarPosition
 * together with the air, longitude, latitude and height. solarPosition gives a zenith angle and
 * the Python side an altitude, so the two meet as 90 minus zenith.
 */
#include "support/test_support.h"
#include "tasks/framework/helpers/solar_position.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace {

// std::tm counts years from 1900 and months from 0, so 17 October 2003 is stored as tm_year 103
// and tm_mon 9.
std::tm utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(SolarPosition, JulianDays) {
    const double noon2000 = julianDay(utc(2000, 1, 1, 12, 0, 0));
    EXPECT_EQ(noon2000, 2451545.0);
    EXPECT_EQ(julianDay(utc(2000, 2, 1, 12, 0, 0)) - noon2000, 31.0);
    // 31 days of January plus 29 of February, as 2000 is a leap year.
    EXPECT_EQ(julianDay(utc(2000, 3, 1, 12, 0, 0)) - noon2000, 60.0);
    EXPECT_DOUBLE_EQ(julianDay(utc(1987, 6, 19, 12, 0, 0)), 2446966.0);
    // Julian days begin at noon, so a midnight ends in .5.
    EXPECT_DOUBLE_EQ(julianDay(utc(1600, 12, 31, 0, 0, 0)), 2305812.5);
}

TEST(SolarPosition, ReferenceCaseOfTheAlgorithm) {
    // 17 October 2003, 12:30:30 at UTC-7, Golden, Colorado.
    const SolarAngles sun = solarPosition(Atmosphere{820, 11}, -105.1786, 39.742476, 1830.14,
                                          julianDay(utc(2003, 10, 17, 19, 30, 30)));
    EXPECT_NEAR(sun.zenith, 50.11162, 1e-3);
    EXPECT_NEAR(sun.azimuth, 194.34024, 1e-3);

    // At night the refraction term still applies and the azimuth stays in range.
    const SolarAngles night = solarPosition(Atmosphere{}, -105.1786, 39.742476, 1830.14,
                                            julianDay(utc(2003, 10, 17, 7, 0, 0)));
    EXPECT_GT(night.zenith, 90);
    EXPECT_GE(night.azimuth, 0);
    EXPECT_LT(night.azimuth, 360);
}

TEST(SolarPosition, AgreesWithAstropy) {
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> year(1990, 2019), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59);
    std::uniform_real_distribution<double> longitude(-180, 180), latitude(-60, 60), height(0, 3000),
        pressure(700, 1030), temperature(-10, 35);
    std::vector<double> data, zenith, azimuth;
    for (int i = 0; i < 400; ++i) {
        // Days stop at 28 so that each drawn date exists in any month.
        const std::tm t = utc(year(random), month(random), day(random), hour(random), minute(random), 17);
        const double lon = longitude(random), lat = latitude(random), h = height(random);
        const Atmosphere air{pressure(random), temperature(random)};
        const SolarAngles sun = solarPosition(air, lon, lat, h, julianDay(t));
        // Eleven numbers per sample, in the column order that the script reads after reshape(-1,
        // 11).
        data.insert(data.end(), {double(t.tm_year + 1900), double(t.tm_mon + 1), double(t.tm_mday),
                                 double(t.tm_hour), double(t.tm_min), double(t.tm_sec), lon, lat, h, air.pressure,
                                 air.temperature});
        zenith.push_back(sun.zenith);
        azimuth.push_back(sun.azimuth);
    }
    const std::vector<double> out = testing_support::runPython(R"(
import numpy as np
import warnings
from astropy.utils import iers
iers.conf.auto_download = False
from astropy.time import Time
from astropy.coordinates import EarthLocation, AltAz, get_sun
import astropy.units as u
warnings.simplefilter('ignore')
d = np.array(data).reshape(-1, 11)
stamps = ['%04d-%02d-%02dT%02d:%02d:%02d' % tuple(int(v) for v in row[:6]) for row in d]
t = Time(stamps, scale='utc')
where = EarthLocation.from_geodetic(d[:, 6] * u.deg, d[:, 7] * u.deg, d[:, 8] * u.m)
frame = AltAz(obstime=t, location=where, pressure=d[:, 9] * u.hPa, temperature=d[:, 10] * u.deg_C,
              relative_humidity=0, obswl=0.55 * u.micron)
sun = get_sun(t).transform_to(frame)
for alt, az in zip(sun.alt.deg, sun.az.deg):
    out.extend([alt, az])
)",
                                                               data);
    // The loop reads two values per sample, so a short result must stop the test here.
    ASSERT_EQ(out.size(), 2 * zenith.size());
    int compared = 0;
    for (std::size_t i = 0; i < zenith.size(); ++i) {
        const double altitude = out[2 * i], az = out[2 * i + 1];
        if (altitude < 15) continue;
        ++compared;
        EXPECT_NEAR(90 - zenith[i], altitude, 0.01) << i;
        double d = azimuth[i] - az;
        // Brings the difference into -180 to 180 across north: 359.999 against 0.001 gives
        // 359.998, then -0.002.
        if (d > 180) d -= 360;
        if (d < -180) d += 360;
        // Near the zenith a tiny offset on the sky is a large turn in azimuth: compare the arc it spans.
        EXPECT_NEAR(d * std::cos(altitude * M_PI / 180), 0, 0.01) << i << " at altitude " << altitude;
        if (altitude < 70) EXPECT_NEAR(d, 0, 0.01) << i;
    }
    // Guards against a pass in which nearly all samples were skipped for a low sun.
    EXPECT_GT(compared, 50);
}

}  // namespace
