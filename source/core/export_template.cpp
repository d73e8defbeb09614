/*
 * Expands brace placeholders in a path template by running a series of textual replacements over
 * one string. The entry points for a camera, asset or group first replace the names that belong to
 * their own object, then pass the text to expandFrameTemplate, which follows the owner links from
 * frame to chunk to document. expandTemplate does the shared names and finishes with the file
 * number. Every replacement goes through replaceAllForms, which parses the spec and calls back
 * into formatValue for the padded text. Nothing is kept between calls.
 */
#include "core/export_template.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/path_names.h"
#include "core/text_utils.h"

namespace {

// Compares with the ASCII digits directly, so the result does not depend on the locale and a
// negative char is simply not a digit.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits as a number, saturated instead of overflowing.
int32_t readNumber(const std::string& s, size_t& pos) {
    // Before each step the value is at most 2147483647, so multiplying by ten and adding a digit
    // always fits in 64 bits. "99999999999" ends as 2147483647.
    int64_t value = 0;
    // Digits are consumed even after saturation, because parse relies on pos standing at the first
    // character that is not a digit.
    while (pos < s.size() && isDigit(s[pos])) {
        value = std::min<int64_t>(value * 10 + (s[pos] - '0'), std::numeric_limits<int32_t>::max());
        ++pos;
    }
    return static_cast<int32_t>(value);
}

// No file-name component is longer than this, so a wider field only ever makes a name that cannot be used;
// the bound keeps a template from deciding how much memory its expansion takes.
constexpr int32_t kMaxWidth = 255;

// Width is counted in bytes, so a multi-byte UTF-8 character uses up more than one position. With
// fill '0' and width 4, "7" becomes "0007".
std::string pad(const FormatSpec& spec, std::string text) {
    const int32_t width = std::min(spec.width, kMaxWidth);
    // The sign is tested before the cast: the default width of -1 means no padding, and as a
    // size_t it would be a huge number.
    if (width >= 0 && text.size() < static_cast<size_t>(width)) {
        const std::string filler(static_cast<size_t>(width) - text.size(), spec.fill);
        text = spec.align == '<' ? text + filler : filler + text;
    }
    return text;
}

// Render turns a FormatSpec into the text to insert, which lets string and number values share
// this scan.
template <class Render> void replaceAllForms(std::string& text, const std::string& name, Render render) {
    // The bare form is rendered with a default spec, whose width of -1 leaves the value unpadded.
    replaceAll(text, "{" + name + "}", render(FormatSpec()));
    // The colon is part of the search text, so a longer name that starts with this one does not
    // match.
    const std::string opening = "{" + name + ":";
    size_t position = 0;
    while (true) {
        const size_t start = text.find(opening, position);
        if (start == std::string::npos)
            return;
        const size_t specStart = start + opening.size();
        const size_t end = text.find('}', specStart);
        if (end == std::string::npos)
            return;
        FormatSpec spec;
        // The result is ignored on purpose: a spec that is only partly understood still
        // contributes the fields parsed before the odd character.
        spec.parse(text.substr(specStart, end - specStart));
        const std::string rendered = render(spec);
        // The closing brace is removed too. For "{filenum:04}" at position 0 the spec starts at 9
        // and the brace is at 11, so 12 characters go and "0007" takes their place.
        text.replace(start, end + 1 - start, rendered);
        // Continuing behind the inserted value keeps the loop finite when that value contains the
        // same opening.
        position = start + rendered.size();
    }
}

}  // namespace

