/*
 * Serialises the grouped keys of a MetaData into one XMP packet, built as a single string.
 * makeXmpPacket walks the namespace table, and within each group walks the sorted keys while a
 * stack of open elements tracks the current nesting. isXmlNcName decides which keys may become
 * elements, and escapeXmlText prepares their values; both read the text through decodeUtf8, so
 * they agree on what counts as valid UTF-8.
 */
#include "image/metadata/xmp_packet_writer.h"

#include <vector>

#include "core/text_utils.h"

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 for bytes that are not UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
size_t decodeUtf8(const std::string& text, size_t i, uint32_t& code) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    size_t length;
    // The smallest code point that needs this sequence length. It exposes overlong forms: C0 80
    // decodes to 0, which is below 0x80 and is rejected.
    uint32_t minimum;
    if (b < 0x80) {
        code = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2;
        code = b & 0x1F;
        minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3;
        code = b & 0x0F;
        minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4;
        code = b & 0x07;
        minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before any byte past the end is read.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = code << 6 | (c & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// The start characters of an XML 1.0 name without the colon, which is reserved for separating the
// namespace prefix.
bool isNameStart(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, "-" and "." are allowed only after the first character, so "C3P_Yaw" is a name and "3P"
// is not.
bool isNameChar(uint32_t c) {
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Only ASCII letters change, so the result does not depend on the locale: "C-Astral" becomes
// "c-astral". The lost case does no harm on reading, where the group is found by URI.
std::string groupPrefix(const std::string& group) {
    std::string prefix = group;
    for (char& c : prefix)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return prefix;
}

void indent(std::string& out, size_t spaces) { out.append(spaces, ' '); }

}  // namespace

bool isXmlNcName(const std::string& text) {
    if (text.empty())
        return false;
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t length = decodeUtf8(text, i, code);
        if (length == 0)
            return false;
        if (i == 0 ? !isNameStart(code) : !isNameChar(code))
            return false;
        i += length;
    }
    return true;
}

std::string escapeXmlText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint32_t code = 0;
        const size_t length = decodeUtf8(text, i, code);
        // Advances by one byte only, so a valid character right after a bad byte is still found.
        // Two stray bytes give two replacement characters.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (code == '&')
            out += "&amp;";
        else if (code == '<')
            out += "&lt;";
        else if (code == '>')
            out += "&gt;";
        else if (isXmlChar(code))
            out.append(text, i, length);
        // Also reached for a character that matched no branch above, which is how disallowed
        // control characters vanish.
        i += length;
    }
    return out;
}

std::string makeXmpPacket(const MetaData& meta) {
    std::string out;
    out += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
    out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"XMP Core 5.4.0\">\n";
    out += "   <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";

    // The set is sorted, so keys that share a structure path are neighbours and each structure is
    // opened just once per group.
    const std::set<std::string> keys = meta.keys();
    for (const MetaData::XmpNamespace& entry : MetaData::xmpNamespaces()) {
        if (!meta.hasGroup(entry.group))
            continue;
        const std::string prefix = groupPrefix(entry.group);
        // The last URI of a group is the one written; the others serve only for reading.
        const std::string uri = entry.uris.empty() ? std::string() : entry.uris.back();
        if (prefix.empty() || uri.empty())
            continue;
        const auto caption = MetaData::groupCaptions().find(entry.group);

        indent(out, 6);
        out += "<rdf:Description ";
        if (caption != MetaData::groupCaptions().end() && !caption->second.empty()) {
            out += "rdf:about=\"" + caption->second + "\"\n";
            indent(out, 12);
        }
        out += "xmlns:" + prefix + "=\"" + uri + "\">\n";

        std::vector<std::string> open;
        for (const std::string& key : keys) {
            std::vector<std::string> parts = split(key, "/", true);
            if (parts.size() < 2 || parts[0] != entry.group)
                continue;
            parts.erase(parts.begin());
            // Only components that are XML names make elements; anything else would break the packet.
            bool valid = true;
            // The name check must come before the prefix is added, since the colon would make
            // every component fail.
            for (std::string& part : parts) {
                valid = valid && isXmlNcName(part);
                part = prefix + ":" + part;
            }
            if (!valid)
                continue;
            const std::string property = parts.back();
            parts.pop_back();

            // Counts the open structures the next key shares. Going from pose/rotation/z to
            // pose/translation/x, common is 1: rotation is closed, pose stays open and translation
            // is opened.
            size_t common = 0;
            while (common < open.size() && common < parts.size() && open[common] == parts[common])
                ++common;
            while (open.size() > common) {
                indent(out, 3 * open.size() + 6);
                out += "</" + open.back() + ">\n";
                open.pop_back();
            }
            while (open.size() < parts.size()) {
                open.push_back(parts[open.size()]);
                indent(out, 3 * open.size() + 6);
                out += "<" + open.back() + " rdf:parseType=\"Resource\">\n";
            }
            // One step deeper than the innermost open structure: 9 spaces at the top level, 15
            // inside two structures.
            indent(out, 3 * open.size() + 9);
            out += "<" + property + ">" + escapeXmlText(meta.value(key)) + "</" + property + ">\n";
        }
        // Structures left open by the group's last key must be closed before its Description ends.
        while (!open.empty()) {
            indent(out, 3 * open.size() + 6);
            out += "</" + open.back() + ">\n";
            open.pop_back();
        }
        indent(out, 6);
        out += "</rdf:Description>\n";
    }
    out += "   </rdf:RDF>\n";
    out += "</x:xmpmeta>\n";
    out += "<?xpacket end=\"w\"?>";
    return out;
}
