// The firmware's format language, printed both into a buffer and through the console sink.
#include "lib/print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/unit/console.hpp"

namespace {

// The error codes are bits that one call can combine, as FORMAT | INCOMPLETE does below. Tests
// compare the whole value, so a case also checks that no other error was raised.
constexpr uint8_t NONE = 0;
constexpr uint8_t INCOMPLETE = qx::PRINT_ERROR_INCOMPLETE;
constexpr uint8_t FORMAT = qx::PRINT_ERROR_FORMAT;
constexpr uint8_t COUNT = qx::PRINT_ERROR_COUNT;
constexpr uint8_t TRUNCATED = qx::PRINT_ERROR_TRUNCATED;

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();
// For a floating type min() is the smallest positive normal value, about 2.2E-308, not the most
// negative one; the subnormals lie between it and zero.
constexpr double DOUBLE_MIN = std::numeric_limits<double>::min();
constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();
constexpr double DENORM_MIN = std::numeric_limits<double>::denorm_min();

// One format run through both targets.
struct Printed {
    std::string buffer_text;
    // What snprintf returned: the length of the full output without the terminator, which may be
    // more than the buffer could hold.
    size_t buffer_count;
    uint8_t buffer_error;
    std::string leaked; // what snprintf sent to the console: must stay empty
    std::string console_text;
    // What printf returned. It includes the CRs the console adds, so it equals buffer_count just
    // while the output has no line feed.
    size_t console_count;
    uint8_t console_error;
};

// Runs the same format and arguments through snprintf and then printf. print_error is shared and
// cleared by each call, so it is copied before the next one. The console is emptied before the
// first run and again between the two, which keeps anything snprintf sent there apart from
// printf's own output.
template <typename... Args> Printed print_both(const char* format, Args... args) {
    Printed printed{};
    qx_test::take_console();
    char buffer[512];
    // The filler makes a missing terminator visible: the text would then run on into '#'
    // characters, and strnlen still stops at the end of the buffer.
    std::memset(buffer, '#', sizeof buffer);
    printed.buffer_count = qx::snprintf(buffer, sizeof buffer, format, args...);
    printed.buffer_error = qx::print_error;
    printed.buffer_text = std::string(buffer, strnlen(buffer, sizeof buffer));
    printed.leaked = qx_test::take_console();
    printed.console_count = qx::printf(format, args...);
    printed.console_error = qx::print_error;
    printed.console_text = qx_test::take_console();
    return printed;
}

// Holds results rather than arguments, because the argument types differ from case to case. Both
// runs are therefore over before the first comparison, while the table is being built.
struct FormatCase {
    const char* label;
    Printed printed;
    std::string expected;
    uint8_t error;
};

// Without line feeds in the output both targets produce the same characters and the same count.
void expect_cases(const std::vector<FormatCase>& cases) {
    for (const auto& c : cases) {
        // Names the case in each failure message, since all cases fail at the same few lines.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.printed.buffer_text, c.expected);
        // Holds because the outputs in these tables fit the 512-byte buffer; a truncated text
        // would be shorter than its count.
        EXPECT_EQ(c.printed.buffer_count, c.expected.size());
        EXPECT_EQ(c.printed.buffer_error, c.error);
        EXPECT_EQ(c.printed.leaked, "");
        EXPECT_EQ(c.printed.console_text, c.expected);
        EXPECT_EQ(c.printed.console_count, c.expected.size());
        EXPECT_EQ(c.printed.console_error, c.error);
    }
}

// A character of 0 adds nothing to the text or the count, and larger values are cut to 8 bits:
// 0x141 becomes 0x41, 'A'. Flag, width and precision are accepted for %c and %s but change
// nothing, so "%+08.1s" prints both letters of "ab". A string argument is copied as it is and not
// searched for conversions.
TEST(PrintText, CharactersAndStrings) {
    expect_cases({
        {"plain text", print_both("no conversion here"), "no conversion here", NONE},
        {"empty format", print_both(""), "", NONE},
        {"char", print_both("[%c]", 'A'), "[A]", NONE},
        {"char 0 prints nothing", print_both("a%cb", 0), "ab", NONE},
        {"char alone 0", print_both("%c", 0), "", NONE},
        {"char low 8 bits", print_both("%c", 0x141), "A", NONE},
        {"char ignores flag width precision", print_both("%+05.3c", 'x'), "x", NONE},
        {"string", print_both("<%s>", "hello"), "<hello>", NONE},
        {"empty string", print_both("<%s>", ""), "<>", NONE},
        {"string ignores flag width", print_both("%+08.1s", "ab"), "ab", NONE},
        {"string percent is literal", print_both("%s", "%u%q"), "%u%q", NONE},
    });
}

// A width must start with 0 and gives the least number of digits. It never cuts: 12345 at width 3
// stays whole. The sign comes on top, so -42 with "%+05d" takes six characters, "-00042". The
// minimum values are included because their magnitude does not fit the signed type, so a plain
// negation would overflow.
TEST(PrintInteger, Decimal) {
    expect_cases({
        {"u", print_both("%u", 42u), "42", NONE},
        {"u zero", print_both("%u", 0u), "0", NONE},
        {"u max", print_both("%u", UINT32_MAX), "4294967295", NONE},
        {"u flag", print_both("%+u", 0u), "+0", NONE},
        {"u width", print_both("%08u", 1234u), "00001234", NONE},
        {"u width smaller than digits", print_both("%03u", 12345u), "12345", NONE},
        {"u lone 0 is width 0", print_both("%0u", 7u), "7", NONE},
        {"u width 00", print_both("%00u", 7u), "7", NONE},
        {"width digits after 0", print_both("%005u", 7u), "00007", NONE},
        {"U max", print_both("%U", UINT64_MAX), "18446744073709551615", NONE},
        {"U above 32 bits", print_both("%U", uint64_t{1} << 40), "1099511627776", NONE},
        {"U width", print_both("%+022U", uint64_t{1}), "+0000000000000000000001", NONE},
        {"d positive flag width", print_both("%+05d", 42), "+00042", NONE},
        {"d negative flag width", print_both("%+05d", -42), "-00042", NONE},
        {"d negative without flag", print_both("%05d", -42), "-00042", NONE},
        {"d min", print_both("%d", INT32_MIN), "-2147483648", NONE},
        {"d max", print_both("%d", INT32_MAX), "2147483647", NONE},
        {"d minus one", print_both("%d", -1), "-1", NONE},
        {"D min", print_both("%D", INT64_MIN), "-9223372036854775808", NONE},
        {"D max flag", print_both("%+D", INT64_MAX), "+9223372036854775807", NONE},
        {"D below 32 bits", print_both("%D", int64_t{-5000000000}), "-5000000000", NONE},
    });
}

// Hexadecimal prints whole bytes, so the digit count is even unless a width says otherwise: 0x123
// gives "0123" and 0x10000 gives "010000". The values around each byte boundary pin this down. The
// 0x prefix is not part of the width, as "%+08h" shows with eight digits after it, and its x stays
// lower-case even when the digits are upper-case.
TEST(PrintInteger, Hexadecimal) {
    expect_cases({
        {"x 5", print_both("%x", 5u), "05", NONE},
        {"x 0", print_both("%x", 0u), "00", NONE},
        {"x width 2 of 0x123", print_both("%02x", 0x123u), "0123", NONE},
        {"x flag", print_both("%+x", 255u), "0xff", NONE},
        {"h upper", print_both("%h", 255u), "FF", NONE},
        {"h flag keeps lower-case x", print_both("%+08h", 0xabu), "0x000000AB", NONE},
        {"x 0xff", print_both("%x", 0xffu), "ff", NONE},
        {"x 0x100", print_both("%x", 0x100u), "0100", NONE},
        {"x 0xffff", print_both("%x", 0xffffu), "ffff", NONE},
        {"x 0x10000", print_both("%x", 0x10000u), "010000", NONE},
        {"x 0xffffff", print_both("%x", 0xffffffu), "ffffff", NONE},
        {"x 0x1000000", print_both("%x", 0x1000000u), "01000000", NONE},
        {"x max", print_both("%x", 0xdeadbeefu), "deadbeef", NONE},
        {"X lower-case", print_both("%X", uint64_t{0xab}), "ab", NONE},
        {"X 2^32", print_both("%X", uint64_t{1} << 32), "0100000000", NONE},
        {"X 2^40", print_both("%X", uint64_t{1} << 40), "010000000000", NONE},
        {"X 2^48", print_both("%X", uint64_t{1} << 48), "01000000000000", NONE},
        {"X 2^56", print_both("%X", uint64_t{1} << 56), "0100000000000000", NONE},
        {"X 2^63", print_both("%X", uint64_t{1} << 63), "8000000000000000", NONE},
        {"X width 16", print_both("%016X", uint64_t{1}), "0000000000000001", NONE},
        {"X width beyond 16", print_both("%018X", uint64_t{1} << 63), "008000000000000000", NONE},
        {"H", print_both("%H", uint64_t{0x0123456789abcdef}), "0123456789ABCDEF", NONE},
        {"H flag", print_both("%+H", UINT64_MAX), "0xFFFFFFFFFFFFFFFF", NONE},
    });
}

// Unlike hexadecimal, binary is not filled up to whole bytes: 1 at width 4 gives "0001" and
// without a width just "1". Zero still prints one digit, and a width above 64 adds zeros in front
// of a full 64-bit value.
TEST(PrintInteger, Binary) {
    expect_cases({
        {"b width", print_both("%08b", 5u), "00000101", NONE},
        {"b flag zero", print_both("%+b", 0u), "0b0", NONE},
        {"b zero", print_both("%b", 0u), "0", NONE},
        {"b flag width", print_both("%+04b", 1u), "0b0001", NONE},
        {"b no leading zeros", print_both("%b", 0x96u), "10010110", NONE},
        {"b max", print_both("%b", UINT32_MAX), std::string(32, '1'), NONE},
        {"B 2^63", print_both("%B", uint64_t{1} << 63), std::string("1").append(63, '0'), NONE},
        {"B max", print_both("%B", UINT64_MAX), std::string(64, '1'), NONE},
        {"B width beyond 64", print_both("%066B", UINT64_MAX), std::string("00").append(64, '1'), NONE},
    });
}

// Each conversion takes an argument of its own size, so the next one still reads the right value.
TEST(PrintInteger, ArgumentsAreReadAtTheirSize) {
    // Several 64-bit values here have a low half of 0, so a conversion that read just 32 bits
    // would show 0. For example 2 << 32 must print as "0200000000".
    expect_cases({
        {"u U u", print_both("%u %U %u", 1u, uint64_t{1} << 40, 3u), "1 1099511627776 3", NONE},
        {"d D d", print_both("%d %D %d", -1, int64_t{-2}, -3), "-1 -2 -3", NONE},
        {"x X h H", print_both("%x %X %h %H", 1u, uint64_t{2} << 32, 0xcu, uint64_t{0xd}),
         "01 0200000000 0C 0D", NONE},
        {"b B b", print_both("%b %B %b", 1u, uint64_t{1} << 33, 2u),
         std::string("1 1").append(33, '0').append(" 10"), NONE},
        {"c f c", print_both("%c %f %c", 'a', 2.5, 'b'), "a 2.50 b", NONE},
        {"s u", print_both("%s=%u", "n", 9u), "n=9", NONE},
    });
}

TEST(PrintFloat, Conversions) {
    expect_cases({
        {"5.0", print_both("%.2f", 5.0), "5.00", NONE},
        {"3.3 truncated", print_both("%.2f", 3.3), "3.29", NONE},
        {"-2.5", print_both("%.2f", -2.5), "-2.50", NONE},
        {"0.0", print_both("%.2f", 0.0), "0.00", NONE},
        {"-0.0 has no sign", print_both("%.2f", -0.0), "0.00", NONE},
        {"-0.0 with flag", print_both("%+f", -0.0), "+0.00", NONE},
        {"0.0 with flag", print_both("%+f", 0.0), "+0.00", NONE},
        {"0.0 width precision", print_both("%05.1f", 0.0), "00000.0", NONE},
        {"0.0 precision 0", print_both("%.0f", 0.0), "0", NONE},
        {"subnormal", print_both("%f", DENORM_MIN), "0.00", NONE},
        {"negative subnormal", print_both("%f", -DENORM_MIN), "-0.00", NONE},
        {"largest subnormal", print_both("%f", std::nextafter(DOUBLE_MIN, 0.0)), "0.00", NONE},
        {"0.05", print_both("%.2f", 0.05), "0.50E-1", NONE},
        {"1234.5", print_both("%.2f", 1234.5), "1.23E3", NONE},
        {"flag", print_both("%+.2f", 5.0), "+5.00", NONE},
        {"default precision", print_both("%f", 5.0), "5.00", NONE},
        {"precision 02", print_both("%.02f", 3.3), "3.29", NONE},
        {"precision 0", print_both("%.0f", 12.7), "12", NONE},
        {"lone dot is precision 0", print_both("%.f", 12.7), "12", NONE},
        {"precision 3", print_both("%.3f", 2.5), "2.500", NONE},
        {"precision 5", print_both("%.5f", 0.125), "0.12500", NONE},
        {"negative precision 1", print_both("%+.1f", -0.5), "-0.5", NONE},
        {"float argument", print_both("%f", 2.75f), "2.75", NONE},
        {"1.0", print_both("%f", 1.0), "1.00", NONE},
        {"12.5", print_both("%f", 12.5), "12.50", NONE},
        {"999.99", print_both("%f", 999.99), "999.99", NONE},
        {"1000", print_both("%f", 1000.0), "1.00E3", NONE},
        {"123456789", print_both("%f", 123456789.0), "123.45E6", NONE},
        {"0.5", print_both("%f", 0.5), "0.50", NONE},
        {"0.1", print_both("%f", 0.1), "0.10", NONE},
        {"0.0999", print_both("%f", 0.0999), "0.99E-1", NONE},
        {"0.001", print_both("%f", 0.001), "0.10E-2", NONE},
        {"NaN", print_both("%f", NAN_VALUE), "NaN", NONE},
        {"NaN with flag", print_both("%+05.3f", NAN_VALUE), "NaN", NONE},
        {"negative NaN", print_both("%f", -NAN_VALUE), "NaN", NONE},
        {"inf", print_both("%f", INF), "inf", NONE},
        {"inf with flag", print_both("%+f", INF), "+inf", NONE},
        {"-inf", print_both("%+f", -INF), "-inf", NONE},
    });
}

// A width fixes the integer digits and the exponent follows from it.
TEST(PrintFloat, WidthChoosesTheExponent) {
    // The exponent makes up for the fixed number of integer digits: 0.5 at width 3 is scaled by
    // 1000 to "500.00E-3", and 1234.5 at width 2 is divided by 10000 to 0.12345, cut to "00.12E4".
    // 3.3 at width 3 needs no scaling and is filled with zeros. A sign is not counted in the
    // width.
    expect_cases({
        {"0.5 width 3", print_both("%03f", 0.5), "500.00E-3", NONE},
        {"3.3 width 3", print_both("%03f", 3.3), "003.29", NONE},
        {"0.05 width 3", print_both("%03f", 0.05), "500.00E-4", NONE},
        {"5.0 width 1", print_both("%01f", 5.0), "0.05E2", NONE},
        {"1234.5 width 2", print_both("%02f", 1234.5), "00.12E4", NONE},
        {"negative width flag", print_both("%+03f", -0.5), "-500.00E-3", NONE},
    });
}

// Magnitudes far beyond any voltage still end and keep their exponent.
TEST(PrintFloat, ExtremeMagnitudes) {
    // The wide cases show scaling and zero filling together: 0.5 at width 25 becomes 5 followed by
    // 18 zeros, six zeros in front, and E-19 brings it back to 0.5. The smallest normal value at
    // width 30 is not scaled up at all, and its integer part is 30 zeros.
    expect_cases({
        {"1e130", print_both("%f", 1e130), "10.00E129", NONE},
        {"1e300", print_both("%f", 1e300), "1.00E300", NONE},
        {"largest", print_both("%f", DOUBLE_MAX), "179.76E306", NONE},
        {"-largest", print_both("%f", -DOUBLE_MAX), "-179.76E306", NONE},
        {"2.5e-200", print_both("%f", 2.5e-200), "0.25E-199", NONE},
        {"smallest normal", print_both("%f", DOUBLE_MIN), "0.22E-307", NONE},
        {"width 25", print_both("%025f", 0.5), "0000005000000000000000000.00E-19", NONE},
        {"width 20", print_both("%020f", 1.0), "00010000000000000000.00E-16", NONE},
        {"width 30 smallest normal", print_both("%030f", DOUBLE_MIN), std::string(30, '0').append(".22E-307"),
         NONE},
    });
}

// The output read back as a number: its integer part, fractional digits and exponent.
struct FloatText {
    // False when the text does not have the expected shape; the other fields may then be empty or
    // partly filled.
    bool ok;
    std::string integer;
    std::string fraction;
    // 0 when the text has no E part, which means a factor of 1.
    int exponent;
};

// Splits "1.23E3" into "1", "23" and 3. Text without a dot, such as "NaN" or "inf", is returned
// with ok false. So is a signed number, because the integer part may hold digits only, which suits
// the positive values it is given.
FloatText parse_float(const std::string& text) {
    FloatText parsed{false, "", "", 0};
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return parsed;
    }
    const size_t e = text.find('E', dot);
    parsed.integer = text.substr(0, dot);
    // The length leaves out both the dot and the E: in "1.23E3" they stand at 1 and 4, and 4 - 1 -
    // 1 gives the two digits.
    parsed.fraction = text.substr(dot + 1, e == std::string::npos ? std::string::npos : e - dot - 1);
    if (e != std::string::npos) {
        char* end = nullptr;
        parsed.exponent = static_cast<int>(std::strtol(text.c_str() + e + 1, &end, 10));
        // Refuses characters after the exponent and also an exponent of 0, which the printer is
        // expected to leave out. A bare E is caught by the same test, since strtol then returns 0.
        if (*end != 0 || parsed.exponent == 0) {
            return parsed;
        }
    }
    parsed.ok = parsed.integer.find_first_not_of("0123456789") == std::string::npos &&
                parsed.fraction.find_first_not_of("0123456789") == std::string::npos &&
                !parsed.integer.empty();
    return parsed;
}

