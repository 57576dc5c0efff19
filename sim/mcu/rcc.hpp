#pragma once
// The reset and clock control (RCC) at 0x40021000 of the STM32F103 high-density part: the three
// system clock sources (HSI 8 MHz RC, HSE crystal, PLL), the bus prescalers, the peripheral clock
// enables and resets, the ready interrupts and the reset-cause flags. The oscillators take their
// start-up time on the virtual clock; the system clock switches only to a ready source.
#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/clock_tree.hpp"
#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/mcu/flash.hpp"

namespace qxsim {

enum class RccBus : uint8_t { AHB, APB1, APB2 };

// What caused a system reset, as RCC_CSR records it.
enum class ResetCause : uint8_t {
    POWER_ON,             // power-on or brown-out reset: PORRSTF
    PIN,                  // a low level on NRST: PINRSTF
    SOFTWARE,             // SYSRESETREQ: SFTRSTF
    INDEPENDENT_WATCHDOG, // IWDGRSTF
    WINDOW_WATCHDOG,      // WWDGRSTF
    LOW_POWER,            // entering Standby or Stop with the reset option bytes: LPWRRSTF
};

// Start-up times on the virtual clock, from the datasheet's typical and maximum figures.
struct RccTiming {
    cycles_t hsi_startup = ticks_from_us(2);
    cycles_t hse_startup = ticks_from_ms(2); // an 8 MHz crystal
    cycles_t pll_lock = ticks_from_us(200);
    cycles_t lsi_startup = ticks_from_us(85);
};

class Rcc : public Peripheral, public ClockTree {
  public:
    static constexpr uint32_t BASE = 0x40021000;
    static constexpr uint32_t SIZE = 0x400;
    static constexpr unsigned IRQ = 5; // RCC global interrupt
    static constexpr uint32_t HSI_HZ = 8'000'000;

    static constexpr uint32_t CR = 0x00;
    static constexpr uint32_t CFGR = 0x04;
    static constexpr uint32_t CIR = 0x08;
    static constexpr uint32_t APB2RSTR = 0x0C;
    static constexpr uint32_t APB1RSTR = 0x10;
    static constexpr uint32_t AHBENR = 0x14;
    static constexpr uint32_t APB2ENR = 0x18;
    static constexpr uint32_t APB1ENR = 0x1C;
    static constexpr uint32_t BDCR = 0x20;
    static constexpr uint32_t CSR = 0x24;

