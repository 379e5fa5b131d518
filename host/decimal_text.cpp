#include "host/decimal_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace velmhost {

namespace {

// The scales FewDecimalsText tries, in order, each with what turns its whole number into
// thousandths. A thousandths' product settles almost every value of three decimals or fewer in
// one multiplication; the smaller scales catch the few whose product with 1000 rounds off a
// whole number while a smaller one does not.
struct DecimalScale {
    double scale;
    uint64_t toThousandths;
};
constexpr DecimalScale kFewDecimalScales[] = {{1000, 1}, {1, 1000}, {10, 100}, {100, 10}};

// Most doubles in a table are whole numbers of tenths, hundredths or thousandths (prices,
// measures). Such a value below 2^40 in magnitude is written from the digits of the whole
// number n = value * s, s a scale above, at a fraction of the cost of the shortest-digits
// search and with the same text: n / s rounds to the value (checked), and as the value's unit
// in the last place is below 10^-3, no other decimal with three or fewer decimals rounds to it
// (so every scale that passes gives the same decimal), and one with more has more digits.
bool FewDecimalsText(double value, NumberText& text, std::string_view* out) {
    constexpr double kBound = 1099511627776.0;  // 2^40
    // Zero keeps to the general path: -0 has a sign the digits of n lose.
    if (!(std::fabs(value) < kBound) || value == 0) return false;
    for (const DecimalScale& s : kFewDecimalScales) {
        double scaled = value * s.scale;
        // Below 2^50 in magnitude: exact in an int64_t when it is a whole number.
        auto whole = static_cast<int64_t>(scaled);
        if (static_cast<double>(whole) != scaled || scaled / s.scale != value) continue;
        uint64_t thousandths =
            (whole < 0 ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole)) *
            s.toThousandths;
        char* at = text;
        if (whole < 0) *at++ = '-';
        at = std::to_chars(at, text + sizeof text, thousandths / 1000).ptr;
        if (auto fraction = static_cast<unsigned>(thousandths % 1000)) {
            at[0] = '.';
            at[1] = static_cast<char>('0' + fraction / 100);
            at[2] = static_cast<char>('0' + fraction / 10 % 10);
            at[3] = static_cast<char>('0' + fraction % 10);
            // Trailing zeros dropped.
            at += fraction % 10 ? 4 : fraction % 100 ? 3 : 2;
        }
        *out = std::string_view(text, static_cast<size_t>(at - text));
        return true;
    }
    return false;
}

}  // namespace

std::string_view DecimalText(double value, NumberText& text) {
    std::string_view few;
    if (FewDecimalsText(value, text, &few)) return few;
    auto shortest = std::to_chars(text, text + sizeof text, value);
    std::string_view out(text, static_cast<size_t>(shortest.ptr - text));
    if (out.find('e') == std::string_view::npos) return out;
    auto fixed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string_view(text, static_cast<size_t>(fixed.ptr - text));
}

}  // namespace velmhost
