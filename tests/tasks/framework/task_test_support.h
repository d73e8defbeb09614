#pragma once

// Shared pieces of the task framework tests: a JSON form of parameter maps good enough for the records the
// tests exchange (the document serialization provides the real one), small task classes, progress recorders
// and a captured output stream.

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/progress_callback.h"
#include "tasks/framework/abstract_task.h"
#include "tasks/framework/task_param_sets.h"
#include "tasks/framework/task_params_json.h"

namespace task_test {

// Installs the test codec for the lifetime of the process (idempotent).
void installJsonCodec();

// Captures what a stream receives while the object lives.
class CapturedStream {
public:
    explicit CapturedStream(std::ostream& stream) : stream_(stream), previous_(stream.rdbuf(buffer_.rdbuf())) {}
    ~CapturedStream() { stream_.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

// Records every progress value in the parent's range.
class ProgressRecorder : public ProgressCallback {
public:
    void progress(double percent) const override { values.push_back(percent); }
    mutable std::vector<double> values;
};

std::vector<std::string> lines(const std::string& text);

}  // namespace task_test
