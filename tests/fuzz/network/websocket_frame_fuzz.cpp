// WebSocket frames as a connection receives them: frames are read from the input until it ends, control
// frames answered into a sink.

#include <cstring>

#include "fuzz_support.h"
#include "network/websocket_frame.h"

using namespace network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceStreams();
    size_t position = 0;
    // All or nothing: a request beyond the remaining bytes consumes none of them. Since position
    // never exceeds size, the subtraction cannot wrap, whereas position + count could for a huge
    // count.
    const FrameReader read = [&](std::size_t count, std::string& bytes) {
        if (count > size - position)
            return false;
        bytes.assign(reinterpret_cast<const char*>(data) + position, count);
        position += count;
        return true;
    };
    size_t replies = 0;
    const FrameSender reply = [&](const std::string& payload, int opcode) {
        (void)encodeWebsocketFrame(payload, opcode, nullptr);
        // The count runs across all frames of one input; the thousandth reply returns false.
        return ++replies < 1000;
    };
    for (int frames = 0; frames < 1000 && position < size; ++frames) {
        std::string payload;
        int opcode = 0;
        try {
            // The last argument alternates, false for frame 0 and true for frame 1, so one input
            // exercises both settings.
            const FrameStatus status = readDataFrame(read, reply, payload, opcode, frames % 2 == 1);
            if (status == FrameStatus::Ended || status == FrameStatus::TooLarge)
                break;
        } catch (const std::exception&) {
            break;
        }
    }
    return 0;
}