// The optional parts are consumed in a fixed order, and each step returns as soon as the text
// ends, so the next step can read s[pos] without a bounds check. In "*<8" the fill is '*', the
// alignment '<' and the width 8.
bool FormatSpec::parse(const std::string& s) {
    const size_t n = s.size();
    size_t pos = 0;
    const size_t alignAt = s.find_first_of("<>=^");
    if (alignAt != std::string::npos) {
        align = s[alignAt];
        if (alignAt > 0)
            fill = s[alignAt - 1];
        pos = alignAt + 1;
    }
    // An empty spec, as in "{name:}", ends here with true and keeps the defaults.
    if (pos >= n)
        return pos == n;
    if (s[pos] == '+' || s[pos] == '-' || s[pos] == ' ') {
        sign = s[pos];
        if (++pos == n)
            return true;
    }
    if (s[pos] == '#') {
        alternate = true;
        if (++pos == n)
            return true;
    }
    // A leading zero replaces any fill and alignment read before it, so "<04" still pads in front
    // with zeros. The digits after it form the width.
    if (s[pos] == '0') {
        fill = '0';
        align = '=';
        if (++pos == n)
            return true;
    }
    if (isDigit(s[pos])) {
        width = readNumber(s, pos);
        if (pos == n)
            return true;
    }
    if (s[pos] == ',') {
        grouping = true;
        if (++pos == n)
            return true;
    }
    if (s[pos] == '.') {
        ++pos;
        // A dot without digits means precision 0. The bound is checked again because the dot may
        // be the last character.
        precision = pos < n && isDigit(s[pos]) ? readNumber(s, pos) : 0;
        if (pos == n)
            return true;
    }
    type = s[pos];
    ++pos;
    // Anything after the type character makes the result false: "4xy" sets width 4 and type 'x',
    // and leaves 'y'.
    return pos == n;
}

std::string formatValue(const FormatSpec& spec, const std::string& value) {
    return pad(spec, value);
}

// Of the spec only type, fill, align and width influence the result; a type other than the three
// tested here means decimal.
std::string formatValue(const FormatSpec& spec, uint64_t value) {
    const int base = spec.type == 'o' ? 8 : (spec.type == 'x' || spec.type == 'X') ? 16 : 10;
    // The longest result is a 64-bit value in octal, 22 digits, so to_chars cannot run out of
    // room. It writes no terminator, which is why the string is built from the end pointer.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, base);
    return pad(spec, std::string(buffer, result.ptr));
}

bool hasPlaceholder(const std::string& text, const std::string& name) {
    if (text.find("{" + name + "}") != std::string::npos)
        return true;
    // Looking at the first opening is enough: if no brace closes it, none follows a later opening
    // either.
    const size_t opening = text.find("{" + name + ":");
    return opening != std::string::npos && text.find('}', opening) != std::string::npos;
}

void replacePlaceholder(std::string& text, const std::string& name, const std::string& value) {
    replaceAllForms(text, name, [&value](const FormatSpec& spec) { return formatValue(spec, value); });
}

void replacePlaceholder(std::string& text, const std::string& name, uint64_t value) {
    replaceAllForms(text, name, [value](const FormatSpec& spec) { return formatValue(spec, value); });
}

// "." becomes "_" and ".." becomes "__". Other names keep their dots, since "../a" turns into
// ".._a" and no longer climbs. An empty value stays empty.
std::string safePathComponent(const std::string& value) {
    if (value == "." || value == "..")
        return std::string(value.size(), '_');
    std::string safe = value;
    for (char& c : safe)
        if (c == '/' || c == '\\')
            c = '_';
    return safe;
}

namespace {

// A label usually stands for a whole path entry: empty, it would join its neighbours' separators, so that
// "{chunklabel}/x.tif" became a path at the file-system root. File-name parts keep their empty form.
std::string safeLabel(const std::string& label) {
    return label.empty() ? std::string("_") : safePathComponent(label);
}

}  // namespace

