/*
 * Models the clock and reset control registers: writes start and stop oscillators, select the
 * system clock, set the bus dividers, and gate or reset attached peripherals. A write is merged
 * into the present register value, checked against its RegisterSpec and handed to one handler per
 * register; after that the clock limits are checked and listeners hear of changed frequencies.
 * Oscillators become ready later, through scheduler events that run the same checks, so a
 * requested clock switch often completes in an event and not in the write. The selection in cfgr_
 * and the source really in use, sws_, are therefore kept apart, and every frequency is derived
 * from them on demand.
 */
#include "sim/mcu/rcc.hpp"

#include <bit>

#include <stdexcept>
#include <string>

namespace qxsim {

namespace {

// The factory calibration this model's HSI reports in HSICAL.
constexpr uint32_t HSICAL = 0x5C;
constexpr uint32_t HSITRIM_RESET = 16u << 3;
constexpr uint32_t HSITRIM_MASK = 0x1Fu << 3;

// The reset word is 0x5C83, the value register_value builds after reset(): trim 16 << 3 = 0x80,
// HSION and HSIRDY 0x03, and the calibration 0x5C in bits 15:8.
constexpr RegisterSpec CR_REG{"RCC_CR", Rcc::CR, 0x00000083 | (HSICAL << 8), 0x030FFF03, 0xFCF00004};
// MCO (26:24) would put a clock on PA8: not modelled.
constexpr RegisterSpec CFGR_REG{"RCC_CFGR", Rcc::CFGR, 0x00000000, 0x007FFFFF, 0xF8800000};
constexpr RegisterSpec CIR_REG{"RCC_CIR", Rcc::CIR, 0x00000000, 0x009F1F9F, 0xFF60E060};
constexpr uint32_t APB2_BITS = 0x0000FFFD; // AFIO, IOPA..IOPG, ADC1..3, TIM1, SPI1, TIM8, USART1
constexpr uint32_t APB1_BITS =
    0x3AFEC83F;                           // TIM2..7, WWDG, SPI2/3, USART2..5, I2C1/2, USB, CAN, BKP, PWR, DAC
constexpr uint32_t AHB_BITS = 0x00000557; // DMA1, DMA2, SRAM, FLITF, CRC, FSMC, SDIO
// In the reset and enable registers the two masks are complements, so each bit of the word falls
// in exactly one of them.
constexpr RegisterSpec APB2RSTR_REG{"RCC_APB2RSTR", Rcc::APB2RSTR, 0, APB2_BITS, ~APB2_BITS};
constexpr RegisterSpec APB1RSTR_REG{"RCC_APB1RSTR", Rcc::APB1RSTR, 0, APB1_BITS, ~APB1_BITS};
// Reset value 0x14 is bits 2 and 4: the SRAM and FLITF clocks start enabled. reset() takes the
// value from here.
constexpr RegisterSpec AHBENR_REG{"RCC_AHBENR", Rcc::AHBENR, 0x00000014, AHB_BITS, ~AHB_BITS};
constexpr RegisterSpec APB2ENR_REG{"RCC_APB2ENR", Rcc::APB2ENR, 0, APB2_BITS, ~APB2_BITS};
constexpr RegisterSpec APB1ENR_REG{"RCC_APB1ENR", Rcc::APB1ENR, 0, APB1_BITS, ~APB1_BITS};
// The LSE and the RTC clock live in the backup domain (writable only with PWR_CR.DBP): not modelled.
constexpr RegisterSpec BDCR_REG{"RCC_BDCR", Rcc::BDCR, 0x00000000, 0x00000000, 0xFFFE7CF8};
constexpr RegisterSpec CSR_REG{"RCC_CSR", Rcc::CSR, 0x0C000000, 0xFD000003, 0x02FFFFFC};

constexpr uint32_t CFGR_PLL_BITS = 0x003F0000; // PLLSRC, PLLXTPRE, PLLMUL
constexpr uint32_t PLL_MAX_HZ = 72'000'000;
constexpr uint32_t PCLK1_MAX_HZ = 36'000'000;

// Cuts the text to six characters without rounding: 72000000 gives "72.000 MHz" and 128000000
// gives "128.00 MHz".
std::string mhz(uint32_t hz) {
    return std::to_string(hz / 1'000'000.0).substr(0, 6) + " MHz";
}

} // namespace

Rcc::Rcc(Scheduler& scheduler, Flash& flash, IrqSink& irq, uint32_t hse_hz, Timing timing)
    : Peripheral("RCC", BASE, SIZE), scheduler_(scheduler), flash_(flash), irq_(irq), hse_hz_(hse_hz),
      timing_(timing) {
    opt_in_fast_forward();
    flash_.attach_clocks(this);
    reset();
}

// Returns to running from the HSI, which is on and ready at once with no startup event. The reset
// cause flags in csr_flags_ are left alone, since software reads them after the reset;
// record_reset and RMVF change them.
void Rcc::reset() {
    state_changed();
    for (auto& o : osc_) {
        if (o.pending) {
            // A startup event left in the scheduler would later mark an oscillator ready that this
            // reset has turned off, so it is cancelled before its handle is overwritten.
            scheduler_.cancel(o.event);
        }
        o = Oscillator{};
    }
    osc_[OSC_HSI].on = true;
    osc_[OSC_HSI].ready = true;
    cr_trim_ = HSITRIM_RESET;
    hsebyp_ = false;
    csson_ = false;
    cfgr_ = 0;
    sws_ = SW_HSI;
    cir_ = 0;
    apb2rstr_ = 0;
    apb1rstr_ = 0;
    ahbenr_ = AHBENR_REG.reset;
    apb2enr_ = 0;
    apb1enr_ = 0;
    pclk1_over_ = false;
    ahb_without_prefetch_ = false;
    update_irq();
    clocks_changed();
}

// Causes add up over successive resets until software writes RMVF; only power-on replaces what was
// there. Internal causes set PINRSTF as well, because on this chip family an internal reset also
// drives the NRST pin low.
void Rcc::record_reset(ResetCause cause) {
    switch (cause) {
    case ResetCause::POWER_ON:
        csr_flags_ = CSR_PORRSTF | CSR_PINRSTF;
        return;
    case ResetCause::PIN:
        csr_flags_ |= CSR_PINRSTF;
        return;
    case ResetCause::SOFTWARE:
        csr_flags_ |= CSR_SFTRSTF | CSR_PINRSTF;
        return;
    case ResetCause::INDEPENDENT_WATCHDOG:
        csr_flags_ |= CSR_IWDGRSTF | CSR_PINRSTF;
        return;
    case ResetCause::WINDOW_WATCHDOG:
        csr_flags_ |= CSR_WWDGRSTF | CSR_PINRSTF;
        return;
    case ResetCause::LOW_POWER:
        csr_flags_ |= CSR_LPWRRSTF | CSR_PINRSTF;
        return;
    }
}

// --- clock gates and peripheral resets ---------------------------------------------------------------

ClockGate Rcc::register_gate(RccBus bus, unsigned bit) const {
    // The gate points at the live enable and reset registers, so later writes show through it
    // without a new registration, and this object must outlive it. The range check comes first
    // because shifting a 32-bit value by 32 or more is undefined. AHB has no reset register here,
    // hence the null pointer.
    if (bit >= 32) {
        throw std::invalid_argument("Rcc::register_gate: bit out of range");
    }
    switch (bus) {
    case RccBus::AHB:
        return ClockGate{&ahbenr_, nullptr, 1u << bit};
    case RccBus::APB1:
        return ClockGate{&apb1enr_, &apb1rstr_, 1u << bit};
    case RccBus::APB2:
        return ClockGate{&apb2enr_, &apb2rstr_, 1u << bit};
    }
    throw std::invalid_argument("Rcc::register_gate: no such bus");
}

// One bit may serve several peripherals. The list is used both for resets and for clock gate
// notices, so a peripheral that is not attached gets neither from here. Only the pointer is kept:
// the peripheral must stay alive as long as this object may use it.
void Rcc::attach_reset(RccBus bus, unsigned bit, Peripheral& peripheral) {
    if (bit >= 32 || bus == RccBus::AHB) {
        throw std::invalid_argument("Rcc::attach_reset: no such reset bit");
    }
    (bus == RccBus::APB1 ? apb1_resets_ : apb2_resets_)[bit].push_back(&peripheral);
}

// --- register access -----------------------------------------------------------------------------------

uint32_t Rcc::register_value(uint32_t offset) const {
    // Registers are put together from the model's state. write() and state() call this too, so it
    // must stay free of side effects.
    switch (offset) {
    case CR: {
        uint32_t v = cr_trim_ | (HSICAL << 8);
        v |= osc_[OSC_HSI].on ? CR_HSION : 0;
        v |= osc_[OSC_HSI].ready ? CR_HSIRDY : 0;
        v |= osc_[OSC_HSE].on ? CR_HSEON : 0;
        v |= osc_[OSC_HSE].ready ? CR_HSERDY : 0;
        v |= hsebyp_ ? CR_HSEBYP : 0;
        v |= csson_ ? CR_CSSON : 0;
        v |= osc_[OSC_PLL].on ? CR_PLLON : 0;
        v |= osc_[OSC_PLL].ready ? CR_PLLRDY : 0;
        return v;
    }
    case CFGR:
        // SWS shows the source in use, not the one asked for: with SW = PLL while the PLL is still
        // locking, SW reads 10 and SWS still reads 00.
        return cfgr_ | (sws_ << CFGR_SWS_SHIFT);
    case CIR:
        return cir_;
    case APB2RSTR:
        return apb2rstr_;
    case APB1RSTR:
        return apb1rstr_;
    case AHBENR:
        return ahbenr_;
    case APB2ENR:
        return apb2enr_;
    case APB1ENR:
        return apb1enr_;
    case BDCR:
        return 0;
    case CSR:
        return csr_flags_ | (osc_[OSC_LSI].on ? CSR_LSION : 0) | (osc_[OSC_LSI].ready ? CSR_LSIRDY : 0);
    default:
        return 0;
    }
}

uint32_t Rcc::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    if (word_offset > CSR) {
        unimplemented("read", offset, 0);
        return 0;
    }
    return lanes_of(register_value(word_offset), offset, size);
}

