#pragma once

// The stored form of an alignment block, for the block files through which the alignment stages hand their
// blocks on: a 64-bit byte count, then every array of the block with its length. The form belongs to this
// program only (same build, little-endian); the reader checks every length against the bytes it was given, so
// a cut or foreign record fails instead of sizing anything from it.

#include <cstdint>
#include <string>

#include "algorithm/sfm/block.h"

// The whole record, byte count first.
std::string serializeBlock(const SFM::Block& block);

// Reads one record from `data` (at most `size` bytes) into `block`; false, block unspecified, for a record that
// is damaged or longer than `size`. `used` receives the bytes the record took.
bool deserializeBlock(const char* data, std::uint64_t size, SFM::Block& block, std::uint64_t& used);
