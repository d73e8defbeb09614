#pragma once

// The reflectance panels the program knows without a user file: a table of panel calibrations keyed by
// serial number, when the build carries one, followed by the three fixed panel types of Sentera cameras.
// Callers map the list by label, later entries replacing earlier ones.

#include <string>
#include <vector>

#include "camera/reflectance/reflectance_panel_calibration.h"

// The table's panels in line order, then "Sentera Type 1", "Sentera Type 2" and "Sentera Type 3".
std::vector<ReflectancePanelCalibration> builtinReflectancePanels();
// The table's panels alone; this build carries no table, so the list is empty.
std::vector<ReflectancePanelCalibration> loadBuiltinReflectancePanels();
// The panels of table bytes: gzip-compressed (1F 8B) or plain CSV text with quoted fields
// "id","serial_num","{wavelengths}","{values}" per line. A damaged stream parses what inflated before it.
std::vector<ReflectancePanelCalibration> parseReflectancePanelTable(const std::string& bytes);