// Over the whole double range, with and without a width, the printed mantissa times its exponent is
// the value truncated to the last printed digit, and the integer part has the promised shape.
TEST(PrintFloat, EveryMagnitudeReadsBackAsTheTruncatedValue) {
    // Width 0 produces the format "%00f", which the printer reads as no width, so one loop covers
    // both layouts.
    for (const uint32_t width : {0u, 2u, 3u, 25u}) {
        for (int power = -307; power <= 308; ++power) {
            for (const double leading : {1.0, 1.7, 4.2, 9.9}) {
                const double value = leading * std::pow(10.0, power);
                // At power 308 just the leading values 1.0 and 1.7 stay below the largest double,
                // about 1.797E308; 4.2 and 9.9 overflow to infinity and have no digits to check.
                if (std::isinf(value)) {
                    continue;
                }
                char format[16];
                // The standard snprintf builds the format, so the printer under test has no part
                // in its own input. Width 3 gives "%03f".
                std::snprintf(format, sizeof format, "%%0%uf", width);
                // The longest output is 25 integer digits, a dot, two digits and an exponent such
                // as E-307: 33 characters, well within 64.
                char buffer[64];
                qx::snprintf(buffer, sizeof buffer, format, value);
                SCOPED_TRACE(std::string(format) + " " + std::to_string(leading) + "e" +
                             std::to_string(power) + " -> " + buffer);
                ASSERT_EQ(qx::print_error, NONE);
                const FloatText parsed = parse_float(buffer);
                // Must end the test on failure, because the checks below index the integer part
                // and rely on the exponent.
                ASSERT_TRUE(parsed.ok);
                ASSERT_EQ(parsed.fraction.size(), 2u);

                if (width == 0) {
                    if (value >= 1) {
                        EXPECT_EQ(parsed.exponent % 3, 0);
                        EXPECT_NE(parsed.integer[0], '0');
                        EXPECT_LE(parsed.integer.size(), 4u); // 1000 only when the division rounds up
                    } else {
                        EXPECT_LE(parsed.exponent, 0);
                        // The exponent is left out exactly from 0.1 upwards; below that the value
                        // needs a negative one.
                        EXPECT_EQ(parsed.exponent == 0, value >= 0.1);
                    }
                } else {
                    EXPECT_EQ(parsed.integer.size(), width);
                }

                // The weight of the integer part's last digit. With two fractional digits the last
                // printed digit is worth a hundredth of it.
                const long double unit = std::pow(10.0L, parsed.exponent);
                const long double mantissa =
                    std::strtold((parsed.integer + "." + parsed.fraction).c_str(), nullptr);
                const long double printed = mantissa * unit;
                const long double exact = value;
                // Allows for the rounding errors of scaling by powers of ten, in the printer and
                // in this check; it is relative because the values span over 600 decades.
                const long double slack = exact * 1e-12L;
                EXPECT_LE(printed, exact + slack);
                // Together with the line above this demands truncation: 1234.5 prints as "1.23E3",
                // which reads back as 1230, not above 1234.5 and less than one last digit, here
                // 10, below it.
                EXPECT_GT(printed, exact - unit / 100 - slack);
            }
        }
    }
}