    // CR
    static constexpr uint32_t CR_HSION = 1u << 0;
    static constexpr uint32_t CR_HSIRDY = 1u << 1;
    static constexpr uint32_t CR_HSEON = 1u << 16;
    static constexpr uint32_t CR_HSERDY = 1u << 17;
    static constexpr uint32_t CR_HSEBYP = 1u << 18;
    static constexpr uint32_t CR_CSSON = 1u << 19;
    static constexpr uint32_t CR_PLLON = 1u << 24;
    static constexpr uint32_t CR_PLLRDY = 1u << 25;
    // CFGR
    static constexpr uint32_t CFGR_SW = 0x3;
    static constexpr uint32_t CFGR_SWS_SHIFT = 2;
    static constexpr uint32_t CFGR_HPRE_SHIFT = 4;
    static constexpr uint32_t CFGR_PPRE1_SHIFT = 8;
    static constexpr uint32_t CFGR_PPRE2_SHIFT = 11;
    static constexpr uint32_t CFGR_ADCPRE_SHIFT = 14;
    static constexpr uint32_t CFGR_PLLSRC = 1u << 16;
    static constexpr uint32_t CFGR_PLLXTPRE = 1u << 17;
    static constexpr uint32_t CFGR_PLLMUL_SHIFT = 18;
    static constexpr uint32_t CFGR_USBPRE = 1u << 22;
    static constexpr uint32_t SW_HSI = 0, SW_HSE = 1, SW_PLL = 2;
    // CIR: flags in 4:0 (LSI, LSE, HSI, HSE, PLL), enables at +8, clear bits at +16
    static constexpr uint32_t CIR_LSIRDY = 1u << 0;
    static constexpr uint32_t CIR_LSERDY = 1u << 1;
    static constexpr uint32_t CIR_HSIRDY = 1u << 2;
    static constexpr uint32_t CIR_HSERDY = 1u << 3;
    static constexpr uint32_t CIR_PLLRDY = 1u << 4;
    static constexpr uint32_t CIR_CSSF = 1u << 7;
    static constexpr unsigned CIR_IE_SHIFT = 8;
    static constexpr unsigned CIR_CLEAR_SHIFT = 16;
    static constexpr uint32_t CIR_CSSC = 1u << 23;
    // APB1ENR bit of the USB clock (USBPRE may not be cleared while it is set)
    static constexpr unsigned APB1_USB = 23;
    // CSR
    static constexpr uint32_t CSR_LSION = 1u << 0;
    static constexpr uint32_t CSR_LSIRDY = 1u << 1;
    static constexpr uint32_t CSR_RMVF = 1u << 24;
    static constexpr uint32_t CSR_PINRSTF = 1u << 26;
    static constexpr uint32_t CSR_PORRSTF = 1u << 27;
    static constexpr uint32_t CSR_SFTRSTF = 1u << 28;
    static constexpr uint32_t CSR_IWDGRSTF = 1u << 29;
    static constexpr uint32_t CSR_WWDGRSTF = 1u << 30;
    static constexpr uint32_t CSR_LPWRRSTF = 1u << 31;
    static constexpr uint32_t CSR_RESET_FLAGS = 0xFC000000;

    using Timing = RccTiming;

    // hse_hz: the crystal on OSC_IN/OSC_OUT, 0 when none is fitted (HSE never gets ready). The flash
    // interface supplies the wait states the system clock switch is checked against; the RCC gives it
    // the clock tree in return. The model starts as after power-on (PORRSTF and PINRSTF set).
    Rcc(Scheduler& scheduler, Flash& flash, IrqSink& irq, uint32_t hse_hz = 8'000'000, Timing timing = {});

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    // A system reset: every register back to its reset value except the reset flags in CSR (and the
    // backup-domain BDCR, which only a backup-domain reset clears). Peripherals held in reset are released.
    void reset() override;

    // Records the cause of a reset in CSR. A power-on reset replaces the flags with PORRSTF | PINRSTF;
    // the others add their own flag and PINRSTF: every internal reset source of the STM32F1 drives
    // the NRST pin low through the reset pulse generator, so the pin flag is set with it (the same
    // reason the power-on value of CSR carries PINRSTF).
    void record_reset(ResetCause cause);
    uint32_t reset_flags() const { return csr_flags_; }
    // True once the firmware has cleared the flags with RMVF (how it asks the bootloader to stay).
    bool reset_flags_clear() const { return csr_flags_ == 0; }

    // A clock gate for Peripheral::set_clock_gate, read directly from the enable and reset registers
    // (see ClockGate): open while the enable bit is set and the reset bit (APB buses) is clear, so a
    // peripheral held in reset is not accessible. Valid as long as this RCC lives.
    ClockGate register_gate(RccBus bus, unsigned bit) const;
    // Registers the model that the reset bit `bit` of APB1RSTR/APB2RSTR resets (AHB has no reset register).
    void attach_reset(RccBus bus, unsigned bit, Peripheral& peripheral);

