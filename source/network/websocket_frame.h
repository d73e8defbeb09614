#pragma once

// The base framing of RFC 6455 as both ends of the processing protocol speak it: clients mask every frame,
// the server masks none; every frame is final and continuation frames are handed on one by one.

#include <cstdint>
#include <functional>
#include <string>

namespace network {

enum WebsocketOpcode : int { OpText = 1, OpClose = 8, OpPing = 9, OpPong = 10 };

// The largest payload accepted in one received frame; a larger length is refused before anything is read.
constexpr std::uint64_t kMaxWebsocketPayload = 64ull << 20;

// One frame with FIN set; masked with `maskKey` (four bytes) when it is not null.
std::string encodeWebsocketFrame(const std::string& payload, int opcode, const unsigned char* maskKey);

// The Sec-WebSocket-Accept value for a client key.
std::string websocketAcceptValue(const std::string& key);

// Reads exactly n bytes; false when the connection ended or failed first.
using FrameReader = std::function<bool(std::size_t count, std::string& bytes)>;
// Sends one control frame in the caller's framing; false when it could not be written.
using FrameSender = std::function<bool(const std::string& payload, int opcode)>;

enum class FrameStatus { Data, Control, Ended, TooLarge };

// Reads frames until a data frame arrives. Pings are answered with pongs carrying their payload, pongs are
// dropped, and a close frame is answered with an empty close frame and ends the reading. With
// `returnOnControl` a ping or pong ends the call with Control, so that a reader that waited for input
// never blocks for a data frame that was not announced.
FrameStatus readDataFrame(const FrameReader& read, const FrameSender& reply, std::string& payload, int& opcode,
                          bool returnOnControl = false);

}  // namespace network
