#pragma once

// The monitoring page of the control port: its HTML, script, style sheet and icon, built into the program.

#include <string>

namespace network {

const std::string& webPageHtml();
const std::string& webPageScript();
const std::string& webPageStyle();
// An ICO file with 32-bit images of 128, 64, 48, 32 and 16 pixels square.
const std::string& webPageIcon();

}  // namespace network
