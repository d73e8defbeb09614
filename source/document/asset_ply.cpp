/*
 * Writes and reads tie point colours, points, projections, combined tracks and trajectories as PLY
 * vertex records. An export first decides which optional columns its data needs, writes the header
 * and then streams the records through a RecordWriter in exactly the declared order. An import
 * moves to the vertex element, maps each property to a role or target, and reads the records into
 * local storage. The result is handed over only after the last record was read, so an import that
 * returns false leaves its target as it was. A null source makes an export throw, while a null
 * target makes an import return false.
 */
#include "document/asset_ply.h"

#include <cmath>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <string>

#include "core/exceptions.h"
#include "document/ply_reader.h"

namespace {

// Records are grown as they are read, never sized from the declared count up front: a count beyond the
// data then ends in a failed read, not in an allocation of the count.
constexpr std::uint64_t kReserveLimit = 1 << 16;

// Little-endian bytes of the records, flushed to the stream in blocks.
class RecordWriter {
public:
    // Flushing happens after an append has reached the block size, so the buffer can run a little
    // past it; the 64 spare bytes let small values do so without a reallocation.
    explicit RecordWriter(std::ostream& out) : out_(out) { buffer_.reserve(kBlock + 64); }
    // The last partial block reaches the stream only here, so the stream must outlive the writer
    // and holds all records only once the writer is gone.
    ~RecordWriter() { flush(); }

    // The number of bytes written follows from T, so the argument's type must match the column
    // declared in the header: a double put for a "float" column would shift everything after it.
    // On a big-endian machine the bytes are reversed first.
    template <class T>
    void put(T value) {
        unsigned char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        if (!littleEndian())
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
        buffer_.append(reinterpret_cast<const char*>(bytes), sizeof(T));
        if (buffer_.size() >= kBlock) flush();
    }
    // Treats the block as consecutive elements and swaps each one on its own: 6 bytes with an
    // elementSize of 2 are three samples. The size must be a multiple of elementSize, which must
    // not be zero, or the loop would not end at the block's end.
    void putBytes(const void* bytes, std::size_t size, std::size_t elementSize) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (std::size_t offset = 0; offset < size; offset += elementSize) {
            if (littleEndian() || elementSize == 1) {
                buffer_.append(reinterpret_cast<const char*>(p + offset), elementSize);
            } else {
                for (std::size_t i = elementSize; i > 0; --i) buffer_.push_back(static_cast<char>(p[offset + i - 1]));
            }
        }
        if (buffer_.size() >= kBlock) flush();
    }
    void flush() {
        if (!buffer_.empty()) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.clear();
    }

private:
    static bool littleEndian() {
        // The lowest-addressed byte of a 16-bit 1 is 1 only when the low-order byte is stored
        // first.
        const std::uint16_t probe = 1;
        unsigned char first = 0;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }
    static constexpr std::size_t kBlock = 1 << 16;
    std::ostream& out_;
    std::string buffer_;
};

// Each property is given as type and name, such as "float x". The count must equal the number of
// records that follow and the properties must be in the order of the values, since binary records
// carry no marks of their own.
void writeHeader(std::ostream& out, std::uint64_t count, const std::vector<std::string>& properties) {
    std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(count) + "\n";
    for (const std::string& property : properties) header += "property " + property + "\n";
    header += "end_header\n";
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
}

// Reads one record: every scalar property with a role (not negative) is read as a number and handed to
// `take` with its role; the others and all lists are skipped. False when the data ends.
template <class Take>
bool readRoles(PlyReader& reader, const PlyElement& element, const std::vector<int>& roles, Take take) {
    // The roles run parallel to the element's properties, one entry each. The properties are
    // visited in file order because the stream can be read only in that order.
    for (std::size_t k = 0; k < element.properties.size(); ++k) {
        const PlyProperty& p = element.properties[k];
        if (roles[k] < 0 || p.isList) {
            // A skipped property still has to be consumed, or the next one would be read from its
            // bytes.
            if (!reader.skipProperty(p)) return false;
            continue;
        }
        double value = 0;
        if (!reader.readValue(p.type, value)) return false;
        take(roles[k], value);
    }
    return true;
}

void reportEvery(const ProgressCallback& progress, std::uint64_t index, std::uint64_t count, std::uint64_t step) {
    // Index 0 reports 0, and 100 is not reached because the index stays below the count: 1000
    // records with step 100 report 0, 10 and so on up to 90.
    if (index % step == 0 && count > 0)
        progress.progress(static_cast<double>(index) * 100.0 / static_cast<double>(count));
}

