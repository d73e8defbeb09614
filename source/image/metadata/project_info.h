#pragma once

// Which program version created an object and when, and which version saved it last and when: the "Info"
// group of documents and assets. Dates are UTC, "%Y:%m:%d %H:%M:%S".

#include <string>

class Object;

// The program's version: major, minor, patch and build joined by ".".
std::string programVersionText();

// Sets the creation pair unless "Info/OriginalSoftwareVersion" is present (even empty).
void stampCreationInfo(Object& object);
// Sets the save pair, overwriting.
void stampSaveInfo(Object& object);
std::string originalSoftwareVersion(const Object& object);
std::string originalDateTime(const Object& object);
std::string lastSavedSoftwareVersion(const Object& object);
std::string lastSavedDateTime(const Object& object);