// A byte or halfword write is completed with the register's current bits. Clear bits such as those
// of CIR and RMVF are never stored, so the filled-in lanes cannot trigger a clear. The old enable
// and reset words are saved first, because notify_gates works on the difference, and it runs after
// the handlers so that peripherals see the new registers.
void Rcc::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    const auto before = state();
    const uint32_t apb1enr = apb1enr_, apb1rstr = apb1rstr_, apb2enr = apb2enr_, apb2rstr = apb2rstr_;
    write_register(word_offset, merge_lanes(register_value(word_offset), offset, size, value));
    notify_gates(RccBus::APB1, apb1enr, apb1rstr);
    notify_gates(RccBus::APB2, apb2enr, apb2rstr);
    if (state() != before) {
        state_changed();
    }
}

// A snapshot for telling whether a write changed anything. Slots 0 to 9 are the registers; slots
// 10 and 11 add what they do not show, such as a pending startup. Each oscillator takes three
// bits: number 1, on and pending, gives (1 | 4) << 3 = 0x28.
std::array<uint32_t, 12> Rcc::state() const {
    std::array<uint32_t, 12> s{};
    for (uint32_t offset = CR; offset <= CSR; offset += 4) {
        s[offset / 4] = register_value(offset);
    }
    uint32_t oscillators = 0;
    for (unsigned i = 0; i < OSC_COUNT; ++i) {
        oscillators |= (osc_[i].on ? 1u : 0u) << (3 * i) | (osc_[i].ready ? 2u : 0u) << (3 * i) |
                       (osc_[i].pending ? 4u : 0u) << (3 * i);
    }
    s[10] = oscillators;
    s[11] = sws_ | (irq_level_ ? 0x100u : 0u);
    return s;
}