// Parses the header and moves the stream to the records of the first "vertex" element, skipping the
// elements before it. False for a header that cannot be read or data that ends first.
bool openVertexElement(PlyReader& reader, const PlyElement*& vertex) {
    // A null vertex together with a true result means the file has no such element, which callers
    // must test for. Otherwise the pointer refers into reader.elements and is valid only as long
    // as the reader is.
    vertex = nullptr;
    if (!reader.readHeader()) return false;
    for (const PlyElement& element : reader.elements) {
        if (element.name == "vertex") {
            vertex = &element;
            return true;
        }
        // The data of the elements lies in header order, so everything before the vertices has to
        // be read past.
        if (!reader.skipElement(element)) return false;
    }
    return true;
}

std::uint64_t recordCount(const PlyElement& element) {
    // A zero or negative declared count becomes no records, which keeps the cast to unsigned from
    // turning -1 into a huge number.
    return element.count > 0 ? static_cast<std::uint64_t>(element.count) : 0;
}

int findProperty(const PlyElement& element, const std::string& name) {
    // Of several properties with the same name the last one wins; -1 means there is none.
    int found = -1;
    for (std::size_t i = 0; i < element.properties.size(); ++i)
        if (element.properties[i].name == name) found = static_cast<int>(i);
    return found;
}

bool differs(float value, float reference) {
    // A NaN equals nothing, so it counts as different and its column is written.
    return !(value == reference);
}

}  // namespace

// ---- Track colours.

void tracks_export_ply(const TiePoints::Tracks* tracks, const ProgressCallback& progress, std::ostream& out) {
    if (!tracks) throw null_tie_point_tracks();
    const ColorArray& colors = tracks->colors;
    const std::string typeName = plyTypeName(colors.type);
    // Checked before the header is written, so a colour type PLY cannot express leaves the stream
    // without output.
    if (typeName.empty()) throw std::runtime_error("tracks_export_ply(): incorrect color type");
    out.imbue(std::locale::classic());
    std::vector<std::string> properties;
    for (std::uint64_t c = 0; c < colors.channels; ++c) {
        // A channel with none of the three roles keeps the name "color", so several columns may
        // share it.
        std::string name = "color";
        if (colors.roles[int(ChannelRole::R)] == static_cast<std::int64_t>(c))
            name = "red";
        else if (colors.roles[int(ChannelRole::G)] == static_cast<std::int64_t>(c))
            name = "green";
        else if (colors.roles[int(ChannelRole::B)] == static_cast<std::int64_t>(c))
            name = "blue";
        properties.push_back(typeName + " " + name);
    }
    const std::uint64_t count = colors.count();
    writeHeader(out, count, properties);
    RecordWriter writer(out);
    const std::size_t elementBytes = static_cast<std::size_t>(colors.elementByteSize());
    const std::size_t sampleBytes = static_cast<std::size_t>(colors.elementSize());
    for (std::uint64_t i = 0; i < count; ++i) {
        reportEvery(progress, i, count, 100);
        // A record is the samples of one track in channel order; passing the sample size lets each
        // sample be swapped separately.
        writer.putBytes(colors.at(i), elementBytes, sampleBytes);
    }
}

