#pragma once

// The output stream class through which the interpreter's sys.stdout and sys.stderr write into the program's
// own standard streams (which the output interceptor copies to the console pane, the log and remote job
// logs). Every write flushes, so each piece of text reaches the interceptor at once.

#include "python/python_ref.h"

#include <ostream>

// Makes the class once per process; null with the Python error set when the interpreter refuses.
PyTypeObject* createStdoutType();

// A new stream object writing to the stream (not owned); null with the Python error set on failure.
PyObject* makeStdoutObject(std::ostream* stream);
