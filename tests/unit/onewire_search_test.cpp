// The 1-Wire CRC-8 and the ROM search's branch bookkeeping, against a fake bus of devices that
// answer the search slots as the wire would (wired AND of every device still taking part).
#include "lib/onewire_master.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The fake bus behind the module's slot functions.
struct fake_bus_t {
    std::vector<uint64_t> roms;
    std::vector<uint64_t> alarm_roms;
    std::vector<bool> active;
    unsigned bit = 0;
    bool first_of_pair = true;
    std::vector<uint8_t> commands;
    unsigned fail_read_at = 0; // the read transfer that fails (1 the first), 0 none
    unsigned reads = 0;
};
fake_bus_t bus;

void bus_reset(std::vector<uint64_t> roms) {
    bus = fake_bus_t{};
    bus.roms = std::move(roms);
}

} // namespace

namespace qx {

uint8_t* onewire_master_buffer = nullptr;
uint32_t onewire_master_buffer_size = 0;

bool onewire_master_write_byte(uint8_t data) {
    // A search command after a reset: every device (or every one in alarm) takes part.
    bus.commands.push_back(data);
    bus.active.assign(bus.roms.size(), false);
    for (size_t i = 0; i < bus.roms.size(); ++i) {
        bool alarm = false;
        for (uint64_t a : bus.alarm_roms) {
            alarm = alarm || a == bus.roms[i];
        }
        bus.active[i] = data == 0xF0 || (data == 0xEC && alarm);
    }
    bus.bit = 0;
    return true;
}

bool onewire_master_read(void) {
    if (++bus.reads == bus.fail_read_at && bus.fail_read_at != 0) {
        return false;
    }
    // Two slots: the AND of every active device's bit, then of its complement.
    uint8_t id = 1, complement = 1;
    for (size_t i = 0; i < bus.roms.size(); ++i) {
        if (bus.active[i]) {
            const uint8_t b = (bus.roms[i] >> bus.bit) & 1;
            id &= b;
            complement &= b ^ 1;
        }
    }
    EXPECT_EQ(onewire_master_buffer_size, 2u);
    onewire_master_buffer[0] = uint8_t(id | (complement << 1));
    return true;
}

bool onewire_master_write(void) {
    EXPECT_EQ(onewire_master_buffer_size, 1u);
    const bool direction = onewire_master_buffer[0] & 1;
    for (size_t i = 0; i < bus.roms.size(); ++i) {
        if (((bus.roms[i] >> bus.bit) & 1) != direction) {
            bus.active[i] = false;
        }
    }
    bus.bit++;
    return true;
}

} // namespace qx

