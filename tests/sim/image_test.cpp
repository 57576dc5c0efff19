// The firmware image as the bootloader and the flashing tools see it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim/cpu/elf.hpp"

namespace {

using qxsim::Image;

// The image starts 8 KiB above the flash base at 0x08000000. IMAGE_END is exclusive, 0x08040000
// for 256 KiB.
constexpr uint32_t IMAGE_BASE = 0x08002000;
constexpr uint32_t IMAGE_END = 0x08000000 + 256 * 1024;
// Entry 0 holds the initial stack pointer and entries 1 to 15 the system exceptions, so peripheral
// interrupt n sits at entry 16 + n.
constexpr unsigned SYSTEM_ENTRIES = 16;
constexpr unsigned PERIPHERAL_ENTRIES = 68;

class ImageTest : public ::testing::Test {
  protected:
    void SetUp() override { image_ = qxsim::load_image(QX_DEFAULT_FIRMWARE); }

    // The byte at `address` of the image (0xFF, erased flash, outside every segment).
    uint8_t byte(uint32_t address) const {
        for (const auto& s : image_.segments) {
            // The lower bound is tested first so that the unsigned subtraction can't wrap.
            // Comparing the offset with the size also avoids computing a segment end.
            if (address >= s.address && address - s.address < s.bytes.size()) {
                return s.bytes[address - s.address];
            }
        }
        return 0xFF;
    }
    uint32_t word(uint32_t address) const {
        // Little-endian. The top byte is widened before its shift because a value of 0x80 or more
        // shifted by 24 would not fit an int.
        return byte(address) | byte(address + 1) << 8 | byte(address + 2) << 16 |
               uint32_t(byte(address + 3)) << 24;
    }
    uint16_t halfword(uint32_t address) const { return uint16_t(byte(address) | byte(address + 1) << 8); }
    uint32_t vector(unsigned entry) const { return word(IMAGE_BASE + 4 * entry); }
    // A Thumb function's vector entry.
    uint32_t thumb(const char* name) const {
        const uint32_t address = image_.address_of(name);
        // address_of gives 0 for a name the image lacks. The check doesn't stop the test, so the
        // caller's own comparison then runs against 1.
        EXPECT_NE(address, 0u) << name;
        return address | 1;
    }

    Image image_;
};

TEST_F(ImageTest, LiesInTheFlashBehindTheBootloader) {
    ASSERT_FALSE(image_.segments.empty());
    for (const auto& s : image_.segments) {
        EXPECT_GE(s.address, IMAGE_BASE);
        EXPECT_LE(s.address + s.bytes.size(), IMAGE_END);
    }
}

TEST_F(ImageTest, VectorTableStartsTheImage) {
    // The first word is loaded into the stack pointer at reset: 48 KiB above the RAM base
    // 0x20000000.
    EXPECT_EQ(vector(0), 0x2000C000u);
    EXPECT_EQ(vector(1), thumb("reset_handler"));
    EXPECT_GE(vector(1), IMAGE_BASE);
    EXPECT_LT(vector(1), IMAGE_END);
    for (unsigned reserved : {7u, 8u, 9u, 10u, 13u}) {
        EXPECT_EQ(vector(reserved), 0u) << reserved;
    }
    EXPECT_EQ(vector(15), thumb("sys_tick_handler"));

    // Numbers here are interrupt numbers without the 16 system entries, so 20 is looked up at
    // table entry 36.
    const struct {
        unsigned irq;
        const char* handler;
    } own[] = {{20, "usb_lp_can_rx0_isr"},
               {25, "tim1_up_isr"},
               {28, "tim2_isr"},
               {37, "usart1_isr"},
               {50, "tim5_isr"}};
    unsigned redirected = 0;
    for (unsigned irq = 0; irq < PERIPHERAL_ENTRIES; ++irq) {
        const char* expected = "isr_handler";
        for (const auto& o : own) {
            if (o.irq == irq) {
                expected = o.handler;
            }
        }
        redirected += std::string(expected) == "isr_handler";
        EXPECT_EQ(vector(SYSTEM_ENTRIES + irq), thumb(expected)) << "interrupt " << irq;
    }
    // 68 entries less the 5 in `own`. A row with a duplicate or out-of-range number would match no
    // entry of its own and shift this count.
    EXPECT_EQ(redirected, 63u);
}

TEST_F(ImageTest, FaultsStopAndOtherSystemExceptionsReturn) {
    constexpr uint16_t BRANCH_TO_ITSELF = 0xE7FE; // b .
    constexpr uint16_t RETURN = 0x4770;           // bx lr
    for (unsigned fault : {3u, 4u, 5u, 6u}) {
        // Bit 0 of a vector marks Thumb code and is no part of the address, so it is masked off
        // before the opcode is read.
        EXPECT_EQ(halfword(vector(fault) & ~1u), BRANCH_TO_ITSELF) << "entry " << fault;
    }
    for (unsigned quiet : {2u, 11u, 12u, 14u}) {
        EXPECT_EQ(halfword(vector(quiet) & ~1u), RETURN) << "entry " << quiet;
    }
}

TEST_F(ImageTest, CLibraryLinksWithoutStdio) {
    // strtol, atof, calloc and free are used; none of them may bring the C library's stdio in.
    ASSERT_NE(image_.address_of("strtod"), 0u);
    ASSERT_NE(image_.address_of("calloc"), 0u);
    // The two names found above show that the symbol lookup works, so a 0 here does mean the
    // function was not linked.
    for (const char* stdio : {"_vfprintf_r", "fiprintf", "__swsetup_r", "_fflush_r", "abort", "_write_r"}) {
        EXPECT_EQ(image_.address_of(stdio), 0u) << stdio;
    }
}

TEST_F(ImageTest, BinaryIsTheFlashImageFromTheVectorTableOn) {
    const std::string elf = QX_DEFAULT_FIRMWARE;
    // Cuts a four-character suffix such as .elf. If the file can't be opened the string is empty
    // and the size check below fails.
    std::ifstream file(elf.substr(0, elf.size() - 4) + ".bin", std::ios::binary);
    const std::string bin{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(bin.size(), 4 * (SYSTEM_ENTRIES + PERIPHERAL_ENTRIES));
    EXPECT_LE(bin.size(), IMAGE_END - IMAGE_BASE);
    for (uint32_t i = 0; i < bin.size(); ++i) {
        // The cast matters where char is signed. Gaps between segments must hold 0xFF in the
        // binary, as byte() returns that for them.
        if (uint8_t(bin[i]) != byte(IMAGE_BASE + i)) {
            FAIL() << "byte " << i << " of the binary differs from the ELF's load image";
        }
    }
}

} // namespace