bool tracks_import_ply(TiePoints::Tracks* tracks, const ProgressCallback& progress, std::istream& in) {
    if (!tracks) return false;
    in.imbue(std::locale::classic());
    PlyReader reader(in);
    const PlyElement* vertex = nullptr;
    if (!openVertexElement(reader, vertex)) return false;
    // Without a vertex element the import succeeds and the existing colours stay.
    if (!vertex) return true;
    if (vertex->properties.empty()) return false;
    // Maps each property to its colour channel, or to -1 for one that readRoles is to skip.
    std::vector<int> channelOf(vertex->properties.size(), -1);
    int channels = 0;
    PlyType firstType = PlyNone;
    std::int64_t roles[kChannelRoleCount];
    for (std::int64_t& role : roles) role = -1;
    for (std::size_t i = 0; i < vertex->properties.size(); ++i) {
        const PlyProperty& p = vertex->properties[i];
        // Selects by a range of semantics, so it depends on the colour enumerators standing
        // together between PlyColor and PlyNir.
        if (p.isList || p.semantic < PlyColor || p.semantic > PlyNir) continue;
        // The first colour property sets the sample type for all channels; the others are read as
        // numbers and stored in that type.
        if (channels == 0) firstType = p.type;
        if (p.semantic == PlyRed)
            roles[int(ChannelRole::R)] = channels;
        else if (p.semantic == PlyGreen)
            roles[int(ChannelRole::G)] = channels;
        else if (p.semantic == PlyBlue)
            roles[int(ChannelRole::B)] = channels;
        else if (p.semantic == PlyNir)
            roles[int(ChannelRole::N)] = channels;
        // Channels are numbered in file order, counting accepted properties only. For a property
        // without colour followed by red, green and blue, channelOf becomes -1, 0, 1, 2 and the
        // roles R, G and B become 0, 1 and 2.
        channelOf[i] = channels++;
    }
    // Vertices without colour are accepted too, and the tracks keep the colours they had.
    if (channels == 0) return true;
    ColorArray colors;
    colors.type = plyTypeToDataType(firstType);
    if (colors.type == DT_UNDEFINED) return false;
    colors.channels = static_cast<std::uint64_t>(channels);
    for (int r = 0; r < kChannelRoleCount; ++r) colors.roles[r] = roles[r];
    const std::uint64_t count = recordCount(*vertex);
    const std::uint64_t elementBytes = colors.elementByteSize();
    // Reserves for at most 65536 records, whatever the header declares; beyond that the array
    // grows as data arrives.
    colors.bytes.reserve(static_cast<std::size_t>(std::min(count, kReserveLimit) * elementBytes));
    for (std::uint64_t i = 0; i < count; ++i) {
        reportEvery(progress, i, count, 256);
        // The record's bytes must exist before setChannelValue writes into them, so the array
        // grows by one element ahead of each read.
        colors.bytes.resize(static_cast<std::size_t>((i + 1) * elementBytes));
        if (!readRoles(reader, *vertex, channelOf, [&](int channel, double value) {
                colors.setChannelValue(i, static_cast<std::uint64_t>(channel), value);
            }))
            return false;
    }
    tracks->colors.swap(colors);
    return true;
}

// ---- Points of a component.

void points_export_ply(const TiePoints::Points* points, const ProgressCallback& progress, std::ostream& out) {
    if (!points) throw null_tie_point_points();
    out.imbue(std::locale::classic());
    const std::vector<TiePoints::Point>& records = points->records;
    // The header comes before the records, so a first pass has to find the number of valid points
    // and whether any w differs from 1. The w test looks at invalid points as well, although they
    // are not written.
    bool withW = false;
    std::uint64_t valid = 0;
    for (const TiePoints::Point& p : records) {
        withW = withW || differs(p.coord[3], 1.0f);
        if (p.valid()) ++valid;
    }
    const bool withCovariance = !points->covariances.empty();
    std::vector<std::string> properties = {"float x", "float y", "float z"};
    if (withW) properties.push_back("float w");
    if (withCovariance)
        for (const char* name : {"cov_0_0", "cov_0_1", "cov_0_2", "cov_1_1", "cov_1_2", "cov_2_2"})
            properties.push_back(std::string("float ") + name);
    properties.push_back("uint id");
    writeHeader(out, valid, properties);
    RecordWriter writer(out);
    const std::uint64_t count = records.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        reportEvery(progress, i, count, 100);
        const TiePoints::Point& p = records[i];
        // Invalid points are left out of the file, in step with the count declared in the header.
        if (!p.valid()) continue;
        writer.put(p.coord[0]);
        writer.put(p.coord[1]);
        writer.put(p.coord[2]);
        if (withW) writer.put(p.coord[3]);
        if (withCovariance) {
            // A point beyond the end of the covariance list gets a default matrix, so that each
            // record has all six declared values.
            const matrix3x3<float> c = i < points->covariances.size() ? points->covariances[i] : matrix3x3<float>();
            // The upper triangle of the 3x3 matrix in row order, matching the cov columns: cov_1_1
            // is element 1 * 3 + 1 = 4.
            for (int index : {0, 1, 2, 4, 5, 8}) writer.put(c[index]);
        }
        writer.put(p.track_id);
    }
}