// A model's clock opens and closes with its enable bit and its reset bit.
void Rcc::notify_gates(RccBus bus, uint32_t old_enr, uint32_t old_rstr) {
    const bool apb1 = bus == RccBus::APB1;
    // Enabled and not in reset. Setting an enable bit while the reset bit is set leaves this word
    // unchanged, so the peripheral hears nothing until the reset bit is cleared.
    const uint32_t was = old_enr & ~old_rstr;
    const uint32_t now = apb1 ? apb1enr_ & ~apb1rstr_ : apb2enr_ & ~apb2rstr_;
    auto& attached = apb1 ? apb1_resets_ : apb2_resets_;
    // Each pass clears the lowest set bit: 0b1010 visits bit 1, then bit 3.
    for (uint32_t changed = was ^ now; changed != 0; changed &= changed - 1) {
        const unsigned bit = unsigned(std::countr_zero(changed));
        for (Peripheral* p : attached[bit]) {
            p->clock_gate_changed((now >> bit) & 1);
        }
    }
}

void Rcc::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case CR:
        write_cr(checked_write(CR_REG, value));
        break;
    case CFGR:
        write_cfgr(checked_write(CFGR_REG, value));
        break;
    case CIR:
        write_cir(checked_write(CIR_REG, value));
        break;
    case APB2RSTR:
        write_rstr(RccBus::APB2, checked_write(APB2RSTR_REG, value));
        break;
    case APB1RSTR:
        write_rstr(RccBus::APB1, checked_write(APB1RSTR_REG, value));
        break;
    case AHBENR:
        ahbenr_ = checked_write(AHBENR_REG, value);
        break;
    case APB2ENR:
        apb2enr_ = checked_write(APB2ENR_REG, value);
        break;
    case APB1ENR:
        apb1enr_ = checked_write(APB1ENR_REG, value);
        break;
    case BDCR:
        checked_write(BDCR_REG, value);
        break;
    case CSR:
        write_csr(checked_write(CSR_REG, value));
        break;
    default:
        unimplemented("write", offset, value);
        return;
    }
    // Runs after the handler, so that the limits are judged on the new dividers and source. An
    // unknown offset has already returned.
    check_clocks();
    clocks_changed();
}

