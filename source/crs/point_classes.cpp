/*
 * Looks up names and colours of point classes in one fixed table. Name, colour and membership
 * queries go through findClass, which turns a code into a table row; the code list and the index
 * table are derived from the same rows on first use and then kept for the life of the process.
 */
#include "crs/point_classes.h"

#include <cstdio>

#include "crs/display_text.h"

namespace {

struct PointClass {
    uint32_t code;
    const char* name;
    uint8_t r, g, b;
};

// Row order matters: findClass indexes codes 0-18 directly and expects 66 and 67 at rows 19 and
// 20, so rows cannot be moved or inserted without changing it too.
constexpr PointClass kClasses[] = {
    {0, "Created (never classified)", 211, 211, 211},
    {1, "Unclassified", 153, 153, 153},
    {2, "Ground", 99, 79, 55},
    {3, "Low Vegetation", 30, 77, 30},
    {4, "Medium Vegetation", 50, 148, 37},
    {5, "High Vegetation", 104, 198, 58},
    {6, "Building", 191, 65, 35},
    {7, "Low Point (noise)", 239, 18, 185},
    {8, "Model Key-point (mass point)", 235, 235, 235},
    {9, "Water", 10, 132, 239},
    {10, "Rail", 130, 196, 254},
    {11, "Road Surface", 54, 54, 54},
    {12, "Overlap Points", 255, 255, 255},
    {13, "Wire - Guard (Shield)", 244, 163, 77},
    {14, "Wire - Conductor (Phase)", 254, 248, 153},
    {15, "Transmission Tower", 237, 198, 41},
    {16, "Wire-structure Connector", 255, 84, 84},
    {17, "Bridge Deck", 127, 83, 83},
    {18, "High Noise", 218, 19, 169},
    {66, "Car", 171, 205, 239},
    {67, "Man-made Object", 254, 220, 186},
};

const PointClass* findClass(uint32_t code) {
    if (code <= 18) return &kClasses[code];
    if (code == 66) return &kClasses[19];
    if (code == 67) return &kClasses[20];
    return nullptr;
}

}  // namespace

std::string pointClassName(uint32_t code) {
    if (const PointClass* c = findClass(code)) return translateText("PointClasses", c->name);
    char text[16];
    // The cast to int gives a negative code from pointClassesText its sign back: -1 arrives as
    // 4294967295 and prints as -1.
    std::snprintf(text, sizeof text, "%d", int(code));
    return text;
}

uint32_t pointClassColor(uint32_t code) {
    const PointClass* c = findClass(code);
    if (!c) return 0xff;
    return uint32_t(c->r) | uint32_t(c->g) << 8 | uint32_t(c->b) << 16;
}

bool isPointClass(uint32_t code) { return findClass(code) != nullptr; }

const std::vector<int>& allPointClasses() {
    static const std::vector<int> codes = [] {
        std::vector<int> v;
        for (const PointClass& c : kClasses) v.push_back(int(c.code));
        return v;
    }();
    return codes;
}

const std::vector<int>& pointClassIndexTable() {
    static const std::vector<int> table = [] {
        // The 127 entries cover codes 0-126, so a class with a larger code needs a longer table.
        // Code 66 gets position 19 and code 67 position 20.
        std::vector<int> t(127, -1);
        const std::vector<int>& codes = allPointClasses();
        for (std::size_t i = 0; i < codes.size(); ++i) t[std::size_t(codes[i])] = int(i);
        return t;
    }();
    return table;
}

std::string pointClassesText(const std::set<int>& codes) {
    std::string text;
    for (int code : codes) {
        if (!text.empty()) text += ", ";
        const std::string name = pointClassName(uint32_t(code));
        text += name.empty() ? std::to_string(code) : name;
    }
    return text;
}
