/*
 * Supplies the refusing defaults of the matcher interface: each ignores its arguments and answers
 * false, so a concrete matcher overrides just the operations it supports.
 */
#include "algorithm/features/descriptor_matcher.h"

namespace feat {

bool abstract_matcher::buildIndex(const float*, int, int, bool) { return false; }
bool abstract_matcher::buildIndex(const uint8_t*, int, int, bool) { return false; }
// The matches array stays unwritten on false, so callers must test the result before reading it.
bool abstract_matcher::match(const float*, int, int, int*, bool) { return false; }
bool abstract_matcher::match(const uint8_t*, int, int, int*, bool) { return false; }
bool abstract_matcher::buildIndexGuided(const vector2<float>*, const float*, int, int, bool) { return false; }
bool abstract_matcher::buildIndexGuided(const vector2<float>*, const uint8_t*, int, int, int, int, float,
                                        const std::vector<int>&, size_t, bool) {
    return false;
}
bool abstract_matcher::matchGuided(const vector2<float>*, const float*, int, int, int*, float, bool) { return false; }
bool abstract_matcher::matchGuided(const vector2<float>*, const uint8_t*, int, int, int*, bool) { return false; }

}  // namespace feat
