#include "algorithm/sfm/problem.h"

namespace SFM {

Problem::~Problem() = default;

}  // namespace SFM