// A format that ends inside a conversion keeps the text before the % and adds nothing for the
// conversion. An unknown letter is printed as itself without its flag and width, and takes no
// argument: in "%y%z%u" the 1 still reaches %u. By the same rule "%%" prints one percent sign but
// reports a format error, and the 5 of "%5u" is the unknown letter, followed by a plain u.
TEST(PrintErrors, IncompleteAndUnknownConversions) {
    // Width and precision are limited to 32 bits. 4294967295 is still accepted, but one more ends
    // the whole output, so the b after "%04294967296u" is missing. This counts as a format error
    // even when the format also ends there.
    expect_cases({
        {"ends after %", print_both("ab%"), "ab", INCOMPLETE},
        {"only %", print_both("%"), "", INCOMPLETE},
        {"ends after flag", print_both("ab%+"), "ab", INCOMPLETE},
        {"ends after lone 0", print_both("ab%0"), "ab", INCOMPLETE},
        {"ends inside width", print_both("ab%05"), "ab", INCOMPLETE},
        {"ends after dot", print_both("ab%+05."), "ab", INCOMPLETE},
        {"ends inside precision", print_both("ab%.3"), "ab", INCOMPLETE},
        {"doubled percent", print_both("100%%"), "100%", FORMAT},
        {"unknown q", print_both("%q"), "q", FORMAT},
        {"unknown after flag and width", print_both("%+05q!"), "q!", FORMAT},
        {"no width without 0", print_both("%5u|%u", 42u), "5u|42", FORMAT},
        {"two unknown", print_both("%y%z%u", 1u), "yz1", FORMAT},
        {"largest width accepted", print_both("%04294967295c", 'x'), "x", NONE},
        {"largest precision accepted", print_both("%.4294967295c", 'x'), "x", NONE},
        {"width overflow stops", print_both("a%04294967296ub", 1u), "a", FORMAT},
        {"precision overflow stops", print_both("a%.4294967296fb", 1.0), "a", FORMAT},
        {"long width overflow stops", print_both("a%099999999999u", 1u), "a", FORMAT},
        {"overflow before an incomplete end", print_both("a%05000000000"), "a", FORMAT},
    });
}

