// velmhost's double formatter alone: the text a fetched double goes out as. Its output must
// not move: the driver's readers and every recorded reply depend on it. Checked against the
// form it had when it tried the scales 1, 10, 100, 1000 in that order, over many values.
#include "host/decimal_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

using velmhost::DecimalText;
using velmhost::NumberText;

// The former formatter, kept word for word as the reference.
bool FormerFewDecimalsText(double value, NumberText& text, std::string_view* out) {
    constexpr double kBound = 1099511627776.0;  // 2^40
    constexpr double kScales[] = {1, 10, 100, 1000};
    if (!(value > -kBound && value < kBound) || value == 0) return false;
    for (int k = 0; k < 4; ++k) {
        double scaled = value * kScales[k];
        if (scaled != std::trunc(scaled) || scaled / kScales[k] != value) continue;
        char* at = text;
        if (scaled < 0) *at++ = '-';
        auto n = static_cast<uint64_t>(std::fabs(scaled));
        auto scale = static_cast<uint64_t>(kScales[k]);
        at = std::to_chars(at, text + sizeof text, n / scale).ptr;
        if (uint64_t fraction = n % scale) {
            *at++ = '.';
            for (uint64_t digit = scale / 10; digit > 0 && fraction > 0; digit /= 10) {
                *at++ = static_cast<char>('0' + fraction / digit);
                fraction %= digit;
            }
        }
        *out = std::string_view(text, static_cast<size_t>(at - text));
        return true;
    }
    return false;
}

std::string FormerDecimalText(double value) {
    NumberText text;
    std::string_view few;
    if (FormerFewDecimalsText(value, text, &few)) return std::string(few);
    auto shortest = std::to_chars(text, text + sizeof text, value);
    std::string_view out(text, static_cast<size_t>(shortest.ptr - text));
    if (out.find('e') == std::string_view::npos) return std::string(out);
    auto fixed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return std::string(text, fixed.ptr);
}

std::string Text(double value) {
    NumberText text;
    return std::string(DecimalText(value, text));
}

// Deterministic, so that a failure comes back on the next run.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    uint64_t Next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        uint64_t x = state;
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDULL;
        return x ^ (x >> 33);
    }
};

// The values: the edges of the format and of the few-decimals path (zero of both signs, the
// 2^40 bound, 2^53, subnormals, the extremes, infinities and NaN), sums that do not land on
// their decimal, x * 0.25 as the benchmark's table holds them, whole numbers of tenths to
// millionths up to past 2^40, their neighbours one unit in the last place away, and random
// bit patterns of every exponent.
std::vector<double> Values() {
    using Limits = std::numeric_limits<double>;
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  0.1 + 0.2,
                                  0.1,
                                  0.3,
                                  1.0 / 3,
                                  -2.0 / 3,
                                  0.001,
                                  0.0005,
                                  -0.0015,
                                  999.9995,
                                  1e20,
                                  1.5e-7,
                                  1e-300,
                                  1e300,
                                  1099511627776.0,
                                  1099511627775.999,
                                  -1099511627775.75,
                                  1099511627776.5,
                                  549755813887.875,
                                  9007199254740992.0,
                                  9007199254740994.0,
                                  18446744073709551616.0,
                                  Limits::min(),
                                  Limits::denorm_min(),
                                  -Limits::denorm_min(),
                                  Limits::min() / 3,
                                  Limits::max(),
                                  -Limits::max(),
                                  Limits::epsilon(),
                                  Limits::infinity(),
                                  -Limits::infinity(),
                                  Limits::quiet_NaN(),
                                  -Limits::quiet_NaN()};
    for (int64_t x = -100000; x <= 1100000; ++x) values.push_back(static_cast<double>(x) * 0.25);
    Random random;
    const double divisors[] = {1, 10, 100, 1000, 10000, 1000000, 3, 7};
    for (int i = 0; i < 40000; ++i) {
        uint64_t r = random.Next();
        int bits = static_cast<int>(r >> 58) % 48;  // magnitudes to 2^47
        auto n = static_cast<int64_t>(random.Next() >> (64 - bits - 1));
        if (r & 1) n = -n;
        for (double divisor : divisors) {
            double value = static_cast<double>(n) / divisor;
            values.push_back(value);
            values.push_back(std::nextafter(value, Limits::infinity()));
            values.push_back(std::nextafter(value, -Limits::infinity()));
        }
    }
    for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<double>(random.Next()));
    return values;
}

TEST(DecimalText, MatchesTheFormerFormatterOverManyValues) {
    size_t checked = 0;
    for (double value : Values()) {
        ASSERT_EQ(Text(value), FormerDecimalText(value))
            << "bits " << std::hex << std::bit_cast<uint64_t>(value);
        ++checked;
    }
    EXPECT_GT(checked, 2000000u);
}

// Independent of the reference: digits only (no exponent), and the text reads back as the
// same double; the sign of -0 kept.
TEST(DecimalText, IsFixedNotationThatReadsBackAsTheValue) {
    for (double value : Values()) {
        if (!std::isfinite(value)) continue;
        std::string text = Text(value);
        ASSERT_EQ(text.find_first_not_of("-0123456789."), std::string::npos) << text;
        double back = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_TRUE(ec == std::errc{} && end == text.data() + text.size()) << text;
        ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value)) << text;
    }
}

TEST(DecimalText, WritesTheFormsTheDriverReads) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.25, "0.25"},
        {-1.5, "-1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1e20, "100000000000000000000"},
        {1.5e-7, "0.00000015"},
        {1099511627775.999, "1099511627775.999"},
        {9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.value), c.text) << c.text;
}

}  // namespace
