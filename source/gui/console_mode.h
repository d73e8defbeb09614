#pragma once

// Console mode: the program without a window, as a Python script runner ("-r") or an interactive Python
// console ("-i").

struct CommandLineOptions;

// The exit code: 0, or 1 when the script cannot be opened or fails. A script that calls exit() ends the
// process with its status.
int runInteractiveConsole(const CommandLineOptions& options);
