#version 450
#extension GL_GOOGLE_include_directive : require
// The pyramid step of images read as floats (8- and 16-bit normalised and 32-bit float formats).

layout(set = 0, binding = 0) uniform sampler2DArray source_level;
layout(set = 0, binding = 1) writeonly uniform image2DArray destination_level;

#define SOURCE_SIZE() textureSize(source_level, 0)
// Positions in source texels; the sampler filters bilinearly and clamps to the edge.
#define SAMPLE(pos, layer) \
    textureLod(source_level, vec3((pos) / vec2(textureSize(source_level, 0).xy), float(layer)), 0.0).x
#define STORE(p, v) imageStore(destination_level, (p), vec4(v))

#include "pyramid_step.glsl"
