#pragma once

// Output path templates of exports and imports: a path text with placeholders between braces, {name} or
// {name:spec}, that stand for values of the document, chunk, frame, camera, group or asset being processed
// and for a running file number ("{chunklabel}/{filename}_{filenum:04}.tif"). Unknown names stay as written;
// there is no escape for a literal brace.
//
// Labels and file names are document content, which may come from anyone: before such a value is put into a
// path its separators are replaced and a "." or ".." label is defused, so that it names one entry inside the
// chosen folder. The project and image folders are inserted as the paths they are.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The document objects a template reads, seen through what the expansion needs. The document model
// implements them; every accessor copies its value out under the object's own lock.
class TemplateFrame;

class TemplateDocument {
public:
    virtual ~TemplateDocument() = default;
    // The project file path.
    virtual std::string path() const = 0;
};

class TemplateChunk {
public:
    virtual ~TemplateChunk() = default;
    virtual std::string label() const = 0;
    // The owning document; empty when it no longer exists.
    virtual std::shared_ptr<const TemplateDocument> document() const = 0;
    // The active frame, else the first, else empty; a frame not loaded yet is loaded first.
    virtual std::shared_ptr<const TemplateFrame> activeFrame() const = 0;
    // The number of all cameras of the chunk.
    virtual uint64_t cameraCount() const = 0;
};

class TemplateCamera {
public:
    virtual ~TemplateCamera() = default;
    // The label of the camera's chunk-level base.
    virtual std::string label() const = 0;
    // The frame the camera belongs to; empty when it no longer exists.
    virtual std::shared_ptr<const TemplateFrame> frame() const = 0;
    // The path of the camera's photo (possibly empty); nothing when the camera has no photo.
    virtual std::optional<std::string> photoPath() const = 0;
};

class TemplateFrame {
public:
    virtual ~TemplateFrame() = default;
    // The chunk that owns the frame; empty when it no longer exists.
    virtual std::shared_ptr<const TemplateChunk> chunk() const = 0;
    // Position in the chunk's frame list; the number of frames when the frame is not in it.
    virtual uint64_t number() const = 0;
    // The frame's camera at that position of the chunk's camera list; empty past its end.
    virtual std::shared_ptr<const TemplateCamera> cameraAt(uint64_t index) const = 0;
};

class TemplateGroup {
public:
    virtual ~TemplateGroup() = default;
    virtual std::string label() const = 0;
};

class TemplateAsset {
public:
    virtual ~TemplateAsset() = default;
    // The label of the asset's chunk-level base.
    virtual std::string label() const = 0;
    virtual std::shared_ptr<const TemplateFrame> frame() const = 0;
};

// One parsed format specification: [[fill]align][sign][#][0][width][,][.precision][type].
struct FormatSpec {
    char fill = ' ';
    char align = ' ';  // '<', '>', '=', '^' or ' ' for none
    char sign = '-';
    bool alternate = false;
    int32_t width = -1;
    bool grouping = false;
    int32_t precision = -1;
    char type = ' ';

    // True when every character was consumed; whatever was parsed is used either way.
    bool parse(const std::string& spec);
};

// Text unchanged, a number in decimal ('o' octal, 'x' and 'X' lower-case hexadecimal); padded with the fill
// up to the width (at most 255, the longest file-name component), after the value for '<' and before it
// otherwise.
std::string formatValue(const FormatSpec& spec, const std::string& value);
std::string formatValue(const FormatSpec& spec, uint64_t value);

// {name}, or {name: with a '}' somewhere after it.
bool hasPlaceholder(const std::string& text, const std::string& name);
// Replaces every {name} and {name:spec}; a value that itself holds the placeholder is not expanded again.
void replacePlaceholder(std::string& text, const std::string& name, const std::string& value);
void replacePlaceholder(std::string& text, const std::string& name, uint64_t value);

// A label or file name made safe to be one path entry: '/' and '\' become '_', and "." or ".." become
// underscores. The labels a template expands (chunk, group, asset, camera, project name) are "_" when empty.
std::string safePathComponent(const std::string& value);

// Objects may be empty; the placeholders of an absent object stay in the text. {filenum} is always replaced.
std::string expandTemplate(std::string text, const std::shared_ptr<const TemplateDocument>& document,
                           const std::shared_ptr<const TemplateChunk>& chunk,
                           const std::shared_ptr<const TemplateFrame>& frame, uint64_t fileNumber);
std::string expandDocumentTemplate(std::string text, const std::shared_ptr<const TemplateDocument>& document,
                                   uint64_t fileNumber);
// Loads the chunk's active frame when it is not loaded yet.
std::string expandChunkTemplate(std::string text, const std::shared_ptr<const TemplateChunk>& chunk,
                                uint64_t fileNumber);
std::string expandFrameTemplate(std::string text, const std::shared_ptr<const TemplateFrame>& frame,
                                uint64_t fileNumber);
std::string expandGroupTemplate(std::string text, const std::shared_ptr<const TemplateGroup>& group,
                                const std::shared_ptr<const TemplateFrame>& frame, uint64_t fileNumber);
std::string expandAssetTemplate(std::string text, const std::shared_ptr<const TemplateAsset>& asset,
                                uint64_t fileNumber);
std::string expandCameraTemplate(std::string text, const std::shared_ptr<const TemplateCamera>& camera,
                                 uint64_t fileNumber);