bool points_import_ply(TiePoints::Points* points, const ProgressCallback& progress, std::istream& in) {
    if (!points) return false;
    in.imbue(std::locale::classic());
    PlyReader reader(in);
    const PlyElement* vertex = nullptr;
    if (!openVertexElement(reader, vertex)) return false;
    std::vector<TiePoints::Point> records;
    std::vector<matrix3x3<float>> covariances;
    if (vertex) {
        static const char* const covarianceNames[] = {"cov_0_0", "cov_0_1", "cov_0_2", "cov_1_1", "cov_1_2", "cov_2_2"};
        // Runs parallel to covarianceNames and gives each name's place in the 3x3 matrix.
        static const int covarianceIndex[] = {0, 1, 2, 4, 5, 8};
        // Roles 0 to 3 are the coordinates, 4 is the track id and 5 to 10 are the covariance
        // columns; -1 is skipped.
        std::vector<int> role(vertex->properties.size(), -1);
        bool withCovariance = false;
        for (std::size_t i = 0; i < vertex->properties.size(); ++i) {
            const PlyProperty& p = vertex->properties[i];
            if (p.isList) continue;
            if (p.semantic >= PlyX && p.semantic <= PlyW)
                role[i] = p.semantic - PlyX;
            else if (p.semantic == PlyId)
                role[i] = 4;
            for (int c = 0; c < 6; ++c)
                if (p.name == covarianceNames[c]) {
                    // For example cov_1_1 has c = 3 and so role 8; when read, covarianceIndex[8 -
                    // 5] leads to matrix element 4.
                    role[i] = 5 + c;
                    withCovariance = true;
                }
        }
        const std::uint64_t count = recordCount(*vertex);
        records.reserve(static_cast<std::size_t>(std::min(count, kReserveLimit)));
        for (std::uint64_t i = 0; i < count; ++i) {
            reportEvery(progress, i, count, 256);
            TiePoints::Point point;
            // The file has no validity column and the export writes valid points only, so each
            // point read is marked valid.
            point.flags = tie_point_flags::Valid;
            matrix3x3<float> covariance;
            // The id passes through a signed 64-bit integer because converting a negative double
            // straight to an unsigned type is undefined; -1 becomes 4294967295 this way.
            const bool read = readRoles(reader, *vertex, role, [&](int r, double value) {
                if (r < 4)
                    point.coord[r] = static_cast<float>(value);
                else if (r == 4)
                    point.track_id = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
                else
                    covariance[covarianceIndex[r - 5]] = static_cast<float>(value);
            });
            if (!read) return false;
            records.push_back(point);
            // The covariance list is either empty or has one entry per point, so both can be
            // indexed alike.
            if (withCovariance) {
                // Only the upper triangle is stored, so the lower one is mirrored from it: element
                // 3 is row 1, column 0 and takes its value from element 1, row 0, column 1.
                covariance[3] = covariance[1];
                covariance[6] = covariance[2];
                covariance[7] = covariance[5];
                covariances.push_back(covariance);
            }
        }
    }
    // Also runs when the file has no vertex element, in which case the points and covariances
    // become empty.
    points->records.swap(records);
    points->covariances.swap(covariances);
    return true;
}

// ---- Projections of one owner.

void projections_export_ply(const TiePoints::Projections* projections, std::ostream& out, bool withKeypoints) {
    if (!projections) throw null_tie_point_projections();
    out.imbue(std::locale::classic());
    const std::vector<TiePoints::Projection>& records = projections->records;
    // An optional column is written for all projections as soon as one of them has a value other
    // than zero in it.
    bool withZ = false, withSize = false, withTime = false, withDir = false;
    for (const TiePoints::Projection& p : records) {
        withZ = withZ || differs(p.z, 0.0f);
        withSize = withSize || differs(p.size, 0.0f);
        // Compared as a double and not through differs, whose float parameters would round a very
        // small time to zero and lose the column.
        withTime = withTime || !(p.time == 0.0);
        for (float d : p.dir) withDir = withDir || differs(d, 0.0f);
    }
    std::vector<std::string> properties = {"float x", "float y"};
    if (withZ) properties.push_back("float z");
    if (withSize) properties.push_back("float size");
    if (withTime) properties.push_back("double time");
    properties.push_back("int id");
    if (withKeypoints) properties.push_back("int keypoint");
    if (withDir) properties.push_back("list uchar float dir");
    writeHeader(out, records.size(), properties);
    RecordWriter writer(out);
    for (const TiePoints::Projection& p : records) {
        writer.put(p.coord[0]);
        writer.put(p.coord[1]);
        if (withZ) writer.put(p.z);
        if (withSize) writer.put(p.size);
        if (withTime) writer.put(p.time);
        // The column is declared "int", so an id above 2147483647 is written as a negative number;
        // 4294967295 becomes -1. The import turns it back through its 64-bit cast.
        writer.put(static_cast<std::int32_t>(p.track_id));
        if (withKeypoints) writer.put(p.keypoint);
        if (withDir) {
            // A list value starts with its length in the declared count type, here one byte, and
            // six floats must follow.
            writer.put(static_cast<std::uint8_t>(6));
            for (float d : p.dir) writer.put(d);
        }
    }
}