void Rcc::write_cr(uint32_t v) {
    // The trim is only stored for reading back; it does not alter HSI_HZ. HSEBYP must be settled
    // before the oscillators below, because source_can_start reads it when the HSE is turned on.
    cr_trim_ = v & HSITRIM_MASK;
    // HSEBYP is taken only while the HSE is off (judged before this write's HSEON takes effect).
    if (((v & CR_HSEBYP) != 0) != hsebyp_) {
        if (osc_[OSC_HSE].on) {
            violation("RCC_CR: HSEBYP changed while HSEON is set");
        } else {
            hsebyp_ = (v & CR_HSEBYP) != 0;
        }
    }
    csson_ = (v & CR_CSSON) != 0;

    // A clock that the system clock runs from (or is about to) cannot be stopped: the bit stays set.
    const bool hsi = (v & CR_HSION) || used_by_system_clock(OSC_HSI);
    const bool hse = (v & CR_HSEON) || used_by_system_clock(OSC_HSE);
    const bool pll = (v & CR_PLLON) || used_by_system_clock(OSC_PLL);
    // Checked only as the PLL goes from off to on. pllclk_hz works from the configuration alone,
    // so it already gives the future output: 8 MHz times 16 would be reported as 128 MHz.
    if (pll && !osc_[OSC_PLL].on && pllclk_hz() > PLL_MAX_HZ) {
        violation("RCC: PLL enabled with an output of " + mhz(pllclk_hz()) + ", above 72 MHz");
    }
    // The inputs go before the PLL, so that refresh_pll sees their new state when the PLL is
    // switched on.
    set_oscillator(OSC_HSI, hsi);
    set_oscillator(OSC_HSE, hse);
    set_oscillator(OSC_PLL, pll);
    try_switch();
}

void Rcc::write_cfgr(uint32_t v) {
    // SWS is dropped because register_value ORs it in from sws_; a stored copy would mix with the
    // current value.
    uint32_t next = v & ~(0x3u << CFGR_SWS_SHIFT);
    // PLLSRC, PLLXTPRE and PLLMUL can be written only while the PLL is off.
    if ((next & CFGR_PLL_BITS) != (cfgr_ & CFGR_PLL_BITS) && osc_[OSC_PLL].on) {
        violation("RCC_CFGR: PLL configuration changed while PLLON is set");
        // Only the PLL fields fall back to their old values; the rest of the write still takes
        // effect.
        next = (next & ~CFGR_PLL_BITS) | (cfgr_ & CFGR_PLL_BITS);
    }
    // USBPRE cannot be cleared while the USB clock is enabled.
    if ((cfgr_ & CFGR_USBPRE) && !(next & CFGR_USBPRE) && (apb1enr_ & (1u << APB1_USB))) {
        next |= CFGR_USBPRE;
    }
    if ((next & CFGR_SW) == 3) {
        violation("RCC_CFGR: SW = 11 is not allowed");
        // The previous selection is kept, so cfgr_ never holds 3, which has no entry in the source
        // table of try_switch.
        next = (next & ~CFGR_SW) | (cfgr_ & CFGR_SW);
    }
    cfgr_ = next;
    try_switch();
}