TEST(PrintErrors, ClearedAtEachCall) {
    char buffer[8];
    // The unknown q and the unfinished last % each set their bit, which shows that errors add up
    // within one call.
    qx::snprintf(buffer, sizeof buffer, "%q%");
    EXPECT_EQ(qx::print_error, FORMAT | INCOMPLETE);
    qx::printf("ok");
    EXPECT_EQ(qx::print_error, NONE);
    qx::printf("%");
    EXPECT_EQ(qx::print_error, INCOMPLETE);
    qx::snprintf(buffer, sizeof buffer, "ok");
    EXPECT_EQ(qx::print_error, NONE);
    // The single "%" printed nothing and snprintf does not write to the console, so the text of
    // the first printf is all there is.
    EXPECT_EQ(qx_test::take_console(), "ok");
}

struct TruncationCase {
    // The size told to snprintf, terminator included; the real buffer is larger, so that writes
    // past this size can be seen.
    size_t size;
    const char* format;
    uint32_t value;
    const char* stored; // null when nothing may be written
    // The full length the format asks for, whatever the size: 12345 into 4 bytes stores "123" and
    // counts 5.
    size_t count;
    uint8_t error;
};

// One byte goes to the terminator, so "abc" fits in 4 bytes and is cut in 3. Size 0 reports
// truncation even for an empty output, because the terminator itself has no room, and then nothing
// is written. Truncation combines with the other errors: "a%q" into 2 bytes stores "a" and sets
// both bits.
TEST(PrintBuffer, TruncatesAndTerminates) {
    const TruncationCase cases[] = {
        {4, "%u", 12345, "123", 5, TRUNCATED},
        {1, "hello", 0, "", 5, TRUNCATED},
        {0, "hello", 0, nullptr, 5, TRUNCATED},
        {0, "", 0, nullptr, 0, TRUNCATED},
        {1, "", 0, "", 0, NONE},
        {4, "abc", 0, "abc", 3, NONE},
        {3, "abc", 0, "ab", 3, TRUNCATED},
        {6, "%+05d", 42, "+0004", 6, TRUNCATED},
        {3, "%+x", 255, "0x", 4, TRUNCATED},
        {5, "%08b", 5, "0000", 8, TRUNCATED},
        {3, "a%q", 0, "aq", 2, FORMAT},
        {2, "a%q", 0, "a", 2, FORMAT | TRUNCATED},
        {8, "ab%05", 0, "ab", 2, INCOMPLETE},
        {1, "%", 0, "", 0, INCOMPLETE},
        {0, "%04294967296u", 0, nullptr, 0, FORMAT | TRUNCATED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " into " + std::to_string(c.size));
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        const size_t count = qx::snprintf(buffer, c.size, c.format, c.value);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(qx::print_error, c.error);
        size_t written = 0;
        if (c.stored != nullptr) {
            // Adds the terminator to the bytes that may have changed. With size 0 the value stays
            // 0 and the whole buffer must be untouched.
            written = std::strlen(c.stored) + 1;
            EXPECT_EQ(std::string(buffer), c.stored);
        }
        // Starts right after the terminator, so it also covers unused bytes inside the given size:
        // "ab" in 8 bytes must leave bytes 3 to 7 alone, not clear them.
        for (size_t i = written; i < sizeof buffer; ++i) {
            EXPECT_EQ(buffer[i], '#') << "byte " << i << " overwritten";
        }
    }
    EXPECT_EQ(qx_test::take_console(), "");
}

