#pragma once

// The shared storage root of network processing, process-wide. The application sets it from its network
// settings (and a worker from its own settings); path parameters of network jobs are resolved against it.

#include <string>

// Empty when network processing is not configured.
std::string networkRootPath();
void setNetworkRootPath(const std::string& path);
