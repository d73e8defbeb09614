#pragma once

// MD5 (RFC 1321), SHA-1 and SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104). Digests come back as raw
// bytes in a string (16, 20 or 32 of them); toHex or base64Encode make text of them. digest() finishes a copy
// of the context, so a context can be asked again or fed further.

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
public:
    Md5();
    void update(const void* data, std::size_t count);
    std::string digest() const;

private:
    void processBlock(const unsigned char* block);

    std::uint32_t state_[4];
    std::uint64_t length_;  // bytes so far
    unsigned char buffer_[64];
};

class Sha1 {
public:
    Sha1();
    void update(const void* data, std::size_t count);
    void update(const std::string& data) { update(data.data(), data.size()); }
    std::string digest() const;

private:
    void processBlock(const unsigned char* block);

    std::uint32_t state_[5];
    std::uint64_t length_;
    unsigned char buffer_[64];
};

class Sha256 {
public:
    Sha256();
    void reset();
    void update(const void* data, std::size_t count);
    void update(const std::string& data) { update(data.data(), data.size()); }
    std::string digest() const;

private:
    void processBlock(const unsigned char* block);

    std::uint32_t state_[8];
    std::uint64_t length_;
    unsigned char buffer_[64];
};

std::string sha1(const std::string& data);
std::string sha256(const std::string& data);
std::string hmacSha256(const std::string& key, const std::string& message);

// Two lower-case hexadecimal digits per byte, in order.
std::string toHex(const std::string& bytes);