// Flags sit in the low bits, enables 8 bits up and clear bits 16 up. Flags come from cir_, never
// from the written value, so software can clear but not set them. With cir_ = 0x0101, writing
// 0x00010100 clears the flag, keeps the enable and leaves 0x0100.
void Rcc::write_cir(uint32_t v) {
    const uint32_t flags_mask = 0x1F | CIR_CSSF;
    uint32_t flags = cir_ & flags_mask;
    flags &= ~((v >> CIR_CLEAR_SHIFT) & 0x1F);
    if (v & CIR_CSSC) {
        flags &= ~CIR_CSSF;
    }
    cir_ = flags | (v & (0x1Fu << CIR_IE_SHIFT));
    update_irq();
}

void Rcc::write_rstr(RccBus bus, uint32_t v) {
    uint32_t& reg = bus == RccBus::APB1 ? apb1rstr_ : apb2rstr_;
    auto& resets = bus == RccBus::APB1 ? apb1_resets_ : apb2_resets_;
    // Only a 0 to 1 change resets: with 0b01 stored, writing 0b11 resets bit 1 alone. The register
    // is updated before the reset calls, so gates already read as closed during them.
    const uint32_t rising = v & ~reg;
    reg = v;
    // The peripheral is held in reset while its bit is set; the gate keeps it inaccessible meanwhile.
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(rising & (1u << bit))) {
            continue;
        }
        for (Peripheral* p : resets[bit]) {
            p->reset();
        }
    }
}

void Rcc::write_csr(uint32_t v) {
    if (v & CSR_RMVF) {
        csr_flags_ = 0;
    }
    set_oscillator(OSC_LSI, (v & CSR_LSION) != 0);
}

// --- oscillators and the system clock switch -----------------------------------------------------------

cycles_t Rcc::startup_of(Osc osc) const {
    switch (osc) {
    case OSC_HSI:
        return timing_.hsi_startup;
    case OSC_HSE:
        return timing_.hse_startup;
    case OSC_PLL:
        return timing_.pll_lock;
    default:
        return timing_.lsi_startup;
    }
}

// An HSE that cannot start stays on without ever becoming ready. The PLL needs its input ready,
// not merely switched on.
bool Rcc::source_can_start(Osc osc) const {
    switch (osc) {
    case OSC_HSE:
        // With the oscillator bypassed, OSC_IN expects an external clock; a crystal gives none.
        return hse_hz_ != 0 && !hsebyp_;
    case OSC_PLL:
        return (cfgr_ & CFGR_PLLSRC) ? osc_[OSC_HSE].ready : osc_[OSC_HSI].ready;
    default:
        return true;
    }
}

// The HSI and PLL are held as soon as SW selects them, but the HSE only once it really drives the
// system clock, directly or through the PLL. An HSE that is selected but not yet ready can still
// be turned off.
bool Rcc::used_by_system_clock(Osc osc) const {
    const unsigned sw = cfgr_ & CFGR_SW;
    const bool pll_used = sws_ == SW_PLL || sw == SW_PLL;
    switch (osc) {
    case OSC_HSI:
        return sws_ == SW_HSI || sw == SW_HSI || (pll_used && !(cfgr_ & CFGR_PLLSRC));
    case OSC_HSE:
        return sws_ == SW_HSE || (sws_ == SW_PLL && (cfgr_ & CFGR_PLLSRC));
    case OSC_PLL:
        return pll_used;
    default:
        return false;
    }
}

void Rcc::set_oscillator(Osc osc, bool on) {
    Oscillator& o = osc_[osc];
    // Without this return, each CR write that leaves HSEON set would start the startup time again.
    if (o.on == on) {
        return;
    }
    o.on = on;
    if (!on) {
        if (o.pending) {
            scheduler_.cancel(o.event);
            o.pending = false;
        }
        o.ready = false;
    } else if (osc != OSC_PLL && source_can_start(osc)) {
        o.pending = true;
        o.event = scheduler_.schedule_at(scheduler_.time() + startup_of(osc),
                                         [this, osc] { oscillator_ready(osc); });
    }
    if (osc == OSC_HSI || osc == OSC_HSE || osc == OSC_PLL) {
        // A change of the HSI or HSE may give the PLL its input or take it away. The PLL's own
        // start is also left to this call, which is why the branch above excludes it.
        refresh_pll();
    }
}

