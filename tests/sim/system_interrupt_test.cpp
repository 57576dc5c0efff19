// Peripheral interrupts without a vector of their own, on the real image.
#include <gtest/gtest.h>

#include "sim/cpu/cpu.hpp"
#include "sim/cpu/scs.hpp"
#include "sim/mcu/rcc.hpp"
#include "tests/sim/board_fixture.hpp"

namespace qx_test {
namespace {

constexpr uint32_t NVIC_ISER = 0x100;
constexpr uint32_t NVIC_ISPR = 0x200;

class SystemInterrupt : public BoardTest {
  protected:
    // Enables and pends interrupt `irq` as a peripheral raising its line would.
    void raise(unsigned irq) {
        qxsim::Scs& scs = board().cpu().scs();
        scs.write(NVIC_ISER + 4 * (irq / 32), 4, 1u << (irq % 32));
        scs.write(NVIC_ISPR + 4 * (irq / 32), 4, 1u << (irq % 32));
    }
    uint32_t symbol(const char* name) {
        const uint32_t address = board().cpu().image().address_of(name);
        EXPECT_NE(address, 0u) << name;
        return address;
    }
};

TEST_F(SystemInterrupt, UnexpectedInterruptStopsTheFirmwareInTheTrap) {
    boot();
    constexpr unsigned EXTI0 = 6;
    raise(EXTI0);
    board().run_for(ticks_from_ms(1));
    expect_firmware_stop();
    EXPECT_EQ(board().last_stop(), qxsim::BoardStop::FAULT);
    EXPECT_NE(board().fault_report().find("isr_handler"), std::string::npos) << board().fault_report();
    // Nothing else runs any more: the console stays silent.
    board().console_type("help\r");
    board().run_for(ticks_from_ms(5));
    EXPECT_EQ(wait_quiet(), "");
}

TEST_F(SystemInterrupt, InstalledHandlerRunsAndReturnsToTheFirmware) {
    boot();
    // Interrupt 40 is bit 8 of the second active-bit register. Its handler here is the line
    // editor's set-up, which empties the line and redraws the prompt: visible on the console.
    constexpr unsigned IRQ = 40;
    board().cpu().write32(symbol("qx::interrupt_table") + 4 * IRQ, symbol("qx::terminal_setup()") | 1);
    type("abc");
    wait_quiet();
    raise(IRQ);
    EXPECT_EQ(wait_quiet(), HIZ_PROMPT);
    EXPECT_NE(command("help").find("available commands:"), std::string::npos);
}

} // namespace
} // namespace qx_test

namespace qx_test {
namespace {

constexpr uint32_t RCC_CSR = 0x24, RCC_CSR_RMVF = 1u << 24;
constexpr uint32_t SCB_AIRCR = 0xD0C, AIRCR_VECTKEY = 0x05FAu << 16, AIRCR_VECTRESET = 1u << 0;

using SystemReset = BoardTest;

TEST_F(SystemReset, CoreResetWithTheResetFlagsClearedEntersTheBootloader) {
    boot();
    board().rcc().write(RCC_CSR, 4, RCC_CSR_RMVF);
    board().cpu().scs().write(SCB_AIRCR, 4, AIRCR_VECTKEY | AIRCR_VECTRESET);
    expect_firmware_stop();
    EXPECT_EQ(board().run_for(ticks_from_ms(1)), qxsim::BoardStop::BOOTLOADER);
    EXPECT_NE(board().bootloader_report().find("bootloader"), std::string::npos);
}

TEST_F(SystemReset, CoreResetWithAResetFlagSetStartsTheImageAgain) {
    boot();
    board().cpu().scs().write(SCB_AIRCR, 4, AIRCR_VECTKEY | AIRCR_VECTRESET);
    EXPECT_TRUE(wait_for(BANNER_LIGHT, ticks_from_ms(100)));
    EXPECT_TRUE(wait_for(HIZ_PROMPT, ticks_from_ms(1000)));
    EXPECT_EQ(board().system_resets(), 0u);
}

} // namespace
} // namespace qx_test
