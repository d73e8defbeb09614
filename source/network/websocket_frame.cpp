/*
 * Builds and reads single WebSocket frames without touching a socket: bytes come in and replies go
 * out through the caller's functions. encodeWebsocketFrame() turns a payload into one frame, and
 * readDataFrame() parses frames until it has data for the caller, answering pings and close frames
 * on the way. No state is kept between calls, so the reader must stand at the start of a frame on
 * each call.
 */
#include "network/websocket_frame.h"

#include "core/message_digest.h"
#include "core/text_utils.h"

namespace network {

std::string encodeWebsocketFrame(const std::string& payload, int opcode, const unsigned char* maskKey) {
    std::string frame;
    // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
    frame.reserve(payload.size() + 14);
    frame.push_back(char(0x80 | (opcode & 0x0F)));
    const unsigned char maskBit = maskKey ? 0x80 : 0x00;
    const std::uint64_t size = payload.size();
    // Sizes up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
    // length, high byte first. A payload of 300 bytes is written as 126, 0x01, 0x2C.
    if (size < 126) {
        frame.push_back(char(maskBit | size));
    } else if (size < 65536) {
        frame.push_back(char(maskBit | 126));
        frame.push_back(char((size >> 8) & 0xFF));
        frame.push_back(char(size & 0xFF));
    } else {
        frame.push_back(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(char((size >> shift) & 0xFF));
    }
    if (!maskKey) {
        frame += payload;
        return frame;
    }
    frame.append(reinterpret_cast<const char*>(maskKey), 4);
    const std::size_t start = frame.size();
    frame += payload;
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame[start + i] = char(frame[start + i] ^ maskKey[i % 4]);
    return frame;
}

std::string websocketAcceptValue(const std::string& key) {
    return base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

// payload and opcode are set only when the result is Data. After TooLarge the announced payload is
// still unread, so the connection can't be used for further frames.
FrameStatus readDataFrame(const FrameReader& read, const FrameSender& reply, std::string& payload, int& opcode,
                          bool returnOnControl) {
    for (;;) {
        std::string header;
        if (!read(2, header))
            return FrameStatus::Ended;
        const unsigned char first = static_cast<unsigned char>(header[0]);
        const unsigned char second = static_cast<unsigned char>(header[1]);
        std::uint64_t length = second & 0x7F;
        if (length == 126 || length == 127) {
            std::string extended;
            if (!read(length == 126 ? 2 : 8, extended))
                return FrameStatus::Ended;
            length = 0;
            // High byte first: 0x01, 0x2C gives 1, then 1 * 256 + 44 = 300.
            for (unsigned char byte : extended)
                length = (length << 8) | byte;
        }
        // Checked before a byte of the payload is buffered: a peer cannot make us allocate by announcing.
        if (length > kMaxWebsocketPayload)
            return FrameStatus::TooLarge;
        std::string key;
        if ((second & 0x80) && !read(4, key))
            return FrameStatus::Ended;
        std::string body;
        if (length != 0 && !read(std::size_t(length), body))
            return FrameStatus::Ended;
        // XOR with the same key undoes the masking; an unmasked frame leaves key empty and its
        // body as it came.
        if (key.size() == 4)
            for (std::size_t i = 0; i < body.size(); ++i)
                body[i] = char(body[i] ^ key[i % 4]);
        const int code = first & 0x0F;
        // Opcodes 8 to 15 have this bit set and are control frames; those other than close and
        // ping get no reply.
        if (code & 0x08) {
            if (code == OpClose) {
                // The result is ignored because reading ends here whether or not the reply went
                // out.
                reply(std::string(), OpClose);
                return FrameStatus::Ended;
            }
            if (code == OpPing && !reply(body, OpPong))
                return FrameStatus::Ended;
            if (returnOnControl)
                return FrameStatus::Control;
            continue;
        }
        payload.swap(body);
        opcode = code;
        return FrameStatus::Data;
    }
}

}  // namespace network
