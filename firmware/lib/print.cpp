// The firmware's formatted output: a small format language of its own, written either into a caller's
// buffer or character by character to putc.
#include "lib/print.hpp"

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "application.hpp"

namespace qx {

uint8_t print_error = 0;

namespace {

// Counts are 32-bit on the target; the native build keeps the same ceiling so both behave alike.
constexpr size_t PRINT_COUNT_MAX = UINT32_MAX;

// A width shifts the exponent of 'f' by that many digits; beyond 19 the integer part of the mantissa
// would no longer fit into 64 bits, so larger widths only add leading zeros.
constexpr uint32_t PRINT_FLOAT_SHIFT_MAX = 19;
// 10^-307 is the smallest power of ten that is still a normal double: dividing by anything smaller
// loses precision or divides by zero.
constexpr int32_t PRINT_FLOAT_EXPONENT_MIN = -307;

size_t print_printed(size_t already, size_t printed) {
    if (printed > PRINT_COUNT_MAX - already) {
        print_error |= PRINT_ERROR_COUNT;
        return PRINT_COUNT_MAX;
    }
    return already + printed;
}

size_t print_char(char** str, size_t* size, char c) {
    if (c == 0) {
        return 0;
    }
    if (str == nullptr || size == nullptr) {
        return putc(c);
    }
    // The last byte of room is kept for the terminator.
    if (*size > 1) {
        **str = c;
        ++*str;
        --*size;
    } else {
        print_error |= PRINT_ERROR_TRUNCATED;
    }
    return 1;
}

size_t print_string(char** str, size_t* size, const char* s) {
    size_t printed = 0;
    while (*s != 0) {
        printed = print_printed(printed, print_char(str, size, *s));
        ++s;
    }
    return printed;
}

size_t print_unsigned(char** str, size_t* size, uint64_t u, uint32_t padding, bool sign) {
    char digits[20]; // 2^64 - 1 has 20 decimal digits
    uint8_t digits_nb = 0;
    do {
        digits[digits_nb++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);

    size_t printed = 0;
    if (sign) {
        printed = print_printed(printed, print_char(str, size, '+'));
    }
    for (uint32_t zeros = digits_nb; zeros < padding; ++zeros) {
        printed = print_printed(printed, print_char(str, size, '0'));
    }
    while (digits_nb > 0) {
        printed = print_printed(printed, print_char(str, size, digits[--digits_nb]));
    }
    return printed;
}

size_t print_signed(char** str, size_t* size, int64_t d, uint32_t padding, bool sign) {
    if (d >= 0) {
        return print_unsigned(str, size, static_cast<uint64_t>(d), padding, sign);
    }
    // Negating in unsigned arithmetic keeps the magnitude of the most negative value.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(d);
    size_t printed = print_char(str, size, '-');
    return print_printed(printed, print_unsigned(str, size, magnitude, padding, false));
}

size_t print_nibble(char** str, size_t* size, uint8_t nibble, bool upcase) {
    nibble &= 0x0f;
    if (nibble < 10) {
        return print_char(str, size, static_cast<char>('0' + nibble));
    }
    return print_char(str, size, static_cast<char>((upcase ? 'A' : 'a') + nibble - 10));
}

size_t print_hex(char** str, size_t* size, uint64_t hex, uint32_t padding, bool prefix, bool upcase) {
    size_t printed = 0;
    if (prefix) {
        printed = print_printed(printed, print_string(str, size, "0x"));
    }
    // Always a whole number of bytes: the smallest that holds the value.
    uint8_t digits_nb = 2;
    while (digits_nb < 16 && (hex >> (digits_nb * 4)) != 0) {
        digits_nb += 2;
    }
    for (uint32_t zeros = digits_nb; zeros < padding; ++zeros) {
        printed = print_printed(printed, print_char(str, size, '0'));
    }
    while (digits_nb > 0) {
        --digits_nb;
        const auto nibble = static_cast<uint8_t>(hex >> (digits_nb * 4));
        printed = print_printed(printed, print_nibble(str, size, nibble, upcase));
    }
    return printed;
}

size_t print_bits(char** str, size_t* size, uint64_t u, uint32_t padding, bool prefix) {
    char bits[64];
    uint8_t bits_nb = 0;
    do {
        bits[bits_nb++] = static_cast<char>('0' + (u & 1));
        u >>= 1;
    } while (u != 0);

    size_t printed = 0;
    if (prefix) {
        printed = print_printed(printed, print_string(str, size, "0b"));
    }
    for (uint32_t zeros = bits_nb; zeros < padding; ++zeros) {
        printed = print_printed(printed, print_char(str, size, '0'));
    }
    while (bits_nb > 0) {
        printed = print_printed(printed, print_char(str, size, bits[--bits_nb]));
    }
    return printed;
}

size_t print_float(char** str, size_t* size, double f, uint32_t padding, uint32_t fractional, bool sign) {
    if (std::isnan(f)) {
        return print_string(str, size, "NaN");
    }

    size_t printed = 0;
    if (f < 0) {
        printed = print_printed(printed, print_char(str, size, '-'));
    } else if (sign) {
        printed = print_printed(printed, print_char(str, size, '+'));
    }

    if (std::isinf(f)) {
        return print_printed(printed, print_string(str, size, "inf"));
    }

    const double a = std::fabs(f);
    if (a < std::numeric_limits<double>::min()) {
        printed = print_printed(printed, print_unsigned(str, size, 0, padding, false));
        if (fractional > 0) {
            printed = print_printed(printed, print_char(str, size, '.'));
            for (uint32_t i = 0; i < fractional; ++i) {
                printed = print_printed(printed, print_char(str, size, '0'));
            }
        }
        return printed;
    }

    // The exponent is wide enough for the whole double range, so both searches end: 10^309 is
    // infinite and every normal value is at least 10^-308.
    const uint32_t shift = padding < PRINT_FLOAT_SHIFT_MAX ? padding : PRINT_FLOAT_SHIFT_MAX;
    int32_t exponent = 0;
    if (a >= 1) {
        while (a >= std::pow(10.0, exponent)) {
            exponent += 3;
        }
        exponent -= (padding == 0) ? 3 : static_cast<int32_t>(shift);
    } else {
        while (a < std::pow(10.0, exponent - 1)) {
            --exponent;
        }
        exponent -= static_cast<int32_t>(shift);
        if (exponent < PRINT_FLOAT_EXPONENT_MIN) {
            exponent = PRINT_FLOAT_EXPONENT_MIN;
        }
    }

    const double mantissa = a / std::pow(10.0, exponent);
    const auto integer = static_cast<uint64_t>(mantissa);
    printed = print_printed(printed, print_unsigned(str, size, integer, padding, false));

    if (fractional > 0) {
        printed = print_printed(printed, print_char(str, size, '.'));
        // Digits are truncated, not rounded. Removing the integer part is exact and the largest double
        // below 1, times 10, still rounds below 10, so every digit is 0 to 9.
        double rest = mantissa - static_cast<double>(integer);
        for (uint32_t i = 0; i < fractional; ++i) {
            rest *= 10;
            const auto digit = static_cast<uint8_t>(rest);
            printed = print_printed(printed, print_char(str, size, static_cast<char>('0' + digit)));
            rest -= digit;
        }
    }

    if (exponent != 0) {
        printed = print_printed(printed, print_char(str, size, 'E'));
        printed = print_printed(printed, print_signed(str, size, exponent, 0, false));
    }
    return printed;
}

// Reads decimal digits into *value; false when a digit would take it beyond 32 bits.
bool print_parse_number(const char** format, uint32_t* value) {
    while (**format >= '0' && **format <= '9') {
        const auto digit = static_cast<uint32_t>(**format - '0');
        if (*value > (UINT32_MAX - digit) / 10) {
            return false;
        }
        *value = *value * 10 + digit;
        ++*format;
    }
    return true;
}

size_t vsnprintf(char** str, size_t* size, const char* format, va_list va) {
    size_t printed = 0;
    while (*format != 0) {
        if (*format != '%') {
            printed = print_printed(printed, print_char(str, size, *format));
            ++format;
            continue;
        }
        ++format;

        bool sign = false;
        uint32_t padding = 0;
        uint32_t fractional = 2;
        if (*format == '+') {
            sign = true;
            ++format;
        }
        if (*format == '0') {
            ++format;
            if (!print_parse_number(&format, &padding)) {
                print_error |= PRINT_ERROR_FORMAT;
                break;
            }
        }
        if (*format == '.') {
            ++format;
            fractional = 0;
            if (!print_parse_number(&format, &fractional)) {
                print_error |= PRINT_ERROR_FORMAT;
                break;
            }
        }
        if (*format == 0) {
            print_error |= PRINT_ERROR_INCOMPLETE;
            break;
        }

        size_t converted = 0;
        switch (*format) {
        case 'c':
            converted = print_char(str, size, static_cast<char>(va_arg(va, int)));
            break;
        case 's':
            converted = print_string(str, size, va_arg(va, const char*));
            break;
        case 'u':
            converted = print_unsigned(str, size, static_cast<uint32_t>(va_arg(va, unsigned)), padding, sign);
            break;
        case 'U':
            converted = print_unsigned(str, size, va_arg(va, uint64_t), padding, sign);
            break;
        case 'd':
            converted = print_signed(str, size, static_cast<int32_t>(va_arg(va, int)), padding, sign);
            break;
        case 'D':
            converted = print_signed(str, size, va_arg(va, int64_t), padding, sign);
            break;
        case 'x':
            converted =
                print_hex(str, size, static_cast<uint32_t>(va_arg(va, unsigned)), padding, sign, false);
            break;
        case 'X':
            converted = print_hex(str, size, va_arg(va, uint64_t), padding, sign, false);
            break;
        case 'h':
            converted =
                print_hex(str, size, static_cast<uint32_t>(va_arg(va, unsigned)), padding, sign, true);
            break;
        case 'H':
            converted = print_hex(str, size, va_arg(va, uint64_t), padding, sign, true);
            break;
        case 'b':
            converted = print_bits(str, size, static_cast<uint32_t>(va_arg(va, unsigned)), padding, sign);
            break;
        case 'B':
            converted = print_bits(str, size, va_arg(va, uint64_t), padding, sign);
            break;
        case 'f':
            converted = print_float(str, size, va_arg(va, double), padding, fractional, sign);
            break;
        default:
            // An unknown conversion, '%' included, is shown as text; no argument is taken.
            print_error |= PRINT_ERROR_FORMAT;
            converted = print_char(str, size, *format);
            break;
        }
        printed = print_printed(printed, converted);
        ++format;
    }

    if (str != nullptr && size != nullptr) {
        if (*size >= 1) {
            **str = 0;
        } else {
            print_error |= PRINT_ERROR_TRUNCATED;
        }
    }
    return printed;
}

} // namespace

size_t printf(const char* format, ...) {
    print_error = 0;
    va_list va;
    va_start(va, format);
    const size_t printed = vsnprintf(nullptr, nullptr, format, va);
    va_end(va);
    return printed;
}

size_t snprintf(char* str, size_t size, const char* format, ...) {
    print_error = 0;
    // Without a buffer nothing can be stored, but the length is still measured.
    if (str == nullptr) {
        size = 0;
    }
    va_list va;
    va_start(va, format);
    const size_t printed = vsnprintf(&str, &size, format, va);
    va_end(va);
    return printed;
}

} // namespace qx
