#pragma once

// The byte stream under the processing protocol: chunks of bytes out and in, a bounded wait for input and
// whether the stream is still usable. Framing into messages belongs to the connection on top.

#include <string>

namespace network {

class IOStream {
public:
    virtual ~IOStream() = default;
    // True when a recv will find input; the base answers at once.
    virtual bool waitReadable(unsigned milliseconds) { return true; }
    // The next chunk; empty when closed, failed or at the end of input.
    virtual std::string recv() { return std::string(); }
    // True when every byte went out.
    virtual bool send(const std::string& data) { return false; }
    virtual bool isOpen() { return true; }
};

}  // namespace network
