/*
 * Builds GeoPackage databases on SQLite: it opens one on disk or in memory, creates the metadata
 * tables, inserts their rows, and converts geometries to and from binary blobs. The methods pass
 * SQLite's result codes to check, which throws on failure. Table creation goes through exec and
 * rows through Statement, which binds values in column order. Rows refer to each other: reference
 * systems come before contents, and contents before tile matrix and geometry column rows. The blob
 * functions need no database and leave the body to Geometry's well-known binary.
 */
#include "document/geopackage_database.h"

#include <cctype>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <sqlite3.h>

#include "core/exceptions.h"
#include "crs/coordinate_system.h"

namespace {

// A prepared statement whose values are bound, never spliced into the text.
class Statement {
public:
    Statement(const GeoPackageDatabase& db, const std::string& sql) : db_(db) {
        // If preparing fails, SQLite leaves statement_ null, so the exception leaks nothing
        // although the destructor does not run.
        db_.check(sqlite3_prepare_v2(db_.handle(), sql.c_str(), -1, &statement_, nullptr));
    }
    // Must run before the database is closed, as sqlite3_close refuses while a statement is
    // unfinalized. The statements below are temporaries that end with their own expression.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLite numbers parameters from 1 and index_ starts at 0, hence the increment first. Values
    // are matched to the "?" marks purely by call order. SQLITE_TRANSIENT makes SQLite copy the
    // text, so `value` may go away before run().
    Statement& text(const std::string& value) {
        db_.check(
            sqlite3_bind_text(statement_, ++index_, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& integer(std::int64_t value) {
        db_.check(sqlite3_bind_int64(statement_, ++index_, value));
        return *this;
    }
    Statement& real(double value) {
        db_.check(sqlite3_bind_double(statement_, ++index_, value));
        return *this;
    }
    Statement& null() {
        db_.check(sqlite3_bind_null(statement_, ++index_));
        return *this;
    }
    // A single step is enough for an INSERT without results, which finishes with SQLITE_DONE.
    void run() { db_.check(sqlite3_step(statement_)); }

private:
    const GeoPackageDatabase& db_;
    sqlite3_stmt* statement_ = nullptr;
    int index_ = 0;
};

void putDouble(std::string& out, double v) {
    unsigned char bytes[8];
    std::memcpy(bytes, &v, 8);
    out.append(reinterpret_cast<const char*>(bytes), 8);
}

}  // namespace

GeoPackageDatabase::~GeoPackageDatabase() {
    // An exception leaving a destructor would end the program, so a failed close only becomes a
    // warning. Call close() directly to learn of the failure.
    try {
        close();
    } catch (const std::exception& e) {
        std::cerr << "Warning: " << e.what() << std::endl;
    }
}

void GeoPackageDatabase::open(const std::string& path) {
    // Stored first because check puts path_ into its message when opening fails. The handle is
    // overwritten next, so a database already open has to be closed before.
    path_ = path;
    check(sqlite3_open(path.c_str(), &handle_));
}

void GeoPackageDatabase::openMemory(MemoryBuffer& buffer) {
    check(openMemoryDatabase(buffer, &handle_));
}

void GeoPackageDatabase::close() {
    sqlite3* taken = handle_;
    // Cleared before the close, so that after a throw the destructor does not close the same
    // handle again. sqlite3_close accepts null, so closing twice or without opening passes.
    handle_ = nullptr;
    check(sqlite3_close(taken));
}

void GeoPackageDatabase::exec(const std::string& sql) {
    check(sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr));
}

void GeoPackageDatabase::check(int code) const {
    if (code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE) return;
    // The extended code says more than the plain one: a repeated identifier comes in as 19
    // (constraint) and is reported as 2067 (unique constraint). Without a handle, as during close,
    // the plain code stays.
    if (handle_ && sqlite3_extended_errcode(handle_) != 0) code = sqlite3_extended_errcode(handle_);
    std::string message = sqlite3_errstr(code);
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
    throw file_io_error(message + " (" + std::to_string(code) + "): " + path_, 0, std::system_category());
}

void GeoPackageDatabase::writeHeader() {
    exec("PRAGMA application_id = 1196444487;");
    exec("PRAGMA user_version = 10200;");
}

// The reference system table comes first, as the contents table refers to it. Neither statement
// has IF NOT EXISTS, so calling this a second time throws.
void GeoPackageDatabase::createBaseTables() {
    exec(
        "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL,srs_id INTEGER NOT NULL PRIMARY KEY,"
        "organization TEXT NOT NULL,organization_coordsys_id INTEGER NOT NULL,definition  TEXT NOT NULL,"
        "description TEXT);");
    // insertContents leaves out description and last_change; the defaults here supply them,
    // last_change as the UTC time of the insert.
    exec(
        "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY,data_type TEXT NOT NULL,identifier TEXT "
        "UNIQUE,description TEXT DEFAULT '',last_change DATETIME NOT NULL DEFAULT "
        "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),min_x DOUBLE,min_y DOUBLE,max_x DOUBLE,max_y DOUBLE,srs_id INTEGER,"
        "CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));");
}

void GeoPackageDatabase::createTileMatrixTables() {
    exec(
        "CREATE TABLE gpkg_tile_matrix_set (table_name TEXT NOT NULL PRIMARY KEY,srs_id INTEGER NOT NULL,min_x "
        "DOUBLE NOT NULL,min_y DOUBLE NOT NULL,max_x DOUBLE NOT NULL,max_y DOUBLE NOT NULL,CONSTRAINT "
        "fk_gtms_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),CONSTRAINT fk_gtms_srs "
        "FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));");
    exec(
        "CREATE TABLE gpkg_tile_matrix (table_name TEXT NOT NULL,zoom_level INTEGER NOT NULL,matrix_width INTEGER "
        "NOT NULL,matrix_height INTEGER NOT NULL,tile_width INTEGER NOT NULL,tile_height INTEGER NOT "
        "NULL,pixel_x_size DOUBLE NOT NULL,pixel_y_size DOUBLE NOT NULL,CONSTRAINT pk_ttm PRIMARY KEY (table_name, "
        "zoom_level),CONSTRAINT fk_tmm_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name));");
}

// table_name is also unique on its own, so a table can register only one geometry column.
void GeoPackageDatabase::createGeometryColumnsTable() {
    exec(
        "CREATE TABLE gpkg_geometry_columns (table_name TEXT NOT NULL,column_name TEXT NOT NULL,geometry_type_name "
        "TEXT NOT NULL,srs_id INTEGER NOT NULL,z TINYINT NOT NULL,m TINYINT NOT NULL,CONSTRAINT pk_geom_cols PRIMARY "
        "KEY (table_name, column_name),CONSTRAINT uk_gc_table_name UNIQUE (table_name),CONSTRAINT fk_gc_tn FOREIGN "
        "KEY (table_name) REFERENCES gpkg_contents(table_name),CONSTRAINT fk_gc_srs FOREIGN KEY (srs_id) REFERENCES "
        "gpkg_spatial_ref_sys (srs_id));");
}

void GeoPackageDatabase::createTileTable(const std::string& name) {
    // A table name cannot be a statement parameter: only plain identifiers reach the statement text.
    bool plain = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    // Once false, plain stays false: "tiles_1" passes, "1tiles" and "a b" are refused.
    for (char c : name) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!plain) throw std::runtime_error("Invalid table name: " + name);
    exec("CREATE TABLE " + name +
         " (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,zoom_level INTEGER NOT NULL,tile_column INTEGER NOT "
         "NULL,tile_row INTEGER NOT NULL,tile_data BLOB NOT NULL,UNIQUE (zoom_level, tile_column, tile_row));");
}

void GeoPackageDatabase::insertContents(const std::string& tableName, const std::string& dataType,
                                        const std::string& identifier, const bbox2<double>& box, int srsId) {
    // A table name or identifier that is already listed makes run() throw, because both columns
    // are unique.
    Statement(*this,
              "INSERT INTO gpkg_contents (table_name,data_type,identifier,min_x,min_y,max_x,max_y,srs_id) "
              "VALUES (?,?,?,?,?,?,?,?);")
        .text(tableName)
        .text(dataType)
        .text(identifier)
        .real(box.x0)
        .real(box.y0)
        .real(box.x1)
        .real(box.y1)
        .integer(srsId)
        .run();
}

void GeoPackageDatabase::insertSpatialRefSys(const std::string& name, int srsId, const std::string& organization,
                                             int organizationCoordsysId, const std::string& definition) {
    // No column list is given, so the six values must follow the order in createBaseTables; the
    // final null is the description.
    Statement(*this, "INSERT INTO gpkg_spatial_ref_sys VALUES (?,?,?,?,?,?);")
        .text(name)
        .integer(srsId)
        .text(organization)
        .integer(organizationCoordsysId)
        .text(definition)
        .null()
        .run();
}

int epsgCodeOf(const CoordinateSystem& crs) {
    return isEpsgCode(crs.code) ? crs.code : 0;
}

void GeoPackageDatabase::insertSpatialRefSys(const std::string& name, int srsId, const CoordinateSystem& crs) {
    // A system without an EPSG code is stored with organization id 0, since that column does not
    // allow null. srsId is the caller's key and need not equal the code.
    const int code = epsgCodeOf(crs);
    insertSpatialRefSys(name, srsId, code != 0 ? "EPSG" : "", code, crs.wkt(false));
}

void GeoPackageDatabase::insertTileMatrixSet(const std::string& tableName, int srsId, const bbox2<double>& box) {
    Statement(*this, "INSERT INTO gpkg_tile_matrix_set VALUES (?,?,?,?,?,?);")
        .text(tableName)
        .integer(srsId)
        .real(box.x0)
        .real(box.y0)
        .real(box.x1)
        .real(box.y1)
        .run();
}

void GeoPackageDatabase::insertGeometryColumns(const std::string& tableName, const std::string& columnName,
                                               const std::string& geometryTypeName, int srsId, int z, int m) {
    Statement(*this, "INSERT INTO gpkg_geometry_columns VALUES (?,?,?,?,?,?);")
        .text(tableName)
        .text(columnName)
        .text(geometryTypeName)
        .integer(srsId)
        .integer(z)
        .integer(m)
        .run();
}

void GeoPackageDatabase::insertTileMatrix(const std::string& tableName, int zoomLevel, std::uint64_t matrixWidth,
                                          std::uint64_t matrixHeight, std::uint64_t tileWidth, std::uint64_t tileHeight,
                                          const vector2<double>& pixelSize) {
    // SQLite integers are signed 64-bit, so the sizes must stay below 2^63 to be stored as given.
    Statement(*this, "INSERT INTO gpkg_tile_matrix VALUES (?,?,?,?,?,?,?,?);")
        .text(tableName)
        .integer(zoomLevel)
        .integer(static_cast<std::int64_t>(matrixWidth))
        .integer(static_cast<std::int64_t>(matrixHeight))
        .integer(static_cast<std::int64_t>(tileWidth))
        .integer(static_cast<std::int64_t>(tileHeight))
        .real(pixelSize.x)
        .real(pixelSize.y)
        .run();
}

std::string encodeGeoPackageGeometry(const Geometry& geometry, std::int32_t srsId) {
    const bool is3d = geometry.is3d();
    std::string blob = "GP";
    blob.push_back('\0');
    // Bit 0 marks little-endian and bits 1 to 3 the envelope kind: 0x05 >> 1 is 2, six doubles
    // with z; 0x03 >> 1 is 1, four doubles. This must agree with the values appended below and
    // with the sizes in decodeGeoPackageGeometry.
    blob.push_back(static_cast<char>(is3d ? 0x05 : 0x03));
    for (int i = 0; i < 4; ++i) blob.push_back(static_cast<char>(static_cast<std::uint32_t>(srsId) >> (8 * i)));
    const bbox3<double> box = geometry.boundingBox();
    // Ordered by axis, min then max, unlike the corner order in insertContents. The header comes
    // to 8 + 32 = 40 bytes, or 8 + 48 = 56 in 3D.
    putDouble(blob, box.min.x);
    putDouble(blob, box.max.x);
    putDouble(blob, box.min.y);
    putDouble(blob, box.max.y);
    if (is3d) {
        putDouble(blob, box.min.z);
        putDouble(blob, box.max.z);
    }
    geometry.writeWkb(blob);
    return blob;
}

bool decodeGeoPackageGeometry(const std::string& blob, Geometry& geometry, std::int32_t& srsId) {
    // Eight bytes must be there, as blob[3] to blob[7] are read below. When this function returns
    // false, neither output parameter has been changed.
    if (blob.size() <= 7 || blob[0] != 'G' || blob[1] != 'P') return false;
    const int indicator = (static_cast<unsigned char>(blob[3]) >> 1) & 7;
    // The envelope is skipped, not read: 4, 6 or 8 doubles after the fixed 8 bytes. Indicator 0
    // adds nothing, and neither do 5 to 7.
    std::size_t header = 8;
    if (indicator == 1)
        header += 32;
    else if (indicator == 2 || indicator == 3)
        header += 48;
    else if (indicator == 4)
        header += 64;
    if (blob.size() < header) return false;
    std::uint32_t id = 0;
    for (int i = 0; i < 4; ++i) id |= std::uint32_t(static_cast<unsigned char>(blob[4 + i])) << (8 * i);
    srsId = static_cast<std::int32_t>(id);
    std::size_t position = header;
    // Truncated binary makes readWkb throw instead of returning false here. A blob that ends right
    // after its header gives a default geometry and true.
    geometry = Geometry::readWkb(blob, position);
    return true;
}