    // ClockTree
    uint32_t sysclk_hz() const override;
    uint32_t hclk_hz() const override;
    uint32_t pclk1_hz() const override;
    uint32_t pclk2_hz() const override;
    // The timer kernel clocks: the APB clock, doubled when the APB prescaler divides.
    uint32_t tim_pclk1_hz() const;
    uint32_t tim_pclk2_hz() const;
    uint32_t adcclk_hz() const;
    // The PLL output (whether locked or not) and the USB clock derived from it.
    uint32_t pllclk_hz() const;
    uint32_t usbclk_hz() const;
    // The USB clock as the USB peripheral receives it: 0 while the PLL is not locked.
    uint32_t usb_kernel_clock_hz() const { return osc_[OSC_PLL].ready ? usbclk_hz() : 0; }
    // The source the system clock runs from (SWS).
    unsigned system_clock_source() const { return sws_; }
    // Reads have no side effects and return register state only.
    bool stable_read(uint32_t offset) const override { return (offset & ~3u) <= CSR; }
    // Called after every change of the derived frequencies (a switch, a prescaler write).
    void on_clock_change(std::function<void()> listener) { clock_listeners_.push_back(std::move(listener)); }

  private:
    enum Osc : unsigned { OSC_HSI, OSC_HSE, OSC_PLL, OSC_LSI, OSC_COUNT };
    struct Oscillator {
        bool on = false;
        bool ready = false;
        Scheduler::EventId event = 0;
        bool pending = false;
    };

    uint32_t register_value(uint32_t offset) const;
    // What a bus write can change, compared around each write for the fast-forward's state generation.
    std::array<uint32_t, 12> state() const;
    void notify_gates(RccBus bus, uint32_t old_enr, uint32_t old_rstr);
    void write_register(uint32_t offset, uint32_t value);
    void write_cr(uint32_t value);
    void write_cfgr(uint32_t value);
    void write_cir(uint32_t value);
    void write_rstr(RccBus bus, uint32_t value);
    void write_csr(uint32_t value);

    void set_oscillator(Osc osc, bool on);
    void refresh_pll();
    void oscillator_ready(Osc osc);
    cycles_t startup_of(Osc osc) const;
    bool source_can_start(Osc osc) const;
    bool used_by_system_clock(Osc osc) const;
    void try_switch();
    void clocks_changed();
    void check_clocks();
    void update_irq();
    uint32_t source_hz(unsigned sw) const;
    uint32_t pll_input_hz() const;
    // The bus and timer clocks, a function of CFGR and SWS alone (the HSE frequency is fixed):
    // worked out again only when one of them changed, as the models ask for them often (a timer's
    // input filter at every edge of its pin).
    struct BusClocks {
        uint32_t cfgr = 0;
        unsigned sws = ~0u; // none worked out yet
        uint32_t hclk = 0, pclk1 = 0, pclk2 = 0, tim_pclk1 = 0, tim_pclk2 = 0;
    };
    const BusClocks& bus_clocks() const {
        if (bus_clocks_.cfgr != cfgr_ || bus_clocks_.sws != sws_) {
            work_out_bus_clocks();
        }
        return bus_clocks_;
    }
    void work_out_bus_clocks() const;
    mutable BusClocks bus_clocks_;

    Scheduler& scheduler_;
    Flash& flash_;
    IrqSink& irq_;
    uint32_t hse_hz_;
    Timing timing_;

    std::array<Oscillator, OSC_COUNT> osc_{};
    uint32_t cr_trim_ = 0; // HSITRIM, bits 7:3
    bool hsebyp_ = false;
    bool csson_ = false;
    uint32_t cfgr_ = 0; // SWS kept apart in sws_
    unsigned sws_ = SW_HSI;
    uint32_t cir_ = 0;
    uint32_t apb2rstr_ = 0;
    uint32_t apb1rstr_ = 0;
    uint32_t ahbenr_ = 0;
    uint32_t apb2enr_ = 0;
    uint32_t apb1enr_ = 0;
    uint32_t csr_flags_ = CSR_PORRSTF | CSR_PINRSTF;
    bool irq_level_ = false;
    std::array<uint32_t, 4> frequencies_{}; // SYSCLK, HCLK, PCLK1, PCLK2 as last announced
    bool pclk1_over_ = false;
    bool ahb_without_prefetch_ = false;
    std::array<std::vector<Peripheral*>, 32> apb1_resets_{};
    std::array<std::vector<Peripheral*>, 32> apb2_resets_{};
    std::vector<std::function<void()>> clock_listeners_;
};

} // namespace qxsim
