/*
 * Hands the command line to runProgram and returns its exit code.
 */
#include "gui/program_entry.h"

int main(int argc, char** argv) {
    return runProgram(argc, argv);
}