namespace {

uint64_t rom(uint8_t family, uint64_t serial) {
    uint64_t code = family | (serial << 8);
    uint8_t bytes[7];
    for (int i = 0; i < 7; ++i) {
        bytes[i] = uint8_t(code >> (8 * i));
    }
    return code | (uint64_t(qx::onewire_master_crc(bytes, 7)) << 56);
}

// Runs searches until one returns false; the codes in the order found.
std::vector<uint64_t> enumerate(bool alarm, std::vector<bool>* more = nullptr) {
    std::vector<uint64_t> found;
    uint64_t code = 0;
    for (int i = 0; i < 100; ++i) {
        const bool next = qx::onewire_master_rom_search(&code, alarm);
        found.push_back(code);
        if (more) {
            more->push_back(next);
        }
        if (!next) {
            break;
        }
    }
    return found;
}

TEST(OnewireCrc, MatchesTheDallasExampleAndChecksToZero) {
    uint8_t bytes[8] = {0x02, 0x1c, 0xb8, 0x01, 0x00, 0x00, 0x00, 0xa2};
    EXPECT_EQ(qx::onewire_master_crc(bytes, 7), 0xa2);
    EXPECT_EQ(qx::onewire_master_crc(bytes, 8), 0);
    EXPECT_EQ(qx::onewire_master_crc(nullptr, 8), 0);
    EXPECT_EQ(qx::onewire_master_crc(bytes, 0), 0);
    bytes[3] ^= 0x10; // one flipped bit is always seen
    EXPECT_NE(qx::onewire_master_crc(bytes, 8), 0);
}

TEST(OnewireSearch, ThreeDevicesComeInTreeOrderZeroBranchFirst) {
    // Bit 0 clear; bit 0 set and bit 1 clear; both set (family codes 0x10, 0x29, 0x2B).
    const uint64_t a = rom(0x10, 0x1234), b = rom(0x29, 0x1234), c = rom(0x2B, 0x1234);
    bus_reset({c, a, b});
    std::vector<bool> more;
    EXPECT_EQ(enumerate(false, &more), (std::vector<uint64_t>{a, b, c}));
    EXPECT_EQ(more, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(bus.commands, (std::vector<uint8_t>{0xF0, 0xF0, 0xF0}));
}

TEST(OnewireSearch, CrowdedBusFindsEveryCodeOnceInIncreasingBitReversedOrder) {
    std::vector<uint64_t> roms;
    for (uint64_t s = 0; s < 40; ++s) {
        roms.push_back(rom(uint8_t(0x01 + (s % 3) * 0x27), 0x1000 + s * 0x9E37));
    }
    bus_reset(roms);
    std::vector<uint64_t> found = enumerate(false);
    ASSERT_EQ(found.size(), roms.size());
    // The walk visits the leaves in order of their bit-reversed codes (0 branches first, bit 0 first).
    const auto reversed = [](uint64_t v) {
        uint64_t r = 0;
        for (int i = 0; i < 64; ++i) {
            r |= ((v >> i) & 1) << (63 - i);
        }
        return r;
    };
    for (size_t i = 1; i < found.size(); ++i) {
        EXPECT_LT(reversed(found[i - 1]), reversed(found[i])) << i;
    }
    std::sort(found.begin(), found.end());
    std::sort(roms.begin(), roms.end());
    for (size_t i = 0; i < roms.size(); ++i) {
        EXPECT_EQ(found[i], roms[i]) << std::hex << found[i] << " " << roms[i];
    }
}

TEST(OnewireSearch, AlarmSearchFindsOnlyDevicesInAlarmAndNoneAnsweringEndsIt) {
    const uint64_t a = rom(0x28, 1), b = rom(0x28, 2), c = rom(0x01, 3);
    bus_reset({a, b, c});
    bus.alarm_roms = {b, c};
    std::vector<uint64_t> found = enumerate(true);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(qx::onewire_master_search_answered());
    bus.alarm_roms.clear();
    uint64_t code = 0x1234;
    EXPECT_FALSE(qx::onewire_master_rom_search(&code, true));
    EXPECT_EQ(code, 0u) << "a new enumeration starts from 0 and no device answered at bit 0";
    EXPECT_FALSE(qx::onewire_master_search_answered());
    // The enumeration restarts: a normal search now finds all three again.
    EXPECT_EQ(enumerate(false).size(), 3u);
}

TEST(OnewireSearch, WrongCrcGivesZeroAndTheWalkGoesOn) {
    const uint64_t good = rom(0x01, 0x77);
    const uint64_t bad = rom(0x00, 0x55) ^ (uint64_t(0x5A) << 56);
    bus_reset({good, bad});
    std::vector<bool> more;
    const std::vector<uint64_t> found = enumerate(false, &more);
    EXPECT_EQ(found, (std::vector<uint64_t>{0, good}));
    EXPECT_EQ(more, (std::vector<bool>{true, false}));
}

TEST(OnewireSearch, AbandonedEnumerationResumesWithACodeStartingAtZero) {
    std::vector<uint64_t> roms;
    for (uint64_t s = 0; s < 8; ++s) {
        roms.push_back(rom(0x01, 0x1000 + 37 * s));
    }
    bus_reset(roms);
    uint64_t code = 0;
    std::vector<uint64_t> found;
    ASSERT_TRUE(qx::onewire_master_rom_search(&code, false));
    found.push_back(code);
    ASSERT_TRUE(qx::onewire_master_rom_search(&code, false));
    found.push_back(code);
    // The caller gave up here; the next one starts with a zero code but the same position.
    code = 0;
    bool next = true;
    while (next) {
        next = qx::onewire_master_rom_search(&code, false);
        EXPECT_TRUE(qx::onewire_master_search_answered());
        found.push_back(code);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    EXPECT_GE(found.size(), 3u);
    for (uint64_t f : found) {
        EXPECT_NE(std::find(roms.begin(), roms.end(), f), roms.end()) << std::hex << f;
    }
}

TEST(OnewireSearch, FailedSlotTransferEndsTheCallAtTheConflictSeenSoFar) {
    // The codes differ first at bit 8 (serial 1 and 2); the read of bit 9 fails.
    const uint64_t a = rom(0x01, 1), b = rom(0x01, 2);
    bus_reset({a, b});
    bus.fail_read_at = 10;
    uint64_t code = 0;
    EXPECT_TRUE(qx::onewire_master_rom_search(&code, false)) << "the 0 branch at bit 8 is still to be left";
    EXPECT_EQ(code & 0x3FF, 0x001u) << "bits 0 to 8 as walked, nothing above";
    // The next call takes the 1 branch at bit 8 and ends the enumeration there.
    EXPECT_EQ(enumerate(false), (std::vector<uint64_t>{a}));
}

TEST(OnewireFamilies, TableIsSortedAndNamesTheCommonFamilies) {
    for (size_t i = 1; i < 67; ++i) {
        EXPECT_LT(qx::onewire_family_codes[i - 1].code, qx::onewire_family_codes[i].code) << i;
    }
    EXPECT_STREQ(qx::onewire_family_codes[29].device, "DS18B20");
    EXPECT_EQ(qx::onewire_family_codes[29].code, 0x28);
    EXPECT_STREQ(qx::onewire_family_codes[66].device, "Swart LCD");
}

} // namespace
