#pragma once

// Where the sun stands for an observer at a moment: topocentric zenith and azimuth after the solar position
// algorithm of the US National Renewable Energy Laboratory (Reda and Andreas), with the difference between
// terrestrial and universal time fixed at 65 s. Reflectance calibration uses it for the sun's direction when
// each photo was taken.

#include <ctime>

struct Atmosphere {
    double pressure = 820;     // millibars
    double temperature = 11;   // degrees Celsius
};

// The Julian day of a UTC calendar time (tm_mon 0 = January, tm_year years since 1900), Gregorian calendar.
double julianDay(const std::tm& utc);

struct SolarAngles {
    double zenith = 0;   // degrees, refraction included (also below the horizon)
    double azimuth = 0;  // degrees from north towards east, in [0, 360)
};

// Longitude east positive, latitude north positive (degrees), elevation in metres.
SolarAngles solarPosition(const Atmosphere& atmosphere, double longitude, double latitude, double elevation,
                          double julianDay);
