/*
 * Appends the items to one string, with the separator before each but the first.
 */
#include "core/join_strings.h"

std::string joinStrings(const std::vector<std::string>& items, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}
