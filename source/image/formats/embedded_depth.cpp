/*
 * Extracts a depth map stored inside a photo and turns its samples into a float image.
 * EmbeddedDepthReader handles two XMP layouts: one holds the depth image as base64 text in the
 * packet, the other names an item in a directory whose position selects one of the JPEG images
 * laid end to end in the file. In both, the parameters are read first, because convert depends on
 * the range, mapping and units that setParams stored. AuxiliaryDepthReader instead looks through
 * the later frames of a file for one that carries its own float and integer limits.
 */
#include "image/formats/embedded_depth.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/doc_node.h"
#include "core/number_text.h"
#include "core/text_utils.h"
#include "image/formats/image_reader.h"
#include "image/formats/image_reader_jpeg.h"
#include "image/formats/image_tags.h"
#include "image/image_io.h"
#include "image/metadata/xmp_property.h"
#include "image/sample_value.h"

namespace {

// Namespaces are compared as whole strings, so the trailing slash matters. The container and item
// entries form two pairs, one for each directory layout that findContainerItem knows.
const char* const kGDepthNs = "http://ns.google.com/photos/1.0/depthmap/";
const char* const kContainerNs = "http://ns.google.com/photos/dd/1.0/container/";
const char* const kItemNs = "http://ns.google.com/photos/dd/1.0/item/";
const char* const kCameraNs = "http://ns.google.com/photos/dd/1.0/camera/";
const char* const kDepthMapNs = "http://ns.google.com/photos/dd/1.0/depthmap/";
const char* const kOldContainerNs = "http://ns.google.com/photos/1.0/container/";
const char* const kOldItemNs = "http://ns.google.com/photos/1.0/container/item/";

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    // The cast to uint8_t is needed because std::tolower is undefined for negative char values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(uint8_t(a[i])) != std::tolower(uint8_t(b[i])))
            return false;
    return true;
}

// A missing tag gives an empty string, which the callers treat as an absent packet.
std::string packetOf(const ImageTagMap& tags, int code) {
    const auto found = tags.find(code);
    return found == tags.end() ? std::string() : tagBytes(found->second);
}

// Searches in document order and starts with the node itself, so the result can be the node passed
// in. findContainerItem has to tell that case apart.
const DocNode* findElementNs(const DocNode* node, const std::string& uri, const std::string& name) {
    if (!node)
        return nullptr;
    std::vector<const DocNode*> pending{node};
    while (!pending.empty()) {
        const DocNode* n = pending.back();
        pending.pop_back();
        if (n->namespaceUri() == uri && n->name() == name)
            return n;
        const std::vector<DocNode*> children = n->children();
        // The stack hands out the last entry first, so pushing in reverse visits the first child
        // first.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            pending.push_back(*it);
    }
    return nullptr;
}

// Returns 1 for the layout with inline data, 2 for the one with a container and 0 for neither.
// Attribute values are compared rather than names, so the prefix bound to a namespace does not
// matter. A packet that does not parse counts as having no depth.
int detectDepthNamespace(const std::string& packet) {
    std::unique_ptr<DocNode> root;
    try {
        root = parseXml(packet, false);
    } catch (const std::exception&) {
        return 0;
    }
    const DocNode* rdf = root->name() == "RDF" ? root.get() : root->findChild("RDF");
    if (!rdf)
        return 0;
    for (const DocNode* description : rdf->children()) {
        if (description->name() != "Description")
            continue;
        for (const DocAttribute& a : description->attributes()) {
            if (a.value == kGDepthNs)
                return 1;
            if (a.value == kDepthMapNs)
                return 2;
        }
    }
    return 0;
}

// The first channel of a pixel as a double.
double firstChannel(const any_image& image, uint64_t x, uint64_t y) {
    if (image.type < DT_INT8 || image.type > DT_FLOAT64)
        throw std::runtime_error("Invalid data type");
    // Pixels are interleaved, so x advances by whole pixels: with 3 channels of 1 byte, pixel 5
    // starts at byte 15.
    return sampleAsDouble(static_cast<const uint8_t*>(image.rowAddress(y)) + x * image.channels * image.elem_size,
                          image.type);
}

