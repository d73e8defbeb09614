#pragma once

// The start of the program `corvantis`: signal handlers, the product identity, the command line with its
// version queries, the application object, the engines, and the mode that runs.

// The process exit code.
int runProgram(int argc, char** argv);

// The product identity that start-up hands to the application base.
void setProductIdentity();
