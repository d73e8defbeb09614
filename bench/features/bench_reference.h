#pragma once

// The outside side of the feature benchmarks: the keypoint tests' reference script, run through Debian's Python,
// answers in "name value..." lines.

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

inline std::map<std::string, std::vector<std::string>> runReference(const std::string& arguments) {
    std::map<std::string, std::vector<std::string>> out;
    const std::string command = std::string("/usr/bin/python3 '") + CORVANTIS_REFERENCE_SCRIPT + "' " + arguments;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::string name, value;
        in >> name;
        while (in >> value) out[name].push_back(value);
    }
    pclose(pipe);
    return out;
}

// The first value of a name, or "" when the script gave none.
inline std::string firstValue(const std::map<std::string, std::vector<std::string>>& lines, const std::string& name) {
    const auto it = lines.find(name);
    return it == lines.end() || it->second.empty() ? std::string() : it->second.front();
}
