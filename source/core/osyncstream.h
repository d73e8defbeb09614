#pragma once

// One log message written from a worker thread: the text is collected here and reaches the target stream in
// a single insert when the object goes, so that messages of concurrent threads never mix within a line.
// Create one on the stack per message.

#include <ostream>
#include <sstream>

class osyncstream : public std::ostringstream {
public:
    explicit osyncstream(std::ostream& target);
    ~osyncstream() override;

    osyncstream(const osyncstream&) = delete;
    osyncstream& operator=(const osyncstream&) = delete;

private:
    std::ostream& target_;
};
