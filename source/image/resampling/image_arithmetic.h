#pragma once

// Sample-by-sample arithmetic and bitwise operations between two images, and arithmetic between an image and
// a number, for every element type and channel count. Arithmetic goes through double precision and saturates
// to the element type (integers truncate toward zero, a NaN result stores 0 in integer types; floating
// types clamp to their largest finite value, so infinities saturate and NaN stays NaN). Bitwise operations
// combine the raw bits of the samples, floating types included.
//
// The result takes the element type, size, channel roles and origin of the first operand. An empty operand
// or image operands of different element types give an empty (default) destination; operands of one type
// but different width, height or channel count give an empty image of that type. None of these is an
// error. A destination that already has the operands' type and size is written in place (so it may be one
// of the operands); a typed destination of another element type throws std::bad_cast and keeps its value.
// Rows run in parallel unless the calling thread has switched OpenMP off.

#include "image/any_image.h"

void imageAdd(any_image& destination, const any_image& a, const any_image& b);
void imageSubtract(any_image& destination, const any_image& a, const any_image& b);
void imageMultiply(any_image& destination, const any_image& a, const any_image& b);
void imageDivide(any_image& destination, const any_image& a, const any_image& b);
void imageBitwiseAnd(any_image& destination, const any_image& a, const any_image& b);
void imageBitwiseOr(any_image& destination, const any_image& a, const any_image& b);
void imageBitwiseXor(any_image& destination, const any_image& a, const any_image& b);

// With a number: the number is used as given, never rounded to the element type first. Division is a true
// division.
void imageAdd(any_image& destination, const any_image& a, double v);
void imageSubtract(any_image& destination, const any_image& a, double v);
void imageMultiply(any_image& destination, const any_image& a, double v);
void imageDivide(any_image& destination, const any_image& a, double v);

// The same operations into a new image.
any_image imageAdd(const any_image& a, const any_image& b);
any_image imageSubtract(const any_image& a, const any_image& b);
any_image imageMultiply(const any_image& a, const any_image& b);
any_image imageDivide(const any_image& a, const any_image& b);
any_image imageBitwiseAnd(const any_image& a, const any_image& b);
any_image imageBitwiseOr(const any_image& a, const any_image& b);
any_image imageBitwiseXor(const any_image& a, const any_image& b);
any_image imageAdd(const any_image& a, double v);
any_image imageSubtract(const any_image& a, double v);
any_image imageMultiply(const any_image& a, double v);
any_image imageDivide(const any_image& a, double v);
