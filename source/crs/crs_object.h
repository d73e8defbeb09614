#pragma once

// Identity fields shared by every record of a coordinate system definition, and the authority codes and
// texts ("EPSG::4326", "ESRI::104905") that identify registry objects.

#include <cstdint>
#include <string>

struct CrsObject {
    std::string name;
    bool deprecated = false;
    // Row of the built-in table the record was taken from or identified with; -1 when none.
    std::int32_t row = -1;
    std::string authority;
    std::int32_t code = 0;

    // code and the authority text made from it (empty for a code outside the authority ranges).
    void setCode(int code);
    // The text as given; the code read from it (0 when it names no EPSG or ESRI code).
    void setAuthority(const std::string& text);
};

// 1024..32766 and 60000000..69999999.
bool isEpsgCode(int code);
// 33000..199999.
bool isEsriCode(int code);
// "EPSG::<code>", "ESRI::<code>" or empty.
std::string authorityText(int code);
// "EPSG:" or "EPSG::" (or the same with "ESRI") followed by a decimal code that ends the text and lies in
// the range of its authority; 0 otherwise.
int parseAuthorityCode(const std::string& text);
// parseAuthorityCode, kept only for EPSG codes.
int parseEpsgCode(const std::string& text);

// Byte-wise lexicographic order, -1, 0 or 1.
int compareStrings(const std::string& a, const std::string& b);
// Doubles ordered by < and >; equal (also with a NaN) gives 0.
int compareDoubles(double a, double b);
// The identity step of every record comparison: the authority texts alone when either has one, else the
// row, else the name. True when the step decides, with the order in `result`; false when a and b agree on
// row and name without authority, so that the record's further fields decide.
bool identityDecides(const CrsObject& a, const CrsObject& b, int& result);
