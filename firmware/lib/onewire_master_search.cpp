// The 1-Wire CRC-8, the ROM search and the family-code table: the parts of the master that only
// move bits, built natively for the unit tests too.
#include "lib/onewire_master.hpp"

namespace qx {

const onewire_family_code_t onewire_family_codes[67] = {
    {0x01, "DS1990R/DS2401/DS2411/DS2490A"},
    {0x02, "DS1991/DS1425"},
    {0x04, "DS1994/DS2404"},
    {0x05, "DS2405"},
    {0x06, "DS1993"},
    {0x08, "DS1992"},
    {0x09, "DS1982/DS2502/DS2703/DS2704"},
    {0x0A, "DS1995"},
    {0x0B, "DS1985/DS2505"},
    {0x0C, "DS1996"},
    {0x0F, "DS1986/DS2506"},
    {0x10, "DS1920/DS18S20"},
    {0x12, "DS2406/DS2407"},
    {0x14, "DS1971/DS2430A"},
    {0x16, "DS1954/DS1957"},
    {0x18, "DS1963S/DS1962"},
    {0x1A, "DS1963L"},
    {0x1B, "DS2436"},
    {0x1C, "DS28E04-100"},
    {0x1D, "DS2423"},
    {0x1E, "DS2437"},
    {0x1F, "DS2409"},
    {0x20, "DS2450"},
    {0x21, "DS1921"},
    {0x22, "DS1922"},
    {0x23, "DS1973/DS2433"},
    {0x24, "DS1904/DS2415"},
    {0x26, "DS2438"},
    {0x27, "DS2417"},
    {0x28, "DS18B20"},
    {0x29, "DS2408"},
    {0x2C, "DS2890"},
    {0x2D, "DS1972/DS2431"},
    {0x2E, "DS2770"},
    {0x2F, "DS28E01-100"},
    {0x30, "DS2760/DS2761/DS2762"},
    {0x31, "DS2720"},
    {0x32, "DS2780"},
    {0x33, "DS1961S/DS2432"},
    {0x34, "DS2703"},
    {0x35, "DS2755"},
    {0x36, "DS2740"},
    {0x37, "DS1977"},
    {0x3A, "DS2413"},
    {0x3B, "DS1825/MAX31826/MAX31850"},
    {0x3D, "DS2781"},
    {0x41, "DS1922/DS1923/DS2422"},
    {0x42, "DS28EA00"},
    {0x43, "DS28EC20"},
    {0x44, "DS28E10"},
    {0x51, "DS2751"},
    {0x7E, "EDS00xx"},
    {0x81, "DS1420/DS2490R/DS2490B"},
    {0x82, "DS1425"},
    {0x84, "DS2404S"},
    {0x89, "DS1982U/DS2502"},
    {0x8B, "DS1985U/DS2505"},
    {0x8F, "DS1986U/DS2506"},
    {0xA0, "mRS001"},
    {0xA1, "mVM001"},
    {0xA2, "mCM001"},
    {0xA6, "mTS017"},
    {0xB1, "mTC001"},
    {0xB2, "mAM001"},
    {0xB3, "DS2432/mTC002"},
    {0xFC, "BAE0910/BAE0911"},
    {0xFF, "Swart LCD"},
};

uint8_t onewire_master_crc(uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        return 0;
    }
    // x^8 + x^5 + x^4 + 1, reflected (0x8C): the bytes go out least significant bit first.
    uint8_t crc = 0;
    for (uint32_t i = 0; i < length && i < 255; ++i) {
        crc ^= data[i];
        for (unsigned bit = 0; bit < 8; ++bit) {
            const bool out = crc & 1u;
            crc >>= 1;
            if (out) {
                crc ^= 0x8C;
            }
        }
    }
    return crc;
}

// Whether the last search found devices answering at every bit position it reached.
static bool onewire_master_search_silent = false;

bool onewire_master_search_answered(void) {
    return !onewire_master_search_silent;
}

bool onewire_master_rom_search(uint64_t* code, bool alarm) {
    // The position of the last conflict at which the previous call took the 0 branch; 64: none,
    // the next call starts a new enumeration.
    static uint8_t conflict_last = 64;

    onewire_master_search_silent = false;
    if (!onewire_master_write_byte(alarm ? 0xEC : 0xF0)) {
        conflict_last = 64;
        return false;
    }
    if (conflict_last >= 64) {
        *code = 0;
    }
    uint8_t conflict_current = 64;

    bool complete = true;
    for (uint8_t b = 0; b < 64; ++b) {
        const uint64_t mask = uint64_t(1) << b;
        // Every remaining device sends its bit and then its complement; the wire ANDs them.
        uint8_t bits = 0;
        onewire_master_buffer = &bits;
        onewire_master_buffer_size = 2;
        if (!onewire_master_read()) {
            complete = false;
            break;
        }
        const bool id = bits & 0x01;
        const bool complement = bits & 0x02;
        if (id && complement) {
            onewire_master_search_silent = true;
            conflict_last = 64;
            return false;
        }
        if (id != complement) {
            *code = id ? (*code | mask) : (*code & ~mask);
        } else {
            bool take;
            if (b < conflict_last) {
                take = (*code & mask) != 0;
            } else {
                take = b == conflict_last;
            }
            if (!take) {
                conflict_current = b;
            }
            *code = take ? (*code | mask) : (*code & ~mask);
        }
        // The direction: devices whose bit differs stay silent until the next reset.
        uint8_t direction = (*code & mask) ? 1 : 0;
        onewire_master_buffer = &direction;
        onewire_master_buffer_size = 1;
        if (!onewire_master_write()) {
            complete = false;
            break;
        }
    }
    if (complete) {
        uint8_t bytes[8];
        for (unsigned i = 0; i < 8; ++i) {
            bytes[i] = uint8_t(*code >> (8 * i));
        }
        if (onewire_master_crc(bytes, 8) != 0) {
            *code = 0;
        }
    }
    conflict_last = conflict_current;
    return conflict_current < 64;
}

} // namespace qx
