#pragma once

// The point classes the system knows (codes 0-18 of the LAS 1.4 classification, 66 and 67 of its own):
// their display names, colours and order. Packed colours keep red in bits 0-7, green 8-15, blue 16-23.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// The translated name (context "PointClasses"); the decimal code for a code that is not a class.
std::string pointClassName(uint32_t code);
// Red for a code that is not a class.
uint32_t pointClassColor(uint32_t code);
bool isPointClass(uint32_t code);
// 0, 1, ..., 18, 66, 67.
const std::vector<int>& allPointClasses();
// For each code 0-126 its position in allPointClasses, -1 for codes that are not classes.
const std::vector<int>& pointClassIndexTable();
// The names in ascending code order joined by ", "; a code whose name is empty is written as its number.
std::string pointClassesText(const std::set<int>& codes);
