#pragma once

#include <string>
#include <vector>

// The texts in order with the separator between each two of them; empty for an empty list.
std::string joinStrings(const std::vector<std::string>& items, const std::string& separator);
