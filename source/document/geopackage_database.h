#pragma once

// GeoPackage files (SQLite databases laid out by the OGC GeoPackage standard 1.2): one connection, the
// registry tables of the standard and their rows. Callers decide which tables to create and add their own;
// they use the handle for statements of their own and pass SQLite's result codes to `check`. Every value of
// a registry row is bound as a statement parameter, so names and definitions are stored exactly as given.
//
// The shapes asset keeps its geometries in a GeoPackage held in memory (openMemory); the GeoPackage blob
// codec of vector geometries sits beside the class.

#include <cstdint>
#include <string>

#include "crs/memory_database.h"
#include "document/geometry.h"
#include "geom/bbox.h"
#include "geom/vector.h"

struct sqlite3;
class CoordinateSystem;

class GeoPackageDatabase {
public:
    GeoPackageDatabase() = default;
    // Closes; a failure is printed as a "Warning: " line, never thrown.
    ~GeoPackageDatabase();
    GeoPackageDatabase(const GeoPackageDatabase&) = delete;
    GeoPackageDatabase& operator=(const GeoPackageDatabase&) = delete;

    // Read-write, created when missing.
    void open(const std::string& path);
    // A database whose file is the buffer; after close the buffer holds the complete file.
    void openMemory(MemoryBuffer& buffer);
    void close();
    void exec(const std::string& sql);
    // 0, 100 and 101 pass; any other code throws file_io_error with SQLite's text of the code (the
    // connection's extended code when it has one), its first letter upper-cased, " (code): " and the path.
    void check(int code) const;

    // The identity pragmas (application id "GPKG", user version 10200).
    void writeHeader();
    void createBaseTables();
    void createTileMatrixTables();
    void createGeometryColumnsTable();
    // The tile pyramid table of the name; a name that is no plain identifier is refused.
    void createTileTable(const std::string& name);

    void insertContents(const std::string& tableName, const std::string& dataType, const std::string& identifier,
                        const bbox2<double>& box, int srsId);
    void insertSpatialRefSys(const std::string& name, int srsId, const std::string& organization,
                             int organizationCoordsysId, const std::string& definition);
    // Organization "EPSG" and the code when the system has an EPSG code, else "" and 0; its WKT.
    void insertSpatialRefSys(const std::string& name, int srsId, const CoordinateSystem& crs);
    void insertTileMatrixSet(const std::string& tableName, int srsId, const bbox2<double>& box);
    void insertGeometryColumns(const std::string& tableName, const std::string& columnName,
                               const std::string& geometryTypeName, int srsId, int z, int m);
    void insertTileMatrix(const std::string& tableName, int zoomLevel, std::uint64_t matrixWidth,
                          std::uint64_t matrixHeight, std::uint64_t tileWidth, std::uint64_t tileHeight,
                          const vector2<double>& pixelSize);

    sqlite3* handle() const { return handle_; }
    const std::string& path() const { return path_; }

private:
    sqlite3* handle_ = nullptr;
    std::string path_;
};

// The EPSG code of a system when its authority code lies in the EPSG ranges, else 0.
int epsgCodeOf(const CoordinateSystem& crs);

// "GP", version 0, flags 0x03 (2D) or 0x05 (3D), the srs id, the envelope of the geometry's bounding box,
// then its WKB.
std::string encodeGeoPackageGeometry(const Geometry& geometry, std::int32_t srsId);
// The geometry of a blob: false (nothing read) for a blob that is no GeoPackage blob or is shorter than its
// header; the WKB reader's errors pass through.
bool decodeGeoPackageGeometry(const std::string& blob, Geometry& geometry, std::int32_t& srsId);
