/*
 * Translates a camera model to and from its file forms by way of one fixed order: ten scalars,
 * then four lists of 20 coefficients. The writers take the values from the model in that order
 * with scalarsOf and listOf and pair them by index with the name tables. The readers go the other
 * way: they turn names into indices, gather the numbers in an RpcReading and hand it to accept,
 * where the model is changed only after its checks have passed. loadForImage tries these readers,
 * and createFromSensorMetadata, on files beside an image until one yields a valid model.
 */
#include "camera/rpc_model.h"

#include "core/doc_node.h"
#include "core/file_contents.h"
#include "core/number_text.h"
#include "core/path_names.h"
#include "core/text_utils.h"
#include "core/utf8_fstream.h"

#include <cmath>
#include <istream>
#include <locale>
#include <ostream>

namespace {

// The ten scalars in the order of every form: line, sample, latitude, longitude, height offsets, then the
// same scales.
struct RpcScalars {
    // The scale that belongs to the offset values[i] is values[i + 5]: the latitude offset is at
    // 2, its scale at 7.
    double values[10] = {};
};

// The position of a name here is its index in RpcScalars::values, for reading as well as writing,
// so the name and unit tables must keep the same order.
const char* const kKeyValueScalars[10] = {"LINE_OFF",   "SAMP_OFF",   "LAT_OFF",   "LONG_OFF",   "HEIGHT_OFF",
                                          "LINE_SCALE", "SAMP_SCALE", "LAT_SCALE", "LONG_SCALE", "HEIGHT_SCALE"};
const char* const kRpbScalars[10] = {"lineOffset", "sampOffset", "latOffset", "longOffset", "heightOffset",
                                     "lineScale",  "sampScale",  "latScale",  "longScale",  "heightScale"};
const char* const kUnits[10] = {"pixels", "pixels", "degrees", "degrees", "meters",
                                "pixels", "pixels", "degrees", "degrees", "meters"};
// The coefficient lists in the order the files write them: line numerator, line denominator, sample
// numerator, sample denominator.
const char* const kKeyValueLists[4] = {"LINE_NUM_COEFF", "LINE_DEN_COEFF", "SAMP_NUM_COEFF", "SAMP_DEN_COEFF"};
const char* const kRpbLists[4] = {"lineNumCoef", "lineDenCoef", "sampNumCoef", "sampDenCoef"};

// The files put line before sample and latitude before longitude, while the model's vectors hold
// sample and longitude in x. Hence y comes before x here, and accept swaps them back.
RpcScalars scalarsOf(const RPCModel& m) {
    RpcScalars s;
    const double v[10] = {m.imageOffset.y, m.imageOffset.x, m.objectOffset.y, m.objectOffset.x, m.objectOffset.z,
                          m.imageScale.y,  m.imageScale.x,  m.objectScale.y,  m.objectScale.x,  m.objectScale.z};
    std::copy(v, v + 10, s.values);
    return s;
}

// Coefficient j (0-based) of list k.
const double* listOf(const RPCModel& m, int k) {
    // A denominator starts 20 values into its block. The pointer leads into the model itself, so
    // it serves only while that model lives.
    switch (k) {
        case 0: return m.line.data();
        case 1: return m.line.data() + 20;
        case 2: return m.sample.data();
        default: return m.sample.data() + 20;
    }
}

// The values of a reading: ten scalars and the four lists.
struct RpcReading {
    // Everything starts at 0, so a name absent from the file reads as 0. A file with no known name
    // at all therefore has zero scales, and accept refuses it.
    RpcScalars scalars;
    double lists[4][20] = {};
};

// Stores the reading when its scales say that it describes an image: a line or sample scale and some object
// scale nonzero. Values that no stored model may hold (not finite) refuse it as well.
bool accept(const RpcReading& r, RPCModel& model, double pixelBase) {
    const double* s = r.scalars.values;
    // All the checks come before the first setter, which is what leaves the model as it was when a
    // reader returns false.
    for (int i = 0; i < 10; ++i)
        if (!std::isfinite(s[i])) return false;
    for (const auto& list : r.lists)
        for (double v : list)
            if (!std::isfinite(v)) return false;
    // One zero is tolerated beside a nonzero partner: sample scale 3000 with line scale 0 passes.
    // A reader's true is thus weaker than isValid(), which loadForImage asks for as well.
    if (s[5] == 0.0 && s[6] == 0.0) return false;
    if (s[7] == 0.0 && s[8] == 0.0 && s[9] == 0.0) return false;
    // Only the offsets depend on where pixel counting starts; scales are lengths and the
    // coefficients work on normalised values. With base 1, a sample offset of 5000.5 is stored as
    // 4999.5.
    model.setImageOffset({s[1] - pixelBase, s[0] - pixelBase});
    model.setObjectOffset({s[3], s[2], s[4]});
    model.setImageScale({s[6], s[5]});
    model.setObjectScale({s[8], s[7], s[9]});
    RationalFunction block;
    makeRational(block, r.lists[0], r.lists[1]);
    model.setLineCoefficients(block);
    makeRational(block, r.lists[2], r.lists[3]);
    model.setSampleCoefficients(block);
    return true;
}

void writeKeyValueLine(std::ostream& out, const char* name, const char* unit, double value) {
    out << name << ": " << value << ' ' << unit << '\n';
}

void writeCoefficientLines(std::ostream& out, const char* name, const double* values) {
    for (int i = 0; i < 20; ++i) out << name << '_' << (i + 1) << ": " << values[i] << '\n';
}

void writeRpbScalar(std::ostream& out, const char* name, double value) {
    out << '\t' << name << " = " << value << ";\n";
}

void writeRpbList(std::ostream& out, const char* name, const double* values) {
    out << '\t' << name << " = ";
    // The separator goes before each value, "(" for the first and "," for the others, giving 19
    // commas and so the 20 items that readRpb insists on.
    for (int i = 0; i < 20; ++i) out << (i == 0 ? "(" : ",") << "\n\t\t\t" << values[i];
    out << ");\n";
}

// Offsets and scales in the general notation with six digits, the classic way whatever the stream had.
void startScalars(std::ostream& out) {
    // The classic locale guarantees a decimal point and no digit grouping. The locale and number
    // format stay on the stream after the writer returns.
    out.imbue(std::locale::classic());
    out.unsetf(std::ios_base::floatfield);
    out.precision(6);
}

void startCoefficients(std::ostream& out) {
    // One digit before the point and 16 after it make 17 significant digits, enough for a double
    // to be read back exactly.
    out.setf(std::ios_base::scientific, std::ios_base::floatfield);
    out.precision(16);
}

// A coefficient name "<prefix>_<i>" with i in 1..20: its list (0..3) and index (0..19); false otherwise.
bool coefficientKey(const std::string& key, const char* const* prefixes, int& list, int& index) {
    for (int k = 0; k < 4; ++k) {
        const std::string prefix = std::string(prefixes[k]) + "_";
        if (key.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = key.substr(prefix.size());
        // At most two characters, all digits, so std::stoi cannot throw. Giving up at once is
        // right because no other prefix can match the same key.
        if (rest.empty() || rest.size() > 2 || rest.find_first_not_of("0123456789") != std::string::npos) return false;
        const int i = std::stoi(rest);
        // The comparison with the printed number refuses leading zeros: "LINE_NUM_COEFF_7" gives
        // list 0, index 6, but "LINE_NUM_COEFF_07" is no coefficient.
        if (i < 1 || i > 20 || std::to_string(i) != rest) return false;
        list = k;
        index = i - 1;
        return true;
    }
    return false;
}

int scalarIndex(const std::string& key, const char* const* names) {
    for (int i = 0; i < 10; ++i)
        if (key == names[i]) return i;
    return -1;
}

}  // namespace

void RPCModel::writeRpcText(std::ostream& out) const {
    startScalars(out);
    const RpcScalars s = scalarsOf(*this);
    for (int i = 0; i < 10; ++i) writeKeyValueLine(out, kKeyValueScalars[i], kUnits[i], s.values[i]);
    // Format flags stick to the stream, so the scalars must all be out before this switch to
    // scientific notation.
    startCoefficients(out);
    for (int k = 0; k < 4; ++k) writeCoefficientLines(out, kKeyValueLists[k], listOf(*this, k));
}

void RPCModel::writeRpb(std::ostream& out) const {
    startScalars(out);
    out << "satId = \"\";\nbandId = \"\";\nSpecId = \"RPC00B\";\nBEGIN_GROUP = IMAGE\n";
    // The model holds no error figures, so both are written as 0; readRpb does not know these
    // names and passes over them.
    writeRpbScalar(out, "errBias", 0.0);
    writeRpbScalar(out, "errRand", 0.0);
    const RpcScalars s = scalarsOf(*this);
    for (int i = 0; i < 10; ++i) writeRpbScalar(out, kRpbScalars[i], s.values[i]);
    startCoefficients(out);
    for (int k = 0; k < 4; ++k) writeRpbList(out, kRpbLists[k], listOf(*this, k));
    out << "END_GROUP = IMAGE\nEND;";
}

bool RPCModel::readRpcText(std::istream& in) {
    RpcReading r;
    std::string line;
    while (std::getline(in, line)) {
        const std::vector<std::string> parts = split(line, ":", true);
        if (parts.size() < 2) continue;
        const std::string& key = parts[0];
        // The text after the colon still carries the unit, as in "2500 pixels". When a key occurs
        // twice, the later line wins.
        const double value = parseDouble(parts[1]);
        const int scalar = scalarIndex(key, kKeyValueScalars);
        int list = 0, index = 0;
        if (scalar >= 0)
            r.scalars.values[scalar] = value;
        else if (coefficientKey(key, kKeyValueLists, list, index))
            r.lists[list][index] = value;
    }
    return accept(r, *this, 0.0);
}

bool RPCModel::readRpb(std::istream& in) {
    // The statements end at ";", wherever the lines break: a list usually spans many lines.
    std::string buffer, line;
    while (std::getline(in, line)) {
        // Group lines have no ";" of their own. Left in the buffer, BEGIN_GROUP would fuse with
        // the statement after it, and that statement's value would be lost under the wrong key.
        if (line.compare(0, 11, "BEGIN_GROUP") == 0 || line.compare(0, 9, "END_GROUP") == 0) continue;
        buffer += line;
    }
    RpcReading r;
    for (const std::string& part : split(buffer, ";", false)) {
        const std::string statement = trim(part);
        const std::size_t eq = statement.find('=');
        if (statement.empty() || eq == std::string::npos) continue;
        const std::string key = trim(statement.substr(0, eq));
        const std::string value = trim(statement.substr(eq + 1));
        if (key.empty() || value.empty()) continue;
        if (value.front() == '(' && value.back() == ')') {
            const std::vector<std::string> items = split(value.substr(1, value.size() - 2), ",", true);
            // A list of any other length is dropped whole, leaving its 20 coefficients as they
            // were, rather than filled in part.
            if (items.size() != 20) continue;
            for (int k = 0; k < 4; ++k)
                if (key == kRpbLists[k])
                    for (int i = 0; i < 20; ++i) r.lists[k][i] = parseDouble(items[i]);
            continue;
        }
        const int scalar = scalarIndex(key, kRpbScalars);
        if (scalar >= 0) r.scalars.values[scalar] = parseDouble(value);
    }
    return accept(r, *this, 0.0);
}

bool RPCModel::readDimapXml(const std::string& path) {
    const std::unique_ptr<DocNode> root = parseXmlFile(path);
    if (!root || root->name() != "Dimap_Document") return false;
    const DocNode* model = root->findChild("Rational_Function_Model");
    const DocNode* global = model ? model->findChild("Global_RFM") : nullptr;
    if (!global) return false;
    const DocNode* coefficients = global->findChild("Inverse_Model");
    // Either element may hold the coefficients, under the same child names; Inverse_Model is
    // preferred when both exist.
    if (!coefficients) coefficients = global->findChild("GroundtoImage_Values");
    const DocNode* validity = global->findChild("RFM_Validity");
    if (!coefficients || !validity) return false;

    // The element names of the lists, in the order of RpcReading::lists.
    static const char* const kNames[4] = {"LINE_NUM_COEFF", "LINE_DEN_COEFF", "SAMP_NUM_COEFF", "SAMP_DEN_COEFF"};
    RpcReading r;
    for (const DocNode* child : coefficients->children()) {
        // Each list name has 14 characters, 15 with the underscore. A shorter element name cannot
        // match, so substr(15) below is reached only where it cannot throw.
        const std::string prefix = child->name().substr(0, 15);
        for (int k = 0; k < 4; ++k) {
            if (prefix != std::string(kNames[k]) + "_") continue;
            const int i = parseInt(child->name().substr(15));
            // The range check keeps the index inside the list whatever number the element name
            // carries: LINE_NUM_COEFF_12 fills index 11, and a 0 or 21 is ignored.
            if (i >= 1 && i <= 20) r.lists[k][i - 1] = Variant(child->text()).toDouble();
        }
    }
    for (const DocNode* child : validity->children()) {
        const int scalar = scalarIndex(child->name(), kKeyValueScalars);
        if (scalar >= 0) r.scalars.values[scalar] = Variant(child->text()).toDouble();
    }
    return accept(r, *this, 1.0);
}

void RPCModel::toArray(std::vector<double>& values) const {
    values.clear();
    values.reserve(92);
    values.push_back(0.0);
    values.push_back(0.0);
    // After the two zeros the scalars take positions 2 to 11, and the lists start at 12, 32, 52
    // and 72, which makes 92 values.
    const RpcScalars s = scalarsOf(*this);
    values.insert(values.end(), s.values, s.values + 10);
    for (int k = 0; k < 4; ++k) values.insert(values.end(), listOf(*this, k), listOf(*this, k) + 20);
}

bool RPCModel::loadForImage(const std::string& imagePath) {
    const std::string folder = filesystem::parentPath(imagePath);
    const std::string stem = filesystem::stem(imagePath);
    const std::string base = folder + "/" + stem;
    const std::string lowerStem = toLower(stem);

    // Each candidate reads into a fresh model, kept only when it is usable: a file with scales but no
    // coefficients must not hide a complete model in the next candidate.
    const auto attempt = [&](const std::string& path, auto&& read) {
        if (!filesystem::isReadable(path)) return false;
        // An exception counts as a failed candidate, so one damaged file does not keep the later
        // ones from being tried.
        try {
            RPCModel candidate;
            if (!read(candidate, path) || !candidate.isValid()) return false;
            *this = candidate;
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    const auto fromStream = [](bool (RPCModel::*reader)(std::istream&)) {
        return [reader](RPCModel& m, const std::string& path) {
            utf8::ifstream in(path, std::ios_base::in | std::ios_base::binary);
            return (m.*reader)(in);
        };
    };

    // The whole lower-case pass comes first, so "a.rpb" wins over "a_RPC.TXT". Only the fixed name
    // parts change case; the image's own stem is used as given.
    for (int pass = 0; pass < 2; ++pass) {
        const auto part = [pass](const char* text) { return pass == 0 ? std::string(text) : toUpper(text); };
        if (attempt(base + part("_rpc.txt"), fromStream(&RPCModel::readRpcText))) return true;
        if (attempt(base + part(".rpb"), fromStream(&RPCModel::readRpb))) return true;
        if (lowerStem == "imagery" &&
            attempt(folder + "/" + part("metadata.dim"),
                    [](RPCModel& m, const std::string& path) { return m.createFromSensorMetadata(path); }))
            return true;
        // The prefix takes 4 characters and the suffix 5, so a longer stem leaves at least one
        // between them and keeps size() - 5 from wrapping. "IMG_AB_R1C1" gives the middle "AB",
        // hence "rpc_AB.xml" and later "RPC_AB.XML".
        if (stem.size() > 9 && lowerStem.compare(0, 4, "img_") == 0 &&
            lowerStem.compare(lowerStem.size() - 5, 5, "_r1c1") == 0) {
            const std::string middle = stem.substr(4, stem.size() - 9);
            if (attempt(folder + "/" + part("rpc_") + middle + part(".xml"),
                        [](RPCModel& m, const std::string& path) { return m.readDimapXml(path); }))
                return true;
        }
    }
    return false;
}