typed_image<float> depthImageLike(const any_image& source) {
    const ChannelLayout layout = ChannelLayout::fromFormat(0);
    if (layout.count != 1)
        throw std::runtime_error("Unexpected channel count");
    typed_image<float> out(source.width, source.height, 1);
    out.setLayout(layout);
    return out;
}

// Size and type come from reader.info at the time of the call, so the wanted frame must be
// selected beforehand.
any_image readWhole(ImageReader& reader) {
    any_image image(reader.info.width, reader.info.height, reader.info.channels, reader.info.type);
    image.setLayout(reader.info.layout());
    if (!reader.read(0, 0, image, {}))
        throw std::runtime_error("Can't read depth image");
    return image;
}

}  // namespace

// A plain text search, not an XML parse: the value is returned as written, with entities left
// undecoded. Without a closing quote it runs to the end of the packet. An attribute that is
// present but empty returns true, so callers that need content check for it.
bool findXmpAttribute(const std::string& packet, const std::string& name, std::string& value) {
    // XML allows either quote; writers differ in which one they use.
    size_t at = std::string::npos;
    char quote = '"';
    for (const char q : {'"', '\''}) {
        const size_t found = packet.find(name + "=" + q);
        // npos is the largest size_t, so a quote style that is not found never wins, and the
        // earlier of two matches does.
        if (found < at)
            at = found, quote = q;
    }
    if (at == std::string::npos)
        return false;
    // The 2 skips the equals sign and the opening quote: for GDepth:Near="0.5" at position 0 the
    // value starts at 13.
    const size_t start = at + name.size() + 2;
    const size_t end = packet.find(quote, start);
    value = packet.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return true;
}

// Records the offset and length of each JPEG image in a run of images without gaps. It steps over
// the header segments by their lengths up to the start of scan (0xDA), then searches for the end
// marker (0xFF 0xD9). The position moves past the first image only, and only on success.
bool splitJpegStream(const uint8_t* bytes, uint64_t length, uint64_t& position, std::vector<JpegSpan>& spans) {
    uint64_t at = position;
    bool first = true;
    size_t span = 0;
    while (true) {
        if (at + 2 > length || bytes[at] != 0xFF)
            return false;
        const uint8_t marker = bytes[at + 1];
        if (first) {
            // The entry is added before the image is known to be complete, so a truncated image
            // keeps its offset with length 0 and still counts in the numbering.
            spans.push_back({at, 0});
            span = spans.size() - 1;
            if (marker != 0xD8)
                return false;
            first = false;
            at += 2;
            continue;
        }
        at += 2;
        // These two markers have no length field.
        if (marker == 0xD8 || marker == 0xD9)
            continue;
        if (at + 2 > length)
            return false;
        // The length is big-endian and includes its own two bytes: 00 10 means 16, which leads
        // from the length field straight to the next marker.
        const uint64_t segment = uint64_t(bytes[at]) << 8 | bytes[at + 1];
        if (segment < 2 || segment > length - at)
            return false;
        at += segment;
        if (marker == 0xDA)
            break;
    }
    // Within entropy-coded data JPEG follows each 0xFF data byte with a zero, so such data cannot
    // look like the end marker.
    for (; at + 1 < length; ++at)
        if (bytes[at] == 0xFF && bytes[at + 1] == 0xD9) {
            const uint64_t end = at + 2;
            spans[span].length = end - spans[span].offset;
            position = end;
            if (end < length) {
                uint64_t next = end;
                // The result is ignored on purpose of the return value: this image is complete
                // whatever follows it, and bytes that start no marker simply end the list.
                splitJpegStream(bytes, length, next, spans);
            }
            return true;
        }
    return false;
}

// The standard packet has priority; the extended one is looked at only when the first shows
// neither layout.
bool EmbeddedDepthReader::detect(const ImageTagMap& tags, int& kind) {
    kind = detectDepthNamespace(packetOf(tags, ImageTag::Xmp));
    if (kind == 0)
        kind = detectDepthNamespace(packetOf(tags, ImageTag::ExtendedXmp));
    return kind != 0;
}