std::string expandTemplate(std::string text, const std::shared_ptr<const TemplateDocument>& document,
                           const std::shared_ptr<const TemplateChunk>& chunk,
                           const std::shared_ptr<const TemplateFrame>& frame, uint64_t fileNumber) {
    if (frame) {
        // Frame numbers are zero-based in the model and start at 1 in paths.
        replacePlaceholder(text, "frame", frame->number() + 1);
        // The image folder is taken from the first camera's photo. If any link on the way is
        // missing, {imagefolder} stays in the text.
        const std::shared_ptr<const TemplateChunk> frameChunk = frame->chunk();
        if (frameChunk && frameChunk->cameraCount() > 0)
            if (const std::shared_ptr<const TemplateCamera> camera = frame->cameraAt(0))
                if (const std::optional<std::string> photo = camera->photoPath())
                    replacePlaceholder(text, "imagefolder", filesystem::parentPath(*photo));
    }
    if (chunk)
        replacePlaceholder(text, "chunklabel", safeLabel(chunk->label()));
    if (document) {
        // Reading the path once makes the folder, name and full path agree even if the document is
        // saved elsewhere meanwhile.
        const std::string path = document->path();
        replacePlaceholder(text, "projectfolder", filesystem::parentPath(path));
        replacePlaceholder(text, "projectname", safeLabel(filesystem::stem(path)));
        replacePlaceholder(text, "projectpath", path);
    }
    replacePlaceholder(text, "filenum", fileNumber);
    return text;
}

std::string expandDocumentTemplate(std::string text, const std::shared_ptr<const TemplateDocument>& document,
                                   uint64_t fileNumber) {
    return expandTemplate(std::move(text), document, nullptr, nullptr, fileNumber);
}

std::string expandChunkTemplate(std::string text, const std::shared_ptr<const TemplateChunk>& chunk,
                                uint64_t fileNumber) {
    std::shared_ptr<const TemplateFrame> frame;
    std::shared_ptr<const TemplateDocument> document;
    if (chunk) {
        frame = chunk->activeFrame();
        document = chunk->document();
    }
    return expandTemplate(std::move(text), document, chunk, frame, fileNumber);
}

// A missing link empties everything above it: without a frame there is no chunk, and without a
// chunk no document, so their placeholders remain.
std::string expandFrameTemplate(std::string text, const std::shared_ptr<const TemplateFrame>& frame,
                                uint64_t fileNumber) {
    std::shared_ptr<const TemplateChunk> chunk;
    std::shared_ptr<const TemplateDocument> document;
    if (frame)
        chunk = frame->chunk();
    if (chunk)
        document = chunk->document();
    return expandTemplate(std::move(text), document, chunk, frame, fileNumber);
}

// TemplateGroup offers no way to its frame, so the caller supplies one.
std::string expandGroupTemplate(std::string text, const std::shared_ptr<const TemplateGroup>& group,
                                const std::shared_ptr<const TemplateFrame>& frame, uint64_t fileNumber) {
    if (group)
        replacePlaceholder(text, "group", safeLabel(group->label()));
    return expandFrameTemplate(std::move(text), frame, fileNumber);
}

std::string expandAssetTemplate(std::string text, const std::shared_ptr<const TemplateAsset>& asset,
                                uint64_t fileNumber) {
    std::shared_ptr<const TemplateFrame> frame;
    if (asset) {
        frame = asset->frame();
        replacePlaceholder(text, "asset", safeLabel(asset->label()));
    }
    return expandFrameTemplate(std::move(text), frame, fileNumber);
}

std::string expandCameraTemplate(std::string text, const std::shared_ptr<const TemplateCamera>& camera,
                                 uint64_t fileNumber) {
    std::shared_ptr<const TemplateFrame> frame;
    if (camera) {
        frame = camera->frame();
        if (const std::optional<std::string> photo = camera->photoPath()) {
            std::string name;
            std::string extension;
            // A photo with an empty path has no file name to borrow, so the camera label and "png"
            // stand in. A camera with no photo at all leaves {filename} and {fileext} unreplaced.
            if (photo->empty()) {
                name = camera->label();
                extension = "png";
            } else {
                const std::string file = filesystem::fileName(*photo);
                // The last dot splits the name: "a.b.tif" gives "a.b" and "tif", and a name
                // without a dot gives an empty extension.
                const size_t dot = file.rfind('.');
                name = dot == std::string::npos ? file : file.substr(0, dot);
                extension = dot == std::string::npos ? std::string() : file.substr(dot + 1);
            }
            replacePlaceholder(text, "filename", safePathComponent(name));
            replacePlaceholder(text, "fileext", safePathComponent(extension));
        }
        replacePlaceholder(text, "camera", safeLabel(camera->label()));
    }
    return expandFrameTemplate(std::move(text), frame, fileNumber);
}
