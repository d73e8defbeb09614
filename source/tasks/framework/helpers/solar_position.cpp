/*
 * Computes where the Sun stands for an observer: julianDay turns a UTC calendar time into the day
 * number that solarPosition takes as jd. From it, periodic series give the Earth's position around
 * the Sun, which is reversed into the Sun's direction from the Earth and corrected for nutation
 * and aberration. That direction becomes right ascension and declination, then an hour angle at
 * the observer's longitude, and is shifted for parallax and refraction to give zenith and azimuth.
 * The tables are constant and no state is kept between calls. Angles are held in degrees until
 * radians() converts them for the trigonometric steps, so check the unit before reusing a
 * variable.
 */
#include "tasks/framework/helpers/solar_position.h"

#include <cmath>
#include <cstddef>
#include <iterator>

namespace {

// Periodic terms of the Earth's heliocentric position: amplitude (1e-8), phase (radians), frequency
// (radians per Julian millennium).
struct PeriodicTerm {
    // A term contributes a * cos(b + c * jme). One with zero phase and frequency is a plain
    // constant.
    double a, b, c;
};

// L0 to L5 form the longitude in radians, the digit being the power of jme that multiplies the
// sum. The first entry alone gives 1.75347046 after the division by 1e8. Rows run from large to
// small amplitude, which series() uses to limit rounding.
constexpr PeriodicTerm L0[] = {
    {175347046, 0, 0},          {3341656, 4.6692568, 6283.07585}, {34894, 4.6261, 12566.1517},
    {3497, 2.7441, 5753.3849},  {3418, 2.8289, 3.5231},           {3136, 3.6277, 77713.7715},
    {2676, 4.4181, 7860.4194},  {2343, 6.1352, 3930.2097},        {1324, 0.7425, 11506.7698},
    {1273, 2.0371, 529.691},    {1199, 1.1096, 1577.3435},        {990, 5.233, 5884.927},
    {902, 2.045, 26.298},       {857, 3.508, 398.149},            {780, 1.179, 5223.694},
    {753, 2.533, 5507.553},     {505, 4.583, 18849.228},          {492, 4.205, 775.523},
    {357, 2.92, 0.067},         {317, 5.849, 11790.629},          {284, 1.899, 796.298},
    {271, 0.315, 10977.079},    {243, 0.345, 5486.778},           {206, 4.806, 2544.314},
    {205, 1.869, 5573.143},     {202, 2.458, 6069.777},           {156, 0.833, 213.299},
    {132, 3.411, 2942.463},     {126, 1.083, 20.775},             {115, 0.645, 0.98},
    {103, 0.636, 4694.003},     {102, 0.976, 15720.839},          {102, 4.267, 7.114},
    {99, 6.21, 2146.17},        {98, 0.68, 155.42},               {86, 5.98, 161000.69},
    {85, 1.3, 6275.96},         {85, 3.67, 71430.7},              {80, 1.81, 17260.15},
    {79, 3.04, 12036.46},       {75, 1.76, 5088.63},              {74, 3.5, 3154.69},
    {74, 4.68, 801.82},         {70, 0.83, 9437.76},              {62, 3.98, 8827.39},
    {61, 1.82, 7084.9},         {57, 2.78, 6286.6},               {56, 4.39, 14143.5},
    {56, 3.47, 6279.55},        {52, 0.19, 12139.55},             {52, 1.33, 1748.02},
    {51, 0.28, 5856.48},        {49, 0.49, 1194.45},              {41, 5.37, 8429.24},
    {41, 2.4, 19651.05},        {39, 6.17, 10447.39},             {37, 6.04, 10213.29},
    {37, 2.57, 1059.38},        {36, 1.71, 2352.87},              {36, 1.78, 6812.77},
    {33, 0.59, 17789.85},       {30, 0.44, 83996.85},             {30, 2.74, 1349.87},
    {25, 3.16, 4690.48}};
// The leading constant is about 6283.32 radians per millennium, some 1000 turns, which is the
// Earth's yearly motion.
constexpr PeriodicTerm L1[] = {
    {628331966747, 0, 0}, {206059, 2.678235, 6283.07585}, {4303, 2.6351, 12566.1517}, {425, 1.59, 3.523},
    {119, 5.796, 26.298}, {109, 2.966, 1577.344},         {93, 2.59, 18849.23},       {72, 1.14, 529.69},
    {68, 1.87, 398.15},   {67, 4.41, 5507.55},            {59, 2.89, 5223.69},        {56, 2.17, 155.42},
    {45, 0.4, 796.3},     {36, 0.47, 775.52},             {29, 2.65, 7.11},           {21, 5.34, 0.98},
    {19, 1.85, 5486.78},  {19, 4.97, 213.3},              {17, 2.99, 6275.96},        {16, 0.03, 2544.31},
    {16, 1.43, 2146.17},  {15, 1.21, 10977.08},           {12, 2.83, 1748.02},        {12, 3.26, 5088.63},
    {12, 5.27, 1194.45},  {12, 2.08, 4694},               {11, 0.77, 553.57},         {10, 1.3, 6286.6},
    {10, 4.24, 1349.87},  {9, 2.7, 242.73},               {9, 5.64, 951.72},          {8, 5.3, 2352.87},
    {6, 2.65, 9437.76},   {6, 4.67, 4690.48}};
constexpr PeriodicTerm L2[] = {
    {52919, 0, 0},       {8720, 1.0721, 6283.0758}, {309, 0.867, 12566.152}, {27, 0.05, 3.52},
    {16, 5.19, 26.3},    {16, 3.68, 155.42},        {10, 0.76, 18849.23},    {9, 2.06, 77713.77},
    {7, 0.83, 775.52},   {5, 4.66, 1577.34},        {4, 1.03, 7.11},         {4, 3.44, 5573.14},
    {3, 5.14, 796.3},    {3, 6.05, 5507.55},        {3, 1.19, 242.73},       {3, 6.12, 529.69},
    {3, 0.31, 398.15},   {3, 2.28, 553.57},         {2, 4.38, 5223.69},      {2, 3.75, 0.98}};
constexpr PeriodicTerm L3[] = {{289, 5.844, 6283.076}, {35, 0, 0},           {17, 5.49, 12566.15},
                               {3, 5.2, 155.42},       {1, 4.72, 3.52},      {1, 5.3, 18849.23},
                               {1, 5.97, 242.73}};
constexpr PeriodicTerm L4[] = {{114, 3.142, 0}, {8, 4.13, 6283.08}, {1, 3.84, 12566.15}};
constexpr PeriodicTerm L5[] = {{1, 3.14, 0}};

// B0 and B1 form the latitude in radians. The B0 amplitudes add up to 538e-8, about 1.1 arc
// seconds, because the Earth hardly leaves the plane the angles are measured from.
constexpr PeriodicTerm B0[] = {{280, 3.199, 84334.662},
                               {102, 5.422, 5507.553},
                               {80, 3.88, 5223.69},
                               {44, 3.7, 2352.87},
                               {32, 4, 1577.34}};
constexpr PeriodicTerm B1[] = {{9, 3.9, 5507.55}, {6, 1.73, 5223.69}};

// R0 to R4 form the Earth-Sun distance in astronomical units. The constant gives 1.00013989 and
// the second row the yearly swing of about 0.0167.
constexpr PeriodicTerm R0[] = {
    {100013989, 0, 0},        {1670700, 3.0984635, 6283.07585}, {13956, 3.05525, 12566.1517},
    {3084, 5.1985, 77713.7715}, {1628, 1.1739, 5753.3849},      {1576, 2.8469, 7860.4194},
    {925, 5.453, 11506.77},   {542, 4.564, 3930.21},            {472, 3.661, 5884.927},
    {346, 0.964, 5507.553},   {329, 5.9, 5223.694},             {307, 0.299, 5573.143},
    {243, 4.273, 11790.629},  {212, 5.847, 1577.344},           {186, 5.022, 10977.079},
    {175, 3.012, 18849.228},  {110, 5.055, 5486.778},           {98, 0.89, 6069.78},
    {86, 5.69, 15720.84},     {86, 1.27, 161000.69},            {65, 0.27, 17260.15},
    {63, 0.92, 529.69},       {57, 2.01, 83996.85},             {56, 5.24, 71430.7},
    {49, 3.25, 2544.31},      {47, 2.58, 775.52},               {45, 5.54, 9437.76},
    {43, 6.01, 6275.96},      {39, 5.36, 4694},                 {38, 2.39, 8827.39},
    {37, 0.83, 19651.05},     {37, 4.9, 12139.55},              {36, 1.67, 12036.46},
    {35, 1.84, 2942.46},      {33, 0.24, 7084.9},               {32, 0.18, 5088.63},
    {32, 1.78, 398.15},       {28, 1.21, 6286.6},               {28, 1.9, 6279.55},
    {26, 4.59, 10447.39}};
constexpr PeriodicTerm R1[] = {{103019, 1.10749, 6283.07585}, {1721, 1.0644, 12566.1517}, {702, 3.142, 0},
                               {32, 1.02, 18849.23},          {31, 2.84, 5507.55},        {25, 1.32, 5223.69},
                               {18, 1.42, 1577.34},           {10, 5.91, 10977.08},       {9, 1.42, 6275.96},
                               {9, 0.27, 5486.78}};
constexpr PeriodicTerm R2[] = {{4359, 5.7846, 6283.0758}, {124, 5.579, 12566.152}, {12, 3.14, 0},
                               {9, 3.63, 77713.77},       {6, 1.87, 5573.14},      {3, 5.47, 18849.23}};
constexpr PeriodicTerm R3[] = {{145, 4.273, 6283.076}, {7, 3.92, 12566.15}};
constexpr PeriodicTerm R4[] = {{4, 2.56, 6283.08}};

// The counts catch a row lost or doubled while editing a table, but not a mistyped number.
static_assert(std::size(L0) == 64 && std::size(L1) == 34 && std::size(L2) == 20 && std::size(L3) == 7 &&
              std::size(L4) == 3 && std::size(L5) == 1);
static_assert(std::size(B0) == 5 && std::size(B1) == 2);
static_assert(std::size(R0) == 40 && std::size(R1) == 10 && std::size(R2) == 6 && std::size(R3) == 2 &&
              std::size(R4) == 1);

// Nutation: multiples of the five fundamental arguments, and the longitude (a + b T) and obliquity (c + d T)
// coefficients in 0.0001 arc seconds.
struct NutationTerm {
    // Multipliers for x[0] to x[4] in solarPosition, in that order. The first row, {0, 0, 0, 0,
    // 1}, takes x[4] alone and has a longitude amplitude of -171996 units, about -17.2 arc
    // seconds.
    signed char y[5];
    double a, b, c, d;
};

constexpr NutationTerm kNutation[] = {
    {{0, 0, 0, 0, 1}, -171996, -174.2, 92025, 8.9}, {{-2, 0, 0, 2, 2}, -13187, -1.6, 5736, -3.1},
    {{0, 0, 0, 2, 2}, -2274, -0.2, 977, -0.5},      {{0, 0, 0, 0, 2}, 2062, 0.2, -895, 0.5},
    {{0, 1, 0, 0, 0}, 1426, -3.4, 54, -0.1},        {{0, 0, 1, 0, 0}, 712, 0.1, -7, 0},
    {{-2, 1, 0, 2, 2}, -517, 1.2, 224, -0.6},       {{0, 0, 0, 2, 1}, -386, -0.4, 200, 0},
    {{0, 0, 1, 2, 2}, -301, 0, 129, -0.1},          {{-2, -1, 0, 2, 2}, 217, -0.5, -95, 0.3},
    {{-2, 0, 1, 0, 0}, -158, 0, 0, 0},              {{-2, 0, 0, 2, 1}, 129, 0.1, -70, 0},
    {{0, 0, -1, 2, 2}, 123, 0, -53, 0},             {{2, 0, 0, 0, 0}, 63, 0, 0, 0},
    {{0, 0, 1, 0, 1}, 63, 0.1, -33, 0},             {{2, 0, -1, 2, 2}, -59, 0, 26, 0},
    {{0, 0, -1, 0, 1}, -58, -0.1, 32, 0},           {{0, 0, 1, 2, 1}, -51, 0, 27, 0},
    {{-2, 0, 2, 0, 0}, 48, 0, 0, 0},                {{0, 0, -2, 2, 1}, 46, 0, -24, 0},
    {{2, 0, 0, 2, 2}, -38, 0, 16, 0},               {{0, 0, 2, 2, 2}, -31, 0, 13, 0},
    {{0, 0, 2, 0, 0}, 29, 0, 0, 0},                 {{-2, 0, 1, 2, 2}, 29, 0, -12, 0},
    {{0, 0, 0, 2, 0}, 26, 0, 0, 0},                 {{-2, 0, 0, 2, 0}, -22, 0, 0, 0},
    {{0, 0, -1, 2, 1}, 21, 0, -10, 0},              {{0, 2, 0, 0, 0}, 17, -0.1, 0, 0},
    {{2, 0, -1, 0, 1}, 16, 0, -8, 0},               {{-2, 2, 0, 2, 2}, -16, 0.1, 7, 0},
    {{0, 1, 0, 0, 1}, -15, 0, 9, 0},                {{-2, 0, 1, 0, 1}, -13, 0, 7, 0},
    {{0, -1, 0, 0, 1}, -12, 0, 6, 0},               {{0, 0, 2, -2, 0}, 11, 0, 0, 0},
    {{2, 0, -1, 2, 1}, -10, 0, 5, 0},               {{2, 0, 1, 2, 2}, -8, 0, 3, 0},
    {{0, 1, 0, 2, 2}, 7, 0, -3, 0},                 {{-2, 1, 1, 0, 0}, -7, 0, 0, 0},
    {{0, -1, 0, 2, 2}, -7, 0, 3, 0},                {{2, 0, 0, 2, 1}, -7, 0, 3, 0},
    {{2, 0, 1, 0, 0}, 6, 0, 0, 0},                  {{-2, 0, 2, 2, 2}, 6, 0, -3, 0},
    {{-2, 0, 1, 2, 1}, 6, 0, -3, 0},                {{2, 0, -2, 0, 1}, -6, 0, 3, 0},
    {{2, 0, 0, 0, 1}, -6, 0, 3, 0},                 {{0, -1, 1, 0, 0}, 5, 0, 0, 0},
    {{-2, -1, 0, 2, 1}, -5, 0, 3, 0},               {{-2, 0, 0, 0, 1}, -5, 0, 3, 0},
    {{0, 0, 2, 2, 1}, -5, 0, 3, 0},                 {{-2, 0, 2, 0, 1}, 4, 0, 0, 0},
    {{-2, 1, 0, 2, 1}, 4, 0, 0, 0},                 {{0, 0, 1, -2, 0}, 4, 0, 0, 0},
    {{-1, 0, 1, 0, 0}, -4, 0, 0, 0},                {{-2, 1, 0, 0, 0}, -4, 0, 0, 0},
    {{1, 0, 0, 0, 0}, -4, 0, 0, 0},                 {{0, 0, 1, 2, 0}, 3, 0, 0, 0},
    {{0, 0, -2, 2, 2}, -3, 0, 0, 0},                {{-1, -1, 1, 0, 0}, -3, 0, 0, 0},
    {{0, 1, 1, 0, 0}, -3, 0, 0, 0},                 {{0, -1, 1, 2, 2}, -3, 0, 0, 0},
    {{2, -1, -1, 2, 2}, -3, 0, 0, 0},               {{0, 0, 3, 2, 2}, -3, 0, 0, 0},
    {{2, -1, 0, 2, 2}, -3, 0, 0, 0}};
static_assert(std::size(kNutation) == 63);

constexpr double kPi = 3.14159265358979323846;
// Difference between the uniform time scale of the orbit series and the clock time tied to the
// Earth's rotation, held fixed for all dates. The Sun moves about 0.04 arc seconds along its path
// per second, so a small error here matters little.
constexpr double kDeltaT = 65;  // seconds

double radians(double degrees) {
    return degrees * kPi / 180;
}
double degrees(double radians) {
    return radians * 180 / kPi;
}

// Brings an angle into the range from 0 to 360. Truncation goes toward zero, so negative input
// stays negative until the second step: -725 becomes -5 and then 355.
double reduced(double angle) {
    angle -= std::trunc(angle / 360) * 360;
    if (angle < 0) angle += 360;
    return angle;
}

template <std::size_t N>
double series(const PeriodicTerm (&terms)[N], double jme) {
    double sum = 0;
    // Runs from the last row to the first so the small terms are added together before the large
    // ones absorb their digits. N comes from the array itself, so the bound follows the table.
    for (std::size_t i = N; i-- > 0;) sum += terms[i].a * std::cos(terms[i].b + terms[i].c * jme);
    return sum;
}

// sum over k of series_k * jme^k, divided by 1e8.
template <class... Series>
double polynomialOfSeries(double jme, const Series&... values) {
    // The position of an argument sets its power of jme, so the tables must be passed in the order
    // 0, 1, 2 and so on.
    const double s[] = {values...};
    double total = 0, power = 1;
    for (double v : s) {
        total += v * power;
        power *= jme;
    }
    return total / 1e8;
}

double cubic(double t, double c0, double c1, double c2, double c3) {
    // Coefficients come lowest power first, the constant being the value at t = 0.
    return ((c3 * t + c2) * t + c1) * t + c0;
}

}  // namespace

