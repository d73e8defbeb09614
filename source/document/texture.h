#pragma once

// One texture of a mesh model: its type, label, pages and bands.

#include <string>

class Texture {
public:
    Texture() = default;

    std::string label() const { return label_; }
    void setLabel(const std::string& label) { label_ = label; }
    int type() const { return type_; }
    void setType(int type) { type_ = type; }

private:
    std::string label_;
    int type_ = 0;
};
