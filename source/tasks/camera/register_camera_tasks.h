#pragma once

// Installs the calibration and camera tasks built so far over their placeholders in the registry.
void registerCameraTasks();