// Counts days, with a fraction, by the Gregorian calendar for any year. For 2000-01-01 12:00 the
// year becomes 1999, the month 13 and the day 1.5, b is -13, and the sum 2452653 + 428 + 1.5 - 13
// - 1524.5 is 2451545, the epoch that solarPosition subtracts.
double julianDay(const std::tm& utc) {
    double year = utc.tm_year + 1900;
    double month = utc.tm_mon + 1;
    const double day = utc.tm_mday + (utc.tm_hour + (utc.tm_min + utc.tm_sec / 60.0) / 60.0) / 24.0;
    // January and February count as months 13 and 14 of the year before, which puts the leap day
    // at the end of the counted year.
    if (month < 3) {
        year -= 1;
        month += 12;
    }
    const double a = std::trunc(year / 100);
    // Corrects for the century years that are not leap years: for 1999, a is 19 and b is 2 - 19 +
    // 4 = -13.
    const double b = 2 - a + std::trunc(a / 4);
    // The extra 0.0001 in 30.6001 keeps products that should be whole, such as 30.6 * 5 = 153,
    // from being truncated one too low.
    return std::trunc(365.25 * (year + 4716)) + std::trunc(30.6001 * (month + 1)) + day + b - 1524.5;
}

// Takes longitude in degrees, positive to the east, latitude in degrees, positive to the north,
// elevation in metres and jd as given by julianDay. Both results are in degrees, the azimuth
// clockwise from north.
SolarAngles solarPosition(const Atmosphere& atmosphere, double longitude, double latitude, double elevation,
                          double jd) {
    // Two time scales run side by side: jde and what derives from it drive the orbit, nutation and
    // obliquity, while jd and jc drive the Earth's rotation. Mixing them would shift the hour
    // angle by the 65 seconds, roughly 0.27 degrees.
    const double jde = jd + kDeltaT / 86400;
    const double jc = (jd - 2451545) / 36525;
    const double jce = (jde - 2451545) / 36525;
    const double jme = jce / 10;

    const double helioLongitude = reduced(degrees(polynomialOfSeries(
        jme, series(L0, jme), series(L1, jme), series(L2, jme), series(L3, jme), series(L4, jme), series(L5, jme))));
    const double helioLatitude = degrees(polynomialOfSeries(jme, series(B0, jme), series(B1, jme)));
    const double radius = polynomialOfSeries(jme, series(R0, jme), series(R1, jme), series(R2, jme), series(R3, jme),
                                             series(R4, jme));

    // The series place the Earth as seen from the Sun. The opposite direction, half a turn in
    // longitude and a mirrored latitude, is the Sun as seen from the Earth.
    const double geoLongitude = reduced(helioLongitude + 180);
    const double geoLatitude = -helioLatitude;

    // Five angles in degrees whose order must match the multipliers in NutationTerm.
    const double x[5] = {cubic(jce, 297.85036, 445267.111480, -0.0019142, 1.0 / 189474),
                         cubic(jce, 357.52772, 35999.050340, -0.0001603, -1.0 / 300000),
                         cubic(jce, 134.96298, 477198.867398, 0.0086972, 1.0 / 56250),
                         cubic(jce, 93.27191, 483202.017538, -0.0036825, 1.0 / 327270),
                         cubic(jce, 125.04452, -1934.136261, 0.0020708, 1.0 / 450000)};
    double sumPsi = 0, sumEpsilon = 0;
    for (const NutationTerm& term : kNutation) {
        double argument = 0;
        for (int k = 0; k < 5; ++k) argument += x[k] * term.y[k];
        argument = radians(argument);
        // Longitude goes with the sine and obliquity with the cosine of the same argument.
        sumPsi += (term.a + term.b * jce) * std::sin(argument);
        sumEpsilon += (term.c + term.d * jce) * std::cos(argument);
    }
    // Table units are 0.0001 arc seconds, so 10000 * 3600 converts to degrees. The largest
    // longitude term comes to about 0.0048 degrees.
    const double deltaPsi = sumPsi / 36000000;
    const double deltaEpsilon = sumEpsilon / 36000000;

    // The obliquity polynomial counts time in units of ten thousand years, hence another division
    // by 10.
    const double u = jme / 10;
    const double coefficients[] = {84381.448, -4680.93, -1.55, 1999.25, -51.38, -249.67,
                                   -39.05,    7.12,     27.87, 5.79,    2.45};
    double epsilon0 = 0;
    // Evaluated from the highest power down, giving arc seconds. At u = 0 it is 84381.448, or
    // about 23.4393 degrees after the division by 3600.
    for (int k = 10; k >= 0; --k) epsilon0 = epsilon0 * u + coefficients[k];
    const double epsilon = epsilon0 / 3600 + deltaEpsilon;

    // The Earth's own motion displaces the Sun's apparent place by about 20.49 arc seconds at unit
    // distance, less when the Sun is farther away.
    const double aberration = -20.4898 / (3600 * radius);
    const double lambda = geoLongitude + deltaPsi + aberration;

    // Sidereal time at Greenwich in degrees. The Earth turns about 0.9856 degrees more than a full
    // circle per day against the stars, which is why the factor exceeds 360.
    const double nu0 = reduced(280.46061837 + 360.98564736629 * (jd - 2451545) + 0.000387933 * jc * jc -
                               jc * jc * jc / 38710000);
    // Nutation moves the point sidereal time is counted from, so its share along the equator is
    // added.
    const double nu = nu0 + deltaPsi * std::cos(radians(epsilon));

    const double lambdaR = radians(lambda), epsilonR = radians(epsilon), betaR = radians(geoLatitude);
    // atan2 keeps the quadrant, which a plain arctangent of the quotient would lose.
    const double alpha = reduced(degrees(std::atan2(
        std::sin(lambdaR) * std::cos(epsilonR) - std::tan(betaR) * std::sin(epsilonR), std::cos(lambdaR))));
    const double delta = degrees(std::asin(std::sin(betaR) * std::cos(epsilonR) +
                                           std::cos(betaR) * std::sin(epsilonR) * std::sin(lambdaR)));
    // Hour angle counted westward from the meridian. With nu = 100, longitude = 15 and alpha = 130
    // it is -15, reduced to 345, meaning one hour before the Sun crosses the meridian.
    const double hourAngle = reduced(nu + longitude - alpha);

    // Parallax: the observer sits on the ellipsoid's surface, not at the Earth's centre.
    const double xi = radians(8.794 / (3600 * radius));
    const double phi = radians(latitude);
    // 0.99664719 is the ratio of the polar to the equatorial radius, so uu is the latitude
    // adjusted for the flattening.
    const double uu = std::atan(0.99664719 * std::tan(phi));
    // px and py are the observer's distances from the axis and from the equatorial plane in
    // equatorial radii, hence the division of the elevation by 6378140 metres. At latitude 0 and
    // elevation 0 they are 1 and 0.
    const double px = std::cos(uu) + elevation / 6378140 * std::cos(phi);
    const double py = 0.99664719 * std::sin(uu) + elevation / 6378140 * std::sin(phi);
    const double H = radians(hourAngle), deltaR = radians(delta);
    const double deltaAlpha =
        std::atan2(-px * std::sin(xi) * std::sin(H), std::cos(deltaR) - px * std::sin(xi) * std::cos(H));
    // Needs deltaAlpha, so it has to follow the line above. Both stay in radians, unlike delta.
    const double deltaPrime = std::atan2((std::sin(deltaR) - py * std::sin(xi)) * std::cos(deltaAlpha),
                                         std::cos(deltaR) - px * std::sin(xi) * std::cos(H));
    // A shift in right ascension changes the hour angle by the opposite amount.
    const double Hprime = H - deltaAlpha;

    // Height above the horizon in degrees, with parallax included but before refraction.
    const double e0 = degrees(
        std::asin(std::sin(phi) * std::sin(deltaPrime) + std::cos(phi) * std::cos(deltaPrime) * std::cos(Hprime)));
    // Air bends light so the Sun appears higher. Both weather factors are 1 at a pressure of 1010
    // and 10 degrees Celsius, and a pressure of 0 removes the effect. The 60 turns arc minutes
    // into degrees: at e0 = 45 under those conditions the lift is about 0.017 degrees.
    const double refraction = (atmosphere.pressure / 1010) * (283 / (273 + atmosphere.temperature)) * 1.02 /
                              (60 * std::tan(radians(e0 + 10.3 / (e0 + 5.11))));

    SolarAngles result;
    result.zenith = 90 - (e0 + refraction);
    // Measured westward from south, and refraction has no part in it because it acts vertically.
    // With Hprime = 0, latitude 50 and declination 0 it is 0, and the half turn added next gives
    // 180, due south.
    const double gamma = reduced(degrees(std::atan2(
        std::sin(Hprime), std::cos(Hprime) * std::sin(phi) - std::tan(deltaPrime) * std::cos(phi))));
    result.azimuth = reduced(gamma + 180);
    return result;
}
