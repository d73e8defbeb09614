#pragma once

// The files through which the alignment stages hand their results on, in the task folder: the match counts
// ("matches.dat"), the merging plan of a level ("align<L>.grp", a partition group container of 132-byte
// entries: the block number at the previous level and its 4x4 placement) and the block index of a level
// ("blocks<L>.dat": file number and position of every block). Little-endian, no magic or version.
//
// The readers check every count against the bytes the file holds before anything is sized from it; a cut or
// foreign file fails with the reader's message and the path.

#include <cstdint>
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
