// Definition strings and files: the one entry point that turns user or file text into a coordinate system,
// the text forms of a system, and the process-wide list of user-defined systems.

#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/exceptions.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"
#include "crs/coordinate_system.h"
#include "crs/crsdb.h"
#include "crs/proj4.h"
#include "crs/wkt1.h"
#include "crs/wkt2.h"
#include "crs/wkt_node.h"

namespace {

// The mutex guards systems; addUserSystem and listAll hold it for as long as they touch the
// vector.
struct UserSystems {
    std::mutex mutex;
    std::vector<CoordinateSystem> systems;
};

UserSystems& userSystems() {
    static UserSystems list;
    return list;
}

// Exact match on the root keyword of the tree. A root that is not listed here goes to the WKT 2
// reader.
bool isWkt1Keyword(const std::string& keyword) {
    return keyword == "PROJCS" || keyword == "GEOGCS" || keyword == "GEOCCS" || keyword == "VERT_CS" ||
           keyword == "LOCAL_CS" || keyword == "COMPD_CS" || keyword == "FITTED_CS";
}

}  // namespace

bool CoordinateSystem::init(const std::string& text) {
    // The short forms are tested before WKT, which takes whatever is left, including empty text.
    if (text == "LOCAL") return initFromRow(0);
    if (startsWith(text, "EPSG:") || startsWith(text, "ESRI:")) return initFromAuthority(text);
    if (!text.empty() && text[0] == '+') return initFromProj4(text);
    return initFromWkt(text);
}

bool CoordinateSystem::initFromAuthority(const std::string& text) {
    std::size_t plus = text.find('+');
    if (plus == std::string::npos) return initFromCode(parseAuthorityCode(text));
    int horizontalCode = parseAuthorityCode(text.substr(0, plus));
    // The part after the plus is a bare number and is looked up as an EPSG code even when the
    // first part starts with ESRI. "EPSG:4326+5773" gives "EPSG:4326" and "EPSG::5773".
    int verticalCode = parseAuthorityCode("EPSG::" + text.substr(plus + 1));
    if (horizontalCode <= 0 || verticalCode <= 0) return false;
    int horizontalRow = crsdb::findCrs(horizontalCode);
    int verticalRow = crsdb::findCrs(verticalCode);
    if (horizontalRow < 0 || verticalRow < 0) return false;
    int horizontalKind = crsdb::crsRows[horizontalRow].kind;
    // Only a two-dimensional geographic or a projected system can be the horizontal part, as the
    // vertical part supplies the height.
    if (horizontalKind != crsdb::TableGeographic2D && horizontalKind != crsdb::TableProjected) return false;
    if (crsdb::crsRows[verticalRow].kind != crsdb::TableVertical) return false;
    // The compound is put together in a local definition, so the failed checks above return with
    // this object unchanged.
    CrsDefinition compound;
    compound.kind = CrsCompound;
    compound.setHorizontal(crsdb::crsDefinition(horizontalRow));
    compound.setVertical(crsdb::crsDefinition(verticalRow));
    compound.name = compound.horizontal()->name + " + " + compound.vertical()->name;
    CrsDefinition::operator=(compound);
    initTowgs84();
    return true;
}

bool CoordinateSystem::initFromProj4(const std::string& text) {
    return parseProj4(text, *this);
}

bool CoordinateSystem::initFromWkt(const std::string& text) {
    WktNode tree = parseWkt(text);
    if (isWkt1Keyword(tree.text)) return readWkt1System(tree, *this);
    return readWkt2System(tree, *this);
}

void CoordinateSystem::readFile(const std::string& path) {
    // Both ways of failing, an exception from open and a bad stream state, end in this same error.
    const file_io_error cannotOpen("Can't open file: " + path, 0, std::system_category());
    utf8::ifstream in;
    try {
        in.open(path, std::ios::in | std::ios::binary);
    } catch (const file_io_error&) {
        throw cannotOpen;
    }
    if (!in.is_open() || !in) throw cannotOpen;
    // Lines are joined with nothing between them, so a definition broken over several lines
    // reaches init as one string.
    std::string joined, line;
    while (std::getline(in, line)) joined += line;
    if (!init(joined)) throw std::runtime_error("Unsupported coordinate system");
}

std::string CoordinateSystem::wkt(bool withGeoidHeight) const {
    return toWktText(wkt1Tree(*this, withGeoidHeight));
}

std::string CoordinateSystem::wkt2() const {
    return toWktText(wkt2Tree(*this));
}

std::string CoordinateSystem::proj4() const {
    return formatProj4(*this);
}

void CoordinateSystem::addUserSystem() const {
    // An invalid system is dropped without an error.
    if (!isValid()) return;
    // The copy is made and marked before the lock is taken, which keeps the locked part down to
    // the push. This object keeps its own flag.
    CoordinateSystem copy(*this);
    copy.userDefined = true;
    UserSystems& list = userSystems();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.systems.push_back(std::move(copy));
}

std::vector<CoordinateSystem> CoordinateSystem::listAll() {
    std::vector<CoordinateSystem> result;
    // Built-in systems come first in table order, then the user's in the order they were added.
    // Rows that fail to initialise are skipped, so an index in the result need not equal a table
    // row.
    result.reserve(static_cast<std::size_t>(crsdb::crsRowCount));
    for (int row = 0; row < crsdb::crsRowCount; ++row) {
        CoordinateSystem system;
        if (system.initFromRow(row)) result.push_back(std::move(system));
    }
    UserSystems& list = userSystems();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The entries are copied under the lock, so the caller can use the result without it.
    result.insert(result.end(), list.systems.begin(), list.systems.end());
    return result;
}