// Stores what convert needs later. Unknown or missing units are no error: the values are then
// taken as metres, and unitsWarning reports the text. An unknown format leaves rangeMode as it is,
// since convert does the checking. An empty measure type is accepted.
void EmbeddedDepthReader::setParams(const std::string& format, const std::string& nearText, const std::string& farText,
                                    const std::string& unitsName, const std::string& measureType) {
    if (equalsIgnoreCase(unitsName, "meters") || equalsIgnoreCase(unitsName, "m")) {
        units = DepthMetres;
    } else if (equalsIgnoreCase(unitsName, "millimeters") || equalsIgnoreCase(unitsName, "mm")) {
        units = DepthMillimetres;
    } else {
        units = DepthUnknownUnits;
        unknownUnits = true;
        unitsText = unitsName.empty() ? "No units" : unitsName;
    }
    if (format == "RangeLinear")
        rangeMode = 0;
    else if (format == "RangeInverse")
        rangeMode = 1;
    nearValue = parseDouble(nearText);
    farValue = parseDouble(farText);
    if (!measureType.empty() && !equalsIgnoreCase(measureType, "opticalaxis"))
        throw std::runtime_error("Unsupported measure type: expected OpticalAxis, found: " + measureType);
}

// Scales the first channel to n = sample / type maximum and maps it to a distance between near and
// far. With near 1, far 5, maximum 255 and sample 51, n is 0.2: the linear mapping gives 0.2 * 4 +
// 1 = 1.8, the inverse one 5 / (5 - 0.2 * 4), about 1.19. Both give near at n = 0 and far at n =
// 1.
void EmbeddedDepthReader::convert(const any_image& source) {
    // Without a named mapping or with an empty range the samples say nothing about distances.
    if (rangeMode != 0 && rangeMode != 1)
        throw std::runtime_error("Unsupported depth format: expected RangeLinear or RangeInverse");
    // A NaN limit passes the first comparison, because NaN differs from everything; the isfinite
    // tests catch it.
    if (!(farValue != nearValue) || !std::isfinite(nearValue) || !std::isfinite(farValue))
        throw std::runtime_error("Invalid depth range");
    typed_image<float> out = depthImageLike(source);
    const double maximum = DataTypeInfo(source.type).max;
    // Millimetres become metres, so near 500 turns into 0.5.
    const double s = units == DepthMillimetres ? 0.001 : 1.0;
    const double N = nearValue * s, F = farValue * s;
    for (uint64_t y = 0; y < source.height; ++y)
        for (uint64_t x = 0; x < source.width; ++x) {
            const double n = firstChannel(source, x, y) / maximum;
            out.at(x, y, 0) = float(rangeMode == 0 ? n * (F - N) + N : N * F / (F - n * (F - N)));
        }
    // Assigned only after the loop, so a conversion that throws leaves the previous depth in
    // place.
    depth = std::move(out);
}

bool EmbeddedDepthReader::unitsWarning(std::string& text) const {
    if (!unknownUnits)
        return false;
    text = unitsText;
    return true;
}

bool EmbeddedDepthReader::readGDepthParams(const std::string& packet) {
    std::string format, nearText, farText, unitsName;
    findXmpAttribute(packet, "GDepth:Format", format);
    findXmpAttribute(packet, "GDepth:Near", nearText);
    findXmpAttribute(packet, "GDepth:Far", farText);
    findXmpAttribute(packet, "GDepth:Units", unitsName);
    // Units may be missing; format, near and far may not.
    if (format.empty() || nearText.empty() || farText.empty())
        return false;
    setParams(format, nearText, farText, unitsName, std::string());
    return true;
}

bool EmbeddedDepthReader::readGDepthData(const std::string& packet) {
    std::string data;
    if (!findXmpAttribute(packet, "GDepth:Data", data))
        return false;
    const std::string bytes = base64Decode(data);
    if (bytes.empty())
        return false;
    std::istringstream stream(bytes);
    const ImageFormat format = detectImageFormat(stream);
    // Detection may have read to the end of a short stream, and a set fail state would make the
    // seek fail.
    stream.clear();
    stream.seekg(0);
    ImageTagMap unused;
    const any_image image = readImage(stream, format, ChannelLayout(), DT_UNDEFINED, 0, unused);
    convert(image);
    return true;
}