// Brings the PLL in line with its input and may be called at any time: a PLL that is ready or
// already locking is not started again.
void Rcc::refresh_pll() {
    Oscillator& pll = osc_[OSC_PLL];
    if (!pll.on) {
        return;
    }
    if (!source_can_start(OSC_PLL)) {
        // Its input has stopped: the PLL loses lock and locks again once the input is back.
        if (pll.pending) {
            scheduler_.cancel(pll.event);
            pll.pending = false;
        }
        pll.ready = false;
        return;
    }
    if (!pll.ready && !pll.pending) {
        pll.pending = true;
        pll.event = scheduler_.schedule_at(scheduler_.time() + timing_.pll_lock,
                                           [this] { oscillator_ready(OSC_PLL); });
    }
}

// The order matters: ready is set first because refresh_pll and try_switch test it, and the limits
// are checked after a possible switch. An HSE event can thus start the PLL lock, whose own event
// later performs the switch.
void Rcc::oscillator_ready(Osc osc) {
    state_changed();
    Oscillator& o = osc_[osc];
    o.pending = false;
    o.ready = true;
    static constexpr uint32_t FLAG[OSC_COUNT] = {CIR_HSIRDY, CIR_HSERDY, CIR_PLLRDY, CIR_LSIRDY};
    // A ready flag is set only while its interrupt is enabled.
    if (cir_ & (FLAG[osc] << CIR_IE_SHIFT)) {
        cir_ |= FLAG[osc];
    }
    refresh_pll();
    try_switch();
    check_clocks();
    update_irq();
    clocks_changed();
}

// Called whenever the selection or a source may have changed; it does nothing until both allow the
// switch.
void Rcc::try_switch() {
    const unsigned sw = cfgr_ & CFGR_SW;
    if (sw == sws_ || sw == 3) {
        return;
    }
    static constexpr Osc SOURCE[3] = {OSC_HSI, OSC_HSE, OSC_PLL};
    // The switch waits for the selected source to be ready, then SWS follows.
    if (!osc_[SOURCE[sw]].ready) {
        return;
    }
    // Set before sysclk_hz is read, so that the flash wait states are judged at the new frequency.
    sws_ = sw;
    const uint32_t sysclk = sysclk_hz();
    if (Flash::required_latency(sysclk) > flash_.latency()) {
        violation("RCC: SYSCLK switched to " + mhz(sysclk) + " with " + std::to_string(flash_.latency()) +
                  " flash wait states (needs " + std::to_string(Flash::required_latency(sysclk)) + ")");
    }
}

// Each limit is reported when it is first crossed, and again only after it has been met in
// between. At 72 MHz HCLK, an APB1 divider of 1 gives 72 MHz and is reported; a divider of 2 gives
// exactly 36 MHz and passes.
void Rcc::check_clocks() {
    const bool pclk1_over = pclk1_hz() > PCLK1_MAX_HZ;
    if (pclk1_over && !pclk1_over_) {
        violation("RCC: PCLK1 at " + mhz(pclk1_hz()) + ", above 36 MHz");
    }
    pclk1_over_ = pclk1_over;
    // The prefetch buffer must stay on while the AHB prescaler divides.
    const bool ahb_without_prefetch = hclk_hz() != sysclk_hz() && !flash_.prefetch_enabled();
    if (ahb_without_prefetch && !ahb_without_prefetch_) {
        violation("RCC: AHB prescaler used with the flash prefetch buffer off");
    }
    ahb_without_prefetch_ = ahb_without_prefetch;
}

// Listeners run only when one of these four frequencies differs. The ADC and USB clocks are not
// among them, so a write that changes only ADCPRE or USBPRE notifies nobody.
void Rcc::clocks_changed() {
    const std::array<uint32_t, 4> now{sysclk_hz(), hclk_hz(), pclk1_hz(), pclk2_hz()};
    if (now == frequencies_) {
        return;
    }
    frequencies_ = now;
    for (auto& l : clock_listeners_) {
        l();
    }
}

