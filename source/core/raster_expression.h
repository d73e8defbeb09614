#pragma once

// The raster calculator's expression language: band formulas such as (B2-B1)/(B2+B1) are tokenised,
// turned into postfix order, checked, bound to an image's band count and evaluated once per pixel.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/data_type.h"

// kind > 0: band `kind` (1-based); 0: the number `value`; negative: an operator or parenthesis code.
struct ExpressionToken {
    int32_t kind = 0;
    double value = 0.0;
};

namespace expression_codes {
inline constexpr int32_t Plus = -1;
inline constexpr int32_t Minus = -2;
inline constexpr int32_t Multiply = -3;
inline constexpr int32_t Divide = -4;
inline constexpr int32_t Power = -5;
inline constexpr int32_t UnaryMinus = -6;
inline constexpr int32_t UnaryPlus = -7;
inline constexpr int32_t Sqrt = -8;
inline constexpr int32_t Exp = -9;
inline constexpr int32_t Log = -10;
inline constexpr int32_t Sin = -11;
inline constexpr int32_t Cos = -12;
inline constexpr int32_t Tan = -13;
inline constexpr int32_t Asin = -14;
inline constexpr int32_t Acos = -15;
inline constexpr int32_t Atan = -16;
inline constexpr int32_t OpenParen = -17;
inline constexpr int32_t CloseParen = -18;
}  // namespace expression_codes

// Reads the token at or after `position` and moves past it. False at the end of the text or when the
// next characters form no token; the position then stays at the start of the offending token.
bool readExpressionToken(const std::string& text, std::size_t& position, ExpressionToken& token);
// True when the whole text is a valid expression; only then is `tokens` replaced by its postfix form.
bool parseExpression(const std::string& text, std::vector<ExpressionToken>& tokens);
bool isValidPostfix(const std::vector<ExpressionToken>& tokens);

// A postfix program bound to a band count: references past the last band read as the number 0. The value
// stack is reused between evaluations, so one program serves one thread; copies are independent.
class ExpressionProgram {
public:
    ExpressionProgram() = default;
    ExpressionProgram(const std::vector<ExpressionToken>& postfix, uint64_t bandCount);

    // The value for one pixel whose band values start at `bands`; 0 when the program leaves anything but
    // one value (an empty program included).
    template <class T> double evaluate(const T* bands);

    const std::vector<ExpressionToken>& tokens() const { return tokens_; }

private:
    std::vector<ExpressionToken> tokens_;
    std::vector<double> stack_;
};

#define CORVANTIS_DECLARE_EXPRESSION_EVALUATE(T) extern template double ExpressionProgram::evaluate<T>(const T*);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_DECLARE_EXPRESSION_EVALUATE)
#undef CORVANTIS_DECLARE_EXPRESSION_EVALUATE