// Parameters and data are looked up separately, each in the standard packet first, so the range
// may be in one packet and the image in the other. Without a standard packet the extended one is
// not consulted at all.
bool EmbeddedDepthReader::readGDepth(ImageReader& reader) {
    const std::string standard = packetOf(reader.info.tags, ImageTag::Xmp);
    if (standard.empty())
        return false;
    const std::string extended = packetOf(reader.info.tags, ImageTag::ExtendedXmp);
    if (!readGDepthParams(standard) && !readGDepthParams(extended))
        return false;
    if (readGDepthData(standard))
        return true;
    return !extended.empty() && readGDepthData(extended);
}

// Looks for the directory entry that belongs to the depth map and stores its position in
// itemIndex. That position, counted from 0, later picks the JPEG image, so entries that do not
// match must still be counted.
bool EmbeddedDepthReader::findContainerItem(const std::string& packet, const std::string& depthUri,
                                            const std::string& semantic) {
    // An absent packet has no directory; it must not stop the search in the other one.
    if (packet.empty())
        return false;
    const std::unique_ptr<DocNode> root = parseXml(packet, true);
    struct Scheme {
        const char* container;
        const char* item;
        const char* property;
        const std::string& wanted;
    };
    // The newer layout links the entry by its data URI, the older one by its semantic.
    const Scheme schemes[] = {{kContainerNs, kItemNs, "DataURI", depthUri},
                              {kOldContainerNs, kOldItemNs, "Semantic", semantic}};
    for (const Scheme& scheme : schemes) {
        const DocNode* directory = findElementNs(root.get(), scheme.container, "Directory");
        if (!directory || directory->childCount() == 0)
            continue;
        // The directory's first child is the list; each list entry in turn wraps the item element
        // as its first child.
        const std::vector<DocNode*> items = directory->child(0)->children();
        for (size_t i = 0; i < items.size(); ++i) {
            const DocNode* item = items[i]->child(0);
            if (!item)
                continue;
            const DocNode* element = findElementNs(item, scheme.item, scheme.property);
            std::string value;
            // The property may be a child element or an attribute of the item. A search that
            // returns the item itself has not found a child, so the attributes are read instead.
            if (element && element != item)
                value = element->text();
            else
                for (const DocAttribute& a : item->attributes())
                    if (a.name == scheme.property) {
                        value = a.value;
                        break;
                    }
            if (value == scheme.wanted) {
                itemIndex = int64_t(i);
                return true;
            }
        }
    }
    return false;
}

// Collects the depth map's properties and finds its directory entry, which may be in this packet
// or in the other one. Returns true only after setParams has stored the values.
bool EmbeddedDepthReader::readDepthMapProps(const std::string& packet, const std::string& other) {
    if (packet.empty())
        return false;
    const std::unique_ptr<DocNode> root = parseXml(packet, true);
    const DocNode* map = findElementNs(root.get(), kCameraNs, "DepthMap");
    if (!map)
        return false;
    const char* const names[7] = {"Format", "Near", "Far", "Units", "MeasureType", "DepthURI", "ItemSemantic"};
    std::string values[7];
    for (const DocNode* child : map->children()) {
        if (child->namespaceUri() != kDepthMapNs)
            continue;
        for (int k = 0; k < 7; ++k)
            if (child->name() == names[k])
                values[k] = child->text();
    }
    // Properties can be written as child elements or as attributes. If format, near or far is
    // missing, all seven are read again from the attributes, so the two forms are never mixed.
    if (values[0].empty() || values[1].empty() || values[2].empty())
        for (int k = 0; k < 7; ++k) {
            values[k].clear();
            for (const DocAttribute& a : map->attributes())
                if (a.name == names[k])
                    values[k] = a.value;
        }
    if (!findContainerItem(packet, values[5], values[6]) && !findContainerItem(other, values[5], values[6]))
        return false;
    if (values[0].empty() || values[1].empty() || values[2].empty() || itemIndex == -1)
        return false;
    setParams(values[0], values[1], values[2], values[3], values[4]);
    return true;
}