void Rcc::update_irq() {
    // A flag counts only with its enable bit, 8 places up: 0x0404 gives 0x04 & 0x04, so the line
    // is high. The mask 0x1F keeps CSSF out of this interrupt.
    const bool level = (cir_ & 0x1F & (cir_ >> CIR_IE_SHIFT)) != 0;
    if (level == irq_level_) {
        return;
    }
    irq_level_ = level;
    irq_.set_irq_line(IRQ, level);
}

// --- frequencies ------------------------------------------------------------------------------------------

uint32_t Rcc::pll_input_hz() const {
    if (!(cfgr_ & CFGR_PLLSRC)) {
        return HSI_HZ / 2;
    }
    return (cfgr_ & CFGR_PLLXTPRE) ? hse_hz_ / 2 : hse_hz_;
}

uint32_t Rcc::pllclk_hz() const {
    // Field 0 means times 2 and 7 means times 9, so an 8 MHz HSE gives 72 MHz. Fields 14 and 15
    // both mean times 16.
    const unsigned field = (cfgr_ >> CFGR_PLLMUL_SHIFT) & 0xF;
    const unsigned mul = field == 0xF ? 16 : field + 2;
    return pll_input_hz() * mul;
}

uint32_t Rcc::source_hz(unsigned sw) const {
    switch (sw) {
    case SW_HSE:
        return hse_hz_;
    case SW_PLL:
        return pllclk_hz();
    default:
        return HSI_HZ;
    }
}

uint32_t Rcc::sysclk_hz() const {
    return source_hz(sws_);
}

namespace {
unsigned apb_divider(unsigned field) {
    // Fields 0 to 3 do not divide; 4, 5, 6 and 7 give 2, 4, 8 and 16.
    return field < 4 ? 1 : 2u << (field - 4);
}
} // namespace

// Fills the cached bus clocks and stores cfgr_ and sws_ beside them, the register state the
// results belong to.
void Rcc::work_out_bus_clocks() const {
    static constexpr unsigned DIV[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    BusClocks& c = bus_clocks_;
    c.cfgr = cfgr_;
    c.sws = sws_;
    const unsigned field = (cfgr_ >> CFGR_HPRE_SHIFT) & 0xF;
    // The AHB table has no 32: field 11 divides by 16 and field 12 by 64.
    c.hclk = field < 8 ? sysclk_hz() : sysclk_hz() / DIV[field - 8];
    const unsigned div1 = apb_divider((cfgr_ >> CFGR_PPRE1_SHIFT) & 0x7);
    const unsigned div2 = apb_divider((cfgr_ >> CFGR_PPRE2_SHIFT) & 0x7);
    // At 72 MHz HCLK, a divider of 4 gives PCLK1 = 18 MHz and a timer clock of 72 / 2 = 36 MHz.
    c.pclk1 = c.hclk / div1;
    c.pclk2 = c.hclk / div2;
    // With the APB prescaler dividing, the timers run at twice the APB clock: HCLK / (divider / 2).
    c.tim_pclk1 = div1 == 1 ? c.hclk : c.hclk / (div1 / 2);
    c.tim_pclk2 = div2 == 1 ? c.hclk : c.hclk / (div2 / 2);
}

uint32_t Rcc::hclk_hz() const {
    return bus_clocks().hclk;
}

uint32_t Rcc::pclk1_hz() const {
    return bus_clocks().pclk1;
}

uint32_t Rcc::pclk2_hz() const {
    return bus_clocks().pclk2;
}

uint32_t Rcc::tim_pclk1_hz() const {
    return bus_clocks().tim_pclk1;
}

uint32_t Rcc::tim_pclk2_hz() const {
    return bus_clocks().tim_pclk2;
}

uint32_t Rcc::adcclk_hz() const {
    // ADCPRE 0 to 3 divides by 2, 4, 6 or 8: 72 MHz with field 2 gives 12 MHz.
    return pclk2_hz() / (2 * (((cfgr_ >> CFGR_ADCPRE_SHIFT) & 0x3) + 1));
}

uint32_t Rcc::usbclk_hz() const {
    // With USBPRE clear the PLL output is divided by 1.5, done in integers as times 2 over 3: 72
    // MHz gives 48 MHz.
    return (cfgr_ & CFGR_USBPRE) ? pllclk_hz() : pllclk_hz() * 2 / 3;
}

} // namespace qxsim