bool projections_import_ply(TiePoints::Projections* projections, std::istream& in) {
    // A stream that has already failed or ended is refused before the header is tried.
    if (!projections || !in.good()) return false;
    in.imbue(std::locale::classic());
    PlyReader reader(in);
    const PlyElement* vertex = nullptr;
    if (!openVertexElement(reader, vertex)) return false;
    std::vector<TiePoints::Projection> records;
    if (vertex) {
        enum Field { X, Y, Z, Size, Time, Id, Keypoint, Dir, FieldCount };
        static const char* const names[FieldCount] = {"x", "y", "z", "size", "time", "id", "keypoint", "dir"};
        int index[FieldCount];
        // The columns are found by their exact names here, not by the reader's semantics.
        for (int f = 0; f < FieldCount; ++f) index[f] = findProperty(*vertex, names[f]);
        // Turns the lookup round, from property to field, since records are read property by
        // property. For the columns x, y, id the entries are 0, 1 and 5.
        std::vector<int> field(vertex->properties.size(), -1);
        for (int f = 0; f < FieldCount; ++f)
            if (index[f] >= 0) field[static_cast<std::size_t>(index[f])] = f;
        const std::uint64_t count = recordCount(*vertex);
        records.reserve(static_cast<std::size_t>(std::min(count, kReserveLimit)));
        for (std::uint64_t i = 0; i < count; ++i) {
            TiePoints::Projection p;
            for (std::size_t k = 0; k < vertex->properties.size(); ++k) {
                const PlyProperty& property = vertex->properties[k];
                const int f = field[k];
                if (f < 0) {
                    if (!reader.skipProperty(property)) return false;
                    continue;
                }
                // The direction is accepted as a list or as a scalar property; a scalar counts as
                // a list of one and fills only the first component.
                if (f == Dir) {
                    std::int32_t n = 0;
                    if (property.isList && !reader.readListCount(property.countType, n)) return false;
                    if (!property.isList) n = 1;
                    // All n values are read to keep the stream in place, but only the first six
                    // are stored.
                    for (std::int32_t j = 0; j < n; ++j) {
                        double value = 0;
                        if (!reader.readValue(property.type, value)) return false;
                        if (j < 6) p.dir[j] = static_cast<float>(value);
                    }
                    continue;
                }
                // A list that bears the name of a scalar field is read past, and the field keeps
                // its default.
                if (property.isList) {
                    if (!reader.skipProperty(property)) return false;
                    continue;
                }
                double value = 0;
                if (!reader.readValue(property.type, value)) return false;
                switch (f) {
                    case X:
                        p.coord[0] = static_cast<float>(value);
                        break;
                    case Y:
                        p.coord[1] = static_cast<float>(value);
                        break;
                    case Z:
                        p.z = static_cast<float>(value);
                        break;
                    case Size:
                        p.size = static_cast<float>(value);
                        break;
                    case Time:
                        p.time = value;
                        break;
                    case Id:
                        p.track_id = static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
                        break;
                    case Keypoint:
                        p.keypoint = static_cast<std::int32_t>(value);
                        break;
                    default:
                        break;
                }
            }
            records.push_back(p);
        }
    }
    // Without a vertex element this replaces the projections by an empty list and still reports
    // success.
    projections->records.swap(records);
    return true;
}

// ---- Combined tracks and points.