// Uses the item position found in the XMP to pick one of the images in the file and decodes it
// with a JPEG reader of its own on the same stream. The caller's reader works on that file too,
// which is why the position is remembered.
bool EmbeddedDepthReader::readDynamicDepth(ImageReader& reader, std::istream& file) {
    const std::string standard = packetOf(reader.info.tags, ImageTag::Xmp);
    if (standard.empty())
        return false;
    const std::string extended = packetOf(reader.info.tags, ImageTag::ExtendedXmp);
    // The second attempt passes the standard packet along, because the directory may be there
    // while the depth map is described in the extended one.
    if (!readDepthMapProps(standard, std::string()) && !readDepthMapProps(extended, standard))
        return false;
    const std::streampos remembered = file.tellg();
    file.seekg(0, std::ios::end);
    const std::streampos end = file.tellg();
    if (end == std::streampos(-1)) {
        file.clear();
        file.seekg(remembered);
        return false;
    }
    std::vector<JpegSpan> spans;
    {
        // The inner block releases the copy of the file before decoding starts; only the offsets
        // are needed after it.
        std::vector<uint8_t> bytes(static_cast<size_t>(end));
        file.seekg(0);
        file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        bytes.resize(size_t(file.gcount()));
        uint64_t position = 0;
        splitJpegStream(bytes.data(), bytes.size(), position, spans);
    }
    if (itemIndex < 0 || uint64_t(itemIndex) >= spans.size())
        return false;
    // Reading the whole file may have left the stream in an end or fail state, which would block
    // the seek.
    file.clear();
    file.seekg(std::streamoff(spans[size_t(itemIndex)].offset));
    ImageReaderJPEG jpeg;
    if (!jpeg.open(file, {})) {
        file.clear();
        file.seekg(remembered);
        return false;
    }
    const any_image image = readWhole(jpeg);
    // The stream is put back before convert, which can throw on a bad range or mapping.
    file.clear();
    file.seekg(remembered);
    convert(image);
    return true;
}

// All four limits must come from this one packet: the flags start anew on each call, while the
// members may still hold values from an earlier frame. Accuracy is optional text.
bool AuxiliaryDepthReader::readParams(const std::string& packet) {
    std::vector<XmpProperty> properties;
    if (!flattenXmpProperties(packet, properties))
        return false;
    bool seen[4] = {false, false, false, false};
    for (const XmpProperty& p : properties) {
        if (p.path == "FloatMinValue") floatMin = parseDouble(p.value), seen[0] = true;
        else if (p.path == "FloatMaxValue") floatMax = parseDouble(p.value), seen[1] = true;
        else if (p.path == "IntMinValue") intMin = parseDouble(p.value), seen[2] = true;
        else if (p.path == "IntMaxValue") intMax = parseDouble(p.value), seen[3] = true;
        else if (p.path == "Accuracy") accuracy = p.value;
    }
    return seen[0] && seen[1] && seen[2] && seen[3];
}

// The samples hold inverse depth, so the scaled value is inverted at the end. With integer limits
// 0 and 255, float limits 0.5 and 2 and sample 51, it is 0.2 * 1.5 + 0.5 = 0.8, which gives 1.25.
void AuxiliaryDepthReader::convert(const any_image& source) {
    // Equal integer limits would make the scale divide by zero.
    if (!(intMax != intMin))
        throw std::runtime_error("Invalid depth range");
    typed_image<float> out = depthImageLike(source);
    for (uint64_t y = 0; y < source.height; ++y)
        for (uint64_t x = 0; x < source.width; ++x) {
            const double v = firstChannel(source, x, y);
            out.at(x, y, 0) = float(1.0 / (v / (intMax - intMin) * (floatMax - floatMin) + floatMin));
        }
    depth = std::move(out);
}

// Starts at frame 1, so frame 0 is never examined, and stops when no further frame can be
// selected. The first frame with complete limits is used, and the reader stays on it afterwards.
bool AuxiliaryDepthReader::read(ImageReader& reader) {
    for (uint64_t frame = 1;; ++frame) {
        if (!reader.selectFrame(frame))
            return false;
        const std::string packet = packetOf(reader.info.tags, ImageTag::Xmp);
        if (packet.empty() || !readParams(packet))
            continue;
        convert(readWhole(reader));
        return true;
    }
}
