#pragma once

// Installs the calibration and camera tasks built so far in the registry, in place of the default entries that
// refuse to run.
void registerCameraTasks();