// A null buffer counts as having no room even when the size is 16, so the length is returned and
// the truncation bit is set.
TEST(PrintBuffer, NullBufferOnlyMeasures) {
    EXPECT_EQ(qx::snprintf(nullptr, 0, "%u-%s", 12345u, "abc"), 9u);
    EXPECT_EQ(qx::print_error, TRUNCATED);
    EXPECT_EQ(qx::snprintf(nullptr, 16, "%u", 7u), 1u);
    EXPECT_EQ(qx::print_error, TRUNCATED);
    EXPECT_EQ(qx_test::take_console(), "");
}

struct ConsoleCase {
    const char* format;
    // Passed in every case, and simply not read by the formats without a %s.
    const char* argument;
    const char* shown;
    size_t count;
};

// The console sink inserts a CR before a lone LF and reports it, so printf counts it too.
TEST(PrintConsole, CountsTheInsertedCarriageReturn) {
    // A CR is left out just when the character directly before the LF is one. In the last case a
    // '|' stands between them, so a new CR is added and the count is 4. The %s cases show that the
    // rule looks at the output, not at the format string.
    const ConsoleCase cases[] = {
        {"a\nb", "", "a\r\nb", 4},   {"a\r\nb", "", "a\r\nb", 4},   {"\n\n", "", "\r\n\r\n", 4},
        {"%s", "x\ny", "x\r\ny", 4}, {"%s|\n", "\r", "\r|\r\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Puts a plain character last on the console, so the result does not depend on how the
        // preceding output ended; the next line then discards it.
        qx::printf("-");
        qx_test::take_console();
        EXPECT_EQ(qx::printf(c.format, c.argument), c.count);
        EXPECT_EQ(qx_test::take_console(), c.shown);
        EXPECT_EQ(qx::print_error, NONE);
    }
    qx::printf("-");
    qx_test::take_console();
    // A line feed from %c goes through the same sink, so one character of output counts as two.
    EXPECT_EQ(qx::printf("%c", '\n'), 2u);
    EXPECT_EQ(qx_test::take_console(), "\r\n");

    char buffer[8];
    // The buffer target stores a line feed as it is, so the count stays at 3.
    EXPECT_EQ(qx::snprintf(buffer, sizeof buffer, "a\nb"), 3u);
    EXPECT_STREQ(buffer, "a\nb");
}

// Producing 2^32 characters takes a few seconds; a 1-byte buffer keeps it from using any memory.
TEST(PrintCount, SaturatesAtTheLargest32BitValue) {
    char buffer[1];
    // 4294967294 zeros and the 7 make exactly the largest count, so this is not yet a count error.
    // The four characters of "more" in the second call go beyond it: the result stays at the
    // maximum and the COUNT bit reports the loss.
    EXPECT_EQ(qx::snprintf(buffer, sizeof buffer, "%04294967295u", 7u), size_t{UINT32_MAX});
    EXPECT_EQ(qx::print_error, TRUNCATED);
    EXPECT_EQ(qx::snprintf(buffer, sizeof buffer, "%04294967295u%s", 7u, "more"), size_t{UINT32_MAX});
    EXPECT_EQ(qx::print_error, COUNT | TRUNCATED);
    // With room for one byte, the terminator is all that is stored, however long the output.
    EXPECT_EQ(buffer[0], 0);
}

} // namespace
