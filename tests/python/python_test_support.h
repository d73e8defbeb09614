#pragma once

// The embedded interpreter of the test program, started once per process, and small helpers that run
// Python text in it.

#include "python/python_ref.h"
#include "python/script_engine.h"

#include <memory>
#include <string>
#include <vector>

// The engine, initialised on first use with the home beside the test program. The module it imports sees
// the fake task registry below.
PythonEngine& testEngine();

// The processing tasks of the fake registry: "BuildThing" (documented parameters of several kinds, class
// flag set), "PlainTask" (no documented parameters, flag set) and "HiddenTask" (flag not set).
class TaskDescriptions;
std::shared_ptr<const TaskDescriptions> fakeTaskDescriptions();

// Runs the statements in a fresh namespace (with the interpreter lock) and returns str() of the name
// `result` in it, or "" when it is not set. A Python error leaves as its program exception.
std::string pyEval(const std::string& code);

// As pyEval, but a Python error comes back as "TypeName: message" instead of being thrown.
std::string pyError(const std::string& code);

// Runs the host program with the arguments (shell words) and collects its streams and exit status.
struct HostResult {
    int status = -1;
    std::string out;
    std::string err;
};
HostResult runHost(const std::string& arguments, const std::string& input = "");

// Folder of the test program.
std::string testProgramFolder();
