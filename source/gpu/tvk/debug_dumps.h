#pragma once

// Developer pictures of the texture renderer's intermediate images (float maps, half maps, label maps),
// written below "texture_renderer2" in the working folder. No processing step calls them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/any_image.h"

namespace tvk::debug {

// "texture_renderer2/<folder>/[<camera key>_]<file name>", creating the folders that are missing. A name
// that exists but is no folder is an assertion error.
std::string debugImagePath(const std::string& folder, std::optional<uint32_t> camera, const std::string& file_name);
std::string debugImagePath(const std::string& folder, const std::string& subfolder, std::optional<uint32_t> camera,
                           const std::string& file_name);

// The pictures themselves: false, nothing written, for an empty image. One channel is saved as grey and
// three as RGB ("Unexpected channel count" otherwise). A float picture is stretched to 0..255 over its
// range; with `mark_zeros` it is RGB and exact zeros are red.
bool saveDebugImage(any_image image, const std::string& path);
bool saveDebugFloatImage(const any_image& image, const std::string& path, bool mark_zeros);

bool dumpImage(const std::string& path, const any_image& image);
// The largest finite float (the maps' "no value") is shown as 0.
bool dumpFloatImage(const std::string& path, const any_image& image, bool mark_zeros);
bool dumpHalfImage(const std::string& path, const any_image& image, bool mark_zeros);
// Signed labels: -1 black, other negatives red. Unsigned labels: 0 black.
bool dumpLabels(const std::string& path, const any_image& labels);
// As dumpLabels for signed labels, then labels l with values[l] < ratio * references[l] are painted black.
bool dumpLabelsAboveRatio(const std::string& path, const any_image& labels, const std::vector<float>& values,
                          const std::vector<float>& references, float ratio);

any_image replaceValue(const any_image& image, float old_value, float new_value);
any_image convertHalfToFloat(const any_image& image);
// RGB uint8: `background` black, labels below `lower_bound` red, every other label its own colour, the
// same in every process for the same labels met in the same order.
any_image colorizeLabels(const any_image& labels, int64_t background, int64_t lower_bound);
// One float per pixel: the value of its label (pairs set a table of `table_size` zeros), 0 where -1.
any_image labelsToValues(const any_image& labels, const std::vector<std::pair<int32_t, float>>& pairs,
                         size_t table_size);

}  // namespace tvk::debug