void combined_tracks_export_ply(const TiePoints::Tracks* tracks, const std::vector<TiePoints::Point>* points,
                                const ProgressCallback& progress, std::ostream& out,
                                const std::vector<std::uint32_t>* frames) {
    if (!tracks) throw null_tie_point_tracks();
    out.imbue(std::locale::classic());
    const ColorArray& colors = tracks->colors;
    // The header declares three 8-bit channels; colours of another kind are converted first.
    ColorArray rgb;
    const ColorArray* source = &colors;
    if (colors.type != DT_UINT8 || colors.channels != 3) {
        rgb = ColorArray::fromRgb8(colors.toRgb8());
        source = &rgb;
    }
    const bool withFrames = frames && !frames->empty();
    std::vector<std::string> properties = {"float x", "float y", "float z", "uchar red", "uchar green", "uchar blue"};
    if (withFrames) properties.push_back("uint frame");
    properties.push_back("uint flags");
    const std::uint64_t count = tracks->trackCount();
    writeHeader(out, count, properties);
    RecordWriter writer(out);
    // The cursor only moves forward, which finds all points in a single pass but requires them in
    // ascending track_id order. With points for tracks 1 and 4, track 1 takes the first; at track
    // 2 the cursor moves to the second, which waits there until track 4.
    std::size_t cursor = 0;
    for (std::uint64_t t = 0; t < count; ++t) {
        reportEvery(progress, t, count, 100);
        const TiePoints::Point* found = nullptr;
        if (points) {
            while (cursor < points->size() && (*points)[cursor].track_id < t) ++cursor;
            if (cursor < points->size() && (*points)[cursor].track_id == t) found = &(*points)[cursor];
        }
        // Every track gets a record, so one without a point is written with zero coordinates and,
        // below, with flags 0.
        for (int k = 0; k < 3; ++k) writer.put(found ? found->coord[k] : 0.0f);
        // Tracks beyond the end of the colour array are written as black, which keeps the record
        // at its declared length.
        if (t < source->count())
            writer.putBytes(source->at(t), 3, 1);
        else
            for (int k = 0; k < 3; ++k) writer.put(static_cast<std::uint8_t>(0));
        // The frame list needs an entry for each track: at() throws for a shorter one.
        if (withFrames) writer.put(frames->at(static_cast<std::size_t>(t)));
        // Bit 0 tells a usable point from a placeholder; a point that is present but invalid keeps
        // its coordinates and gets 0.
        writer.put(static_cast<std::uint32_t>(found && found->valid() ? 1 : 0));
    }
}

bool combined_tracks_import_ply(TiePoints* asset, const ProgressCallback& progress, std::istream& in,
                                std::uint32_t componentKey, std::vector<std::int32_t>* frames) {
    if (!asset) return false;
    in.imbue(std::locale::classic());
    PlyReader reader(in);
    const PlyElement* vertex = nullptr;
    if (!openVertexElement(reader, vertex)) return false;
    auto points = std::make_shared<TiePoints::Points>();
    auto tracks = std::make_shared<TiePoints::Tracks>();
    if (vertex) {
        bool withFrame = false;
        for (const PlyProperty& p : vertex->properties) withFrame = withFrame || (!p.isList && p.semantic == PlyFrame);
        std::vector<std::int32_t> frameList;
        const std::uint64_t count = recordCount(*vertex);
        for (std::uint64_t n = 0; n < count; ++n) {
            reportEvery(progress, n, count, 256);
            TiePoints::Point point;
            // These values stand when the file lacks the columns: white, a valid point and frame
            // 0.
            std::uint8_t rgb[3] = {255, 255, 255};
            double flags = 1, frame = 0;
            for (const PlyProperty& p : vertex->properties) {
                double value = 0;
                const bool wanted = !p.isList && ((p.semantic >= PlyX && p.semantic <= PlyZ) ||
                                                  (p.semantic >= PlyRed && p.semantic <= PlyBlue) ||
                                                  p.semantic == PlyFrame || p.semantic == PlyFlags);
                if (!wanted) {
                    if (!reader.skipProperty(p)) return false;
                    continue;
                }
                if (!reader.readValue(p.type, value)) return false;
                // Each test relies on the ones before it, given that the enumerators rise from the
                // coordinates through the colours. Colours are clamped before the cast, as a value
                // outside the range of a byte would be undefined: 300 gives 255, -5 gives 0, and a
                // NaN also ends as 0 because of the order of the arguments of max.
                if (p.semantic <= PlyZ)
                    point.coord[p.semantic - PlyX] = static_cast<float>(value);
                else if (p.semantic <= PlyBlue)
                    rgb[p.semantic - PlyRed] = static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, value)));
                else if (p.semantic == PlyFrame)
                    frame = value;
                else
                    flags = value;
            }
            // One colour per record keeps the colour array as long as the list of points.
            tracks->colors.append(rgb, 1);
            // The record's number is its track id, as in the export, which writes tracks in order
            // and has no id column. The points therefore come out sorted by track_id.
            point.track_id = static_cast<std::uint32_t>(n);
            // Only the lowest bit counts: flags of 3 give a valid point, flags of 2 an invalid
            // one. Invalid points are kept in the list.
            point.flags =
                (static_cast<std::uint32_t>(static_cast<std::int64_t>(flags)) & 1u) ? tie_point_flags::Valid : 0;
            points->records.push_back(point);
            frameList.push_back(static_cast<std::int32_t>(frame));
        }
        // The caller's list is replaced only when the file has a frame column; otherwise it keeps
        // its content, and the zeros gathered here are dropped.
        if (frames && withFrame) frames->swap(frameList);
    }
    // Reached only after all records were read, so a broken file changes neither the points nor
    // the tracks. Without a vertex element both are set to empty ones.
    asset->setComponentPoints(static_cast<Object::key_t>(componentKey), points);
    asset->setTracks(tracks);
    return true;
}

