#include "core/text_utils.h"

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string urlEncode(const std::string& text, const std::string& keep, const std::string& escape) {
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (keep.find(c) != std::string::npos) {
            result.push_back(c);
        } else if (escape.find(c) != std::string::npos || !isUnreserved(byte)) {
            result.push_back('%');
            result.push_back(digits[byte >> 4]);
            result.push_back(digits[byte & 0x0F]);
        } else {
            result.push_back(c);
        }
    }
    return result;
}
