#pragma once

// The key and value store that every document object, photo and image file carries. Keys are a group, "/"
// and a property name ("Exif/FocalLength"); values are texts in fixed encodings (numbers in the classic
// locale, dates as "%Y:%m:%d %H:%M:%S", rationals as "n/d", GPS coordinates as "d,m,sH", lists separated
// by ";" or ","). Copies share one payload until one of them changes (copy-on-write), so handing out a
// snapshot costs a reference count.
//
// A holder is not synchronised: one holder is used by one thread at a time. Holders that share a payload
// may live in different threads, because a shared payload is never modified.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/file_system.h"
#include "core/variant.h"

struct ImageInfo;

class MetaData {
public:
    // The payload: keys ordered by plain byte comparison.
    using Data = std::map<std::string, std::string>;

    // One group of the XMP vocabulary: its name and the namespace URIs it stands for (the last one is the
    // one written; all are recognised when reading).
    struct XmpNamespace {
        std::string group;
        std::vector<std::string> uris;
    };

    MetaData() = default;

    // The payload, created empty when the holder has none. The non-const form detaches first.
    const Data& data() const;
    Data& data();
    // Makes the payload this holder's own: creates it when missing, copies it when shared.
    void detach();

    size_t size() const;
    bool contains(const std::string& key) const;
    std::string value(const std::string& key, const std::string& defaultValue = std::string()) const;
    std::set<std::string> keys() const;
    // The entry at a position in key order, or two empty texts past the end.
    std::pair<std::string, std::string> itemAt(size_t index) const;
    bool hasGroup(const std::string& group) const;

    void setValue(const std::string& key, const std::string& value);
    void remove(const std::string& key);
    void clear();
    void renameKey(const std::string& oldKey, const std::string& newKey);
    void merge(const MetaData& other);
    void removeGroup(const std::string& group);
    void renameGroup(const std::string& oldGroup, const std::string& newGroup);
    static void copyGroup(MetaData& destination, const MetaData& source, const std::string& group);
    static void copyValue(MetaData& destination, const MetaData& source, const std::string& key);

    void setImageWidth(int width);
    void setImageHeight(int height);
    // "System/FileSize" and "System/FileModifyDate" (local time).
    void setFileInfo(const FileInfo& status);
    // "File/ImageWidth", "File/ImageHeight" and the keys of the file's tags.
    void setImageInfo(const ImageInfo& info, bool keepAll);

    // Whether two holders share one payload (both without one count as sharing).
    bool sharesDataWith(const MetaData& other) const { return data_ == other.data_; }

    // The XMP vocabulary: 18 groups in a fixed order, the captions of four of them, and the keys that are
    // kept from XMP when not every property is kept.
    static const std::vector<XmpNamespace>& xmpNamespaces();
    static const std::map<std::string, std::string>& groupCaptions();
    static bool isKnownXmpKey(const std::string& key);
    // The group whose URI list holds exactly this URI, or an empty text.
    static std::string groupOfNamespace(const std::string& uri);
    // The URI declared for a group when writing, or an empty text for a group outside the table.
    static std::string namespaceOfGroup(const std::string& group);

private:
    std::shared_ptr<Data> data_;
};

// ---- value encodings (classic locale throughout) ----

std::string toStringInt(int value);
std::string toStringULong(uint64_t value);
std::string toStringDouble(double value);  // 15 significant digits
std::string toStringFloat(float value);    // 6 significant digits
std::string toStringBool(bool value);
// isTrueString ("yes", "true", "1") is the core's, declared with Variant.
int parseIntOrBool(const std::string& text);
uint64_t parseUInt64(const std::string& text);
// A number, or "a/b" read as a divided by b (each side read the same way, so 1/2/4 is 2).
double parseRational(const std::string& text);
float parseRationalFloat(const std::string& text);
// Degrees, minutes and seconds separated by "," with an optional hemisphere letter N, S, E or W.
double parseGpsCoordinate(const std::string& text);
// "%Y:%m:%d %H:%M:%S" read as UTC; 0 when it does not match.
int64_t parseDateTime(const std::string& text);
// parseDateTime less the GPS epoch (with the fixed 18 leap seconds); 0 for an empty or unreadable text.
int64_t parseGpsTime(const std::string& text);
// Parts separated by ";" or ",", empty parts kept.
std::vector<std::string> splitList(const std::string& text);
std::vector<double> parseDoubleList(const std::string& text);
// Lists of names are joined with the core joinStrings(items, ";").
std::string joinDoubles(const std::vector<double>& values);
bool hasText(const std::string& text);

// The GPS epoch 1980-01-06 00:00:00 UTC in Unix seconds, less the 18 leap seconds GPS time runs ahead.
constexpr int64_t kGpsEpochOffset = 315964782;
