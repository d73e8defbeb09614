/*
 * Compiles a band formula to postfix and runs it on a stack of doubles. The parser pulls one token
 * at a time from the reader, reorders operators by precedence through a second stack, and hands
 * out the result only after a dry run has shown that exactly one value remains. A program then
 * copies the tokens, binds them to a band count and is evaluated pixel by pixel. All stages rely
 * on the sign of a token's kind and on the numeric order of the negative codes, so the codes, the
 * range tests and the precedence table have to change together.
 */
#include "core/raster_expression.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

using namespace expression_codes;

namespace {

// Digits, letters and the point form one class, so that "b12", "2.5" and "1e5" each come out as a
// single word.
bool isWordChar(char c) {
    return (c >= '0' && c <= '9') || c == '.' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Precedence of codes -16 .. -1 (index code + 16); a larger value binds tighter.
constexpr int kPrecedence[16] = {-2, -2, -2, -2, -2, -2, -2, -2, -2, -3, -3, -4, -5, -5, -6, -6};

// Valid for -16 to -1 only. The parenthesis codes would index before the table, so the parser
// handles them before it gets here.
int precedence(int32_t code) { return kPrecedence[code + 16]; }

// Relies on the numbering: -16 to -6 take one operand, -5 to -1 take two, and parentheses fall
// outside both ranges.
bool takesOneOperand(int32_t code) { return code <= UnaryMinus && code >= Atan; }
bool takesTwoOperands(int32_t code) { return code <= Plus && code >= Power; }

// Names are in lower case because the reader lowers a word before comparing it.
struct FunctionName {
    const char* name;
    int32_t code;
};
constexpr FunctionName kFunctions[] = {{"sin", Sin},   {"cos", Cos},   {"tan", Tan},   {"asin", Asin}, {"acos", Acos},
                                       {"atan", Atan}, {"sqrt", Sqrt}, {"exp", Exp},   {"log", Log}};

}  // namespace

// Collects the longest run of word characters and tries it as a function, then as a band, then as
// a number. Functions have to come first, because the number branch takes whatever word is left.
bool readExpressionToken(const std::string& text, std::size_t& position, ExpressionToken& token) {
    std::size_t p = position;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    // Blanks are skipped for good even if no token follows, so trailing spaces leave the position
    // at the end of the text and the parser accepts them.
    position = p;
    if (p >= text.size()) return false;
    const char c = text[p];
    if (isWordChar(c)) {
        std::size_t end = p;
        std::string word;
        while (end < text.size() && isWordChar(text[end])) {
            const char w = text[end++];
            word.push_back(w >= 'A' && w <= 'Z' ? char(w - 'A' + 'a') : w);
        }
        // A number written with a signed exponent ("1e-5") is one number: without this the sign would be
        // read as a subtraction and the formula would silently compute something else.
        if ((isDigit(word[0]) || word[0] == '.') && word.back() == 'e' && end + 1 < text.size() &&
            (text[end] == '-' || text[end] == '+') && isDigit(text[end + 1])) {
            word.push_back(text[end++]);
            // Takes the exponent's digits: for "1e-5+2" the first scan stops at "1e", this one
            // adds the 5 and stops at the plus.
            while (end < text.size() && isWordChar(text[end])) {
                const char w = text[end++];
                word.push_back(w >= 'A' && w <= 'Z' ? char(w - 'A' + 'a') : w);
            }
        }
        for (const FunctionName& f : kFunctions) {
            if (word == f.name) {
                token = {f.code, 0.0};
                position = end;
                return true;
            }
        }
        // "b12" gives band 12, while "b" alone and "b1x" are no tokens.
        if (word[0] == 'b') {
            if (word.size() < 2) return false;
            uint64_t band = 0;
            for (std::size_t i = 1; i < word.size(); ++i) {
                if (!isDigit(word[i])) return false;
                band = band * 10 + uint64_t(word[i] - '0');
                // Band numbers beyond any image's band count all read as 0; stop before the kind overflows.
                if (band > 0x7fffffff) return false;
            }
            // Band 0 is refused because kind 0 already means a number.
            if (band < 1) return false;
            token = {int32_t(band), 0.0};
            position = end;
            return true;
        }
        token = {0, std::strtod(word.c_str(), nullptr)};
        position = end;
        return true;
    }
    int32_t code = 0;
    switch (c) {
    case '(': code = OpenParen; break;
    case ')': code = CloseParen; break;
    case '*': code = Multiply; break;
    case '+': code = Plus; break;
    case '-': code = Minus; break;
    case '/': code = Divide; break;
    case '^': code = Power; break;
    default: return false;
    }
    token = {code, 0.0};
    position = p + 1;
    return true;
}

// Tracks only how many values would lie on the stack. (B2-B1)/(B2+B1) in postfix runs through the
// depths 1, 2, 1, 2, 3, 2, 1 and passes.
bool isValidPostfix(const std::vector<ExpressionToken>& tokens) {
    if (tokens.empty()) return false;
    int64_t depth = 0;
    for (const ExpressionToken& t : tokens) {
        if (t.kind >= 0) {
            ++depth;
        } else if (takesOneOperand(t.kind)) {
            if (depth < 1) return false;
        } else if (takesTwoOperands(t.kind)) {
            if (depth < 2) return false;
            --depth;
        } else {
            return false;
        }
    }
    return depth == 1;
}

// Operands go straight to the output, operators wait until one that binds no tighter arrives.
// "b1+2*3" becomes b1 2 3 * +, because the waiting plus binds more loosely than the
// multiplication.
bool parseExpression(const std::string& text, std::vector<ExpressionToken>& tokens) {
    std::vector<ExpressionToken> output;
    std::vector<int32_t> operators;
    // Tells a sign from an operator: true at the start, after an opening parenthesis and after an
    // operator.
    bool operandExpected = true;
    std::size_t position = 0;
    ExpressionToken token;
    while (readExpressionToken(text, position, token)) {
        int32_t kind = token.kind;
        // Two operands in a row are not caught here; "2 3" leaves two values and fails in
        // isValidPostfix.
        if (kind >= 0) {
            output.push_back(token);
            operandExpected = false;
            continue;
        }
        if (kind == OpenParen) {
            operators.push_back(kind);
            operandExpected = true;
            continue;
        }
        if (kind == CloseParen) {
            while (!operators.empty() && operators.back() != OpenParen) {
                output.push_back({operators.back(), 0.0});
                operators.pop_back();
            }
            // No opening parenthesis was found for this closing one.
            if (operators.empty()) return false;
            // Drops the parenthesis itself. A function name in front of it stays on the stack
            // until a later operator or the end of the text moves it out.
            operators.pop_back();
            operandExpected = false;
            continue;
        }
        // Has to happen before the precedence test, since a sign binds tighter than a power: -2^2
        // is (-2)^2 = 4.
        if (operandExpected && kind == Plus) kind = UnaryPlus;
        if (operandExpected && kind == Minus) kind = UnaryMinus;
        // Equal precedence also pops, which groups from the left: 8-3-2 is 3 and 2^3^2 is 64.
        while (!operators.empty() && operators.back() != OpenParen &&
               precedence(operators.back()) >= precedence(kind)) {
            output.push_back({operators.back(), 0.0});
            operators.pop_back();
        }
        operators.push_back(kind);
        operandExpected = true;
    }
    // The loop ends both at the end of the text and at an unreadable token; only the position
    // tells them apart.
    if (position < text.size()) return false;
    while (!operators.empty()) {
        if (operators.back() == OpenParen) return false;
        output.push_back({operators.back(), 0.0});
        operators.pop_back();
    }
    if (!isValidPostfix(output)) return false;
    tokens = std::move(output);
    return true;
}

ExpressionProgram::ExpressionProgram(const std::vector<ExpressionToken>& postfix, uint64_t bandCount)
    : tokens_(postfix) {
    // Replacing the references here lets evaluate index the bands without a range test. With three
    // bands, b4 becomes the number 0.
    for (ExpressionToken& t : tokens_) {
        if (t.kind > 0 && uint64_t(t.kind) > bandCount) t = {0, 0.0};
    }
}

namespace {

// Band numbers start at 1, array indices at 0. A half value is widened through float.
template <class T> double bandValue(const T* bands, int32_t k) {
    if constexpr (std::is_same_v<T, half>)
        return double(float(bands[k - 1]));
    else
        return double(bands[k - 1]);
}

}  // namespace

template <class T> double ExpressionProgram::evaluate(const T* bands) {
    // clear keeps the capacity, so later pixels normally need no allocation.
    stack_.clear();
    for (const ExpressionToken& t : tokens_) {
        if (t.kind == 0) {
            stack_.push_back(t.value);
        } else if (t.kind > 0) {
            stack_.push_back(bandValue(bands, t.kind));
        } else if (takesTwoOperands(t.kind)) {
            // The constructor takes any token list, checked or not, so the stack depth is tested
            // here as well.
            if (stack_.size() < 2) return 0.0;
            // The right operand was pushed last: for 5-3 the top is 3 and the value below it,
            // overwritten in place, is 5.
            const double right = stack_.back();
            stack_.pop_back();
            double& left = stack_.back();
            switch (t.kind) {
            case Plus: left = left + right; break;
            case Minus: left = left - right; break;
            case Multiply: left = left * right; break;
            // Division by zero is not trapped; with IEEE doubles it gives an infinity or NaN.
            case Divide: left = left / right; break;
            default: left = std::pow(left, right); break;
            }
        } else if (takesOneOperand(t.kind)) {
            if (stack_.empty()) return 0.0;
            double& x = stack_.back();
            switch (t.kind) {
            case UnaryMinus: x = -x; break;
            case UnaryPlus: break;
            case Sqrt: x = std::sqrt(x); break;
            case Exp: x = std::exp(x); break;
            case Log: x = std::log(x); break;
            case Sin: x = std::sin(x); break;
            case Cos: x = std::cos(x); break;
            case Tan: x = std::tan(x); break;
            case Asin: x = std::asin(x); break;
            case Acos: x = std::acos(x); break;
            default: x = std::atan(x); break;
            }
        } else {
            return 0.0;
        }
    }
    return stack_.size() == 1 ? stack_.front() : 0.0;
}

// Provides the instantiations that the header declares extern, for the same list of element types.
#define CORVANTIS_DEFINE_EXPRESSION_EVALUATE(T) template double ExpressionProgram::evaluate<T>(const T*);
CORVANTIS_FOR_EACH_ELEMENT_TYPE(CORVANTIS_DEFINE_EXPRESSION_EVALUATE)
#undef CORVANTIS_DEFINE_EXPRESSION_EVALUATE