// ---- Trajectory positions.

void trajectory_export_ply(const TrajectoryData* data, const ProgressCallback& progress, std::ostream& out) {
    if (!data) throw null_trajectory_points();
    out.imbue(std::locale::classic());
    std::vector<std::string> properties = {"double time", "double x", "double y", "double z"};
    // The flag holds for the whole trajectory, so either all records carry the three angles or
    // none does.
    if (data->hasRotation)
        for (const char* name : {"double rx", "double ry", "double rz"}) properties.push_back(name);
    const std::uint64_t count = data->positions.size();
    writeHeader(out, count, properties);
    RecordWriter writer(out);
    for (std::uint64_t i = 0; i < count; ++i) {
        reportEvery(progress, i, count, 100);
        const TrajectoryPosition& p = data->positions[i];
        writer.put(p.time);
        writer.put(p.location.x);
        writer.put(p.location.y);
        writer.put(p.location.z);
        if (data->hasRotation) {
            writer.put(p.rotation.x);
            writer.put(p.rotation.y);
            writer.put(p.rotation.z);
        }
    }
}

bool trajectory_import_ply(TrajectoryData* data, const ProgressCallback& progress, std::istream& in) {
    if (!data) return false;
    in.imbue(std::locale::classic());
    PlyReader reader(in);
    const PlyElement* vertex = nullptr;
    if (!openVertexElement(reader, vertex)) return false;
    // A file without vertices is a valid empty trajectory and clears the old positions, unlike a
    // vertex element without properties, which is an error.
    if (!vertex) {
        data->positions.clear();
        data->hasRotation = false;
        return true;
    }
    if (vertex->properties.empty()) return false;
    const int time = findProperty(*vertex, "time");
    const int rotation[3] = {findProperty(*vertex, "rx"), findProperty(*vertex, "ry"), findProperty(*vertex, "rz")};
    // Time is the one column that must be present; missing coordinates or angles leave the
    // defaults of TrajectoryPosition.
    if (time < 0) return false;
    std::vector<TrajectoryPosition> positions;
    const std::uint64_t count = recordCount(*vertex);
    positions.reserve(static_cast<std::size_t>(std::min(count, kReserveLimit)));
    for (std::uint64_t i = 0; i < count; ++i) {
        reportEvery(progress, i, count, 256);
        TrajectoryPosition p;
        for (std::size_t k = 0; k < vertex->properties.size(); ++k) {
            const PlyProperty& property = vertex->properties[k];
            const int index = static_cast<int>(k);
            // Picks where the property's value goes: time by its index, coordinates by their
            // semantic and angles by their index. It stays null for a property of no interest.
            double* target = nullptr;
            if (index == time)
                target = &p.time;
            else if (property.semantic >= PlyX && property.semantic <= PlyZ)
                target = &p.location[property.semantic - PlyX];
            else
                for (int r = 0; r < 3; ++r)
                    if (index == rotation[r]) target = &p.rotation[r];
            // A list is read past even when its name matches, since a single value is expected.
            if (!target || property.isList) {
                if (!reader.skipProperty(property)) return false;
                continue;
            }
            if (!reader.readValue(property.type, *target)) return false;
        }
        positions.push_back(p);
    }
    data->positions.swap(positions);
    // Rotation counts as present only when all three columns exist; with rx alone the value is
    // stored in the positions but the flag stays false.
    data->hasRotation = rotation[0] >= 0 && rotation[1] >= 0 && rotation[2] >= 0;
    return true;
}
