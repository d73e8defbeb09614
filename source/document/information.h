#pragma once

// The information rows that document objects give about themselves: a caption, a value and child rows.

#include <string>
#include <vector>

class Information {
public:
    struct Item {
        std::string name;
        std::string value;
        std::vector<Item> children;

        bool operator==(const Item&) const = default;
    };
};
