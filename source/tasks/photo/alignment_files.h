#pragma once

// The files through which the alignment stages hand their results on, in the task folder: the match counts
// ("matches.dat"), the merging plan of a level ("align<L>.grp", a partition group container of 132-byte
// entries: the block number at the previous level and its 4x4 placement) and the block index of a level
// ("blocks<L>.dat": file number and position of every block). Little-endian, no magic or version.
//
// The readers check every count against the bytes the file holds before anything is sized from it; a cut or
// foreign file fails with the reader's message and the path.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algorithm/matching/structure_builder.h"

// Block number -> (file number, position in that file).
using BlockIndex = std::vector<std::pair<std::int32_t, std::int32_t>>;

void saveMatchCounts(const MatchCounts& counts, const std::string& path);
void loadMatchCounts(MatchCounts& counts, const std::string& path);

void saveMergingGroups(const std::vector<MergingGroup>& groups, const std::string& path);
void loadMergingGroups(std::vector<MergingGroup>& groups, const std::string& path);
void loadMergingGroup(std::uint64_t index, MergingGroup& group, const std::string& path);

void saveBlockIndex(const BlockIndex& index, const std::string& path);
void loadBlockIndex(BlockIndex& index, const std::string& path);

// Block files: a count, a table of 64-bit offsets, then the blocks back to back in their stored form. A block
// that a merge could not join is stored with the others of its group, so a file may hold several.
void saveBlocks(const std::vector<CameraBlock>& blocks, const std::string& path);
void saveBlock(const CameraBlock& block, const std::string& path);
void loadBlocks(std::vector<CameraBlock>& blocks, const std::string& path);
// The block at `position` of the file into the caller's block.
void loadBlock(std::uint64_t position, SFM::Block& block, const std::string& path);

// A partition of 32-bit keys, read whole, each group as a set; logs the time taken. The partition file's own
// messages pass through.
void loadCameraPartition(std::vector<std::set<std::int32_t>>& partition, const std::string& path);
