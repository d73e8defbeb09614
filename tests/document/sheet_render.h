#pragma once

// An information sheet as text for comparisons: one line per row, "name=value", children indented by two
// spaces.

#include <string>

#include "document/information.h"

namespace sheet_render {

inline std::string render(const Information::Sheet& sheet, const std::string& indent = "") {
    std::string text;
    for (const auto& item : sheet) {
        text += indent + item.name + "=" + item.value + "\n";
        text += render(item.children, indent + "  ");
    }
    return text;
}

}  // namespace sheet_render
