/*
 * Models port pins as drivers and listeners on board nets, and AFIO as the block that overrides
 * debug pins and announces remaps. A register write or a peripheral signal changes what
 * compute_drive() returns, drive_pin() puts that on the net, and the net's update comes back
 * through sample_input() to the Schmitt bit, the input net and IDR. Configuration listeners run
 * last, once registers and nets agree. Afio holds references to ports A and B and takes over their
 * debug pins from its constructor on, so both ports must exist first and outlive it.
 */
#include "sim/mcu/gpio.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qxsim {

namespace {

// Each pin has four bits, MODE in the lower two and CNF in the upper two. The digit 4 is MODE 00
// with CNF 01, a floating input.
constexpr uint32_t CR_RESET = 0x44444444;
constexpr RegisterSpec CRL_REG{"GPIO_CRL", GpioPort::CRL, CR_RESET, 0xFFFFFFFF, 0};
constexpr RegisterSpec CRH_REG{"GPIO_CRH", GpioPort::CRH, CR_RESET, 0xFFFFFFFF, 0};
constexpr RegisterSpec ODR_REG{"GPIO_ODR", GpioPort::ODR, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec BRR_REG{"GPIO_BRR", GpioPort::BRR, 0, 0x0000FFFF, 0xFFFF0000};
constexpr RegisterSpec LCKR_REG{"GPIO_LCKR", GpioPort::LCKR, 0, 0x0001FFFF, 0xFFFE0000};

// The event output to the core's EVENTOUT (EVCR) is not modelled.
constexpr RegisterSpec EVCR_REG{"AFIO_EVCR", Afio::EVCR, 0, 0x00000000, 0xFFFFFF00};
// Bits 0 to 20. SWJ_CFG starts at bit 24, so it stays out of mapr_ and out of what software reads
// back.
constexpr uint32_t MAPR_REMAP_BITS = 0x001FFFFF;
// The USART and TIM2 remaps re-route pins on this board; the other remap fields are stored and
// read back but move nothing, so setting them is counted.
constexpr RegisterSpec MAPR_REG{"AFIO_MAPR", Afio::MAPR, 0,
                                Afio::MAPR_USART1_REMAP | Afio::MAPR_USART2_REMAP |
                                    (3u << Afio::MAPR_USART3_REMAP_SHIFT) |
                                    (3u << Afio::MAPR_TIM2_REMAP_SHIFT) | 0x07000000,
                                0xF8E00000};
// One spec serves all four EXTICR registers, as they share the same layout.
constexpr RegisterSpec EXTICR_REG{"AFIO_EXTICR", Afio::EXTICR1, 0, 0x0000FFFF, 0xFFFF0000};
// TIM9/10/11/13/14 and FSMC_NADV remaps: no such peripheral is modelled.
constexpr RegisterSpec MAPR2_REG{"AFIO_MAPR2", Afio::MAPR2, 0, 0x00000000, 0xFFFFF81F};

constexpr unsigned MODE_INPUT = 0;
// The input codes are compared as whole values, while the output codes below are single bits that
// combine: CNF 3 on an output is alternate function and open-drain.
constexpr unsigned CNF_IN_ANALOG = 0, CNF_IN_PULL = 2, CNF_IN_RESERVED = 3;
constexpr unsigned CNF_OUT_OPENDRAIN = 1, CNF_OUT_ALTFN = 2;

// MODE has to be tested too, because CNF 10 means a pull on an input: 0xB (MODE 3, CNF 2) is an
// alternate output, 0x8 (MODE 0, CNF 2) is not.
bool is_alternate_output(unsigned config) {
    return (config & 3) != MODE_INPUT && ((config >> 2) & CNF_OUT_ALTFN);
}

std::string pin_name(unsigned port, unsigned pin) {
    std::string name = "P";
    name += char('A' + port);
    name += std::to_string(pin);
    return name;
}

} // namespace

GpioPort::GpioPort(unsigned index, const std::array<Net*, PINS>& nets)
    : Peripheral(std::string("GPIO") + char('A' + index), BASE_A + STRIDE * index, STRIDE), index_(index),
      self_(std::make_shared<GpioPort*>(this)) {
    if (index > 6) {
        throw std::invalid_argument("GpioPort: no such port");
    }
    for (unsigned pin = 0; pin < PINS; ++pin) {
        nets_[pin] = nets[pin];
        if (!nets_[pin]) {
            own_nets_[pin] = std::make_unique<Net>(pin_name(index, pin));
            nets_[pin] = own_nets_[pin].get();
        }
        // The order in this loop matters. The driver slot and the input net must exist before the
        // listener can run, since sample_input() may drive the input net.
        driver_[pin] = nets_[pin]->add_driver(pin_name(index, pin));
        inputs_[pin] = std::make_unique<Net>(pin_name(index, pin) + " input");
        inputs_[pin]->add_driver("Schmitt trigger");
        std::shared_ptr<GpioPort*> self = self_;
        nets_[pin]->on_update([self, pin] {
            if (GpioPort* port = *self) {
                port->sample_input(pin);
            }
        });
        sample_input(pin);
        // The Schmitt bits start at 0, so sample_input() returns early on a net that reads low.
        // This call gives the input net its first level in that case.
        update_input(pin);
    }
    reset();
}

GpioPort::~GpioPort() {
    *self_ = nullptr;
}

void GpioPort::reset() {
    // Kept so that config_changed() can tell which pins really change. A port already at
    // 0x44444444 notifies nobody.
    const std::array<uint32_t, 2> old = cr_;
    cr_ = {CR_RESET, CR_RESET};
    odr_ = 0;
    lck_ = 0;
    lock_state_ = LockState::OPEN;
    lock_sequence_bits_ = 0;
    update_all();
    config_changed(old);
}

void GpioPort::config_changed(const std::array<uint32_t, 2>& old) {
    for (unsigned pin = 0; pin < PINS; ++pin) {
        const unsigned shift = 4 * (pin % 8);
        // The XOR leaves a nonzero digit where MODE or CNF differs. Pin 9, for example, is looked
        // up in cr_[1] at shift 4.
        if (((old[pin / 8] ^ cr_[pin / 8]) >> shift) & 0xF) {
            for (auto& l : config_listeners_) {
                l(pin);
            }
        }
    }
}

void GpioPort::connect_alternate(unsigned pin, Signal* output, Signal* enable) {
    if (pin >= PINS) {
        throw std::invalid_argument("GpioPort::connect_alternate: no such pin");
    }
    if (!output) {
        throw std::invalid_argument("GpioPort::connect_alternate: no output");
    }
    auto& sources = alternate_[pin];
    // The output identifies a source. Reconnecting it keeps its place in the list, and the place
    // decides which source wins when two drive.
    const auto it = std::find_if(sources.begin(), sources.end(), [&](const Alternate& a) { return a.output == output; });
    if (it != sources.end()) {
        it->enable = enable;
    } else {
        sources.push_back(Alternate{output, enable});
    }
    for (Signal* s : {output, enable}) {
        // Callbacks are not removed on disconnect, so listened_ remembers each signal and pin
        // pair. Without it, disconnecting and connecting again would add a second callback for the
        // same edge.
        if (!s || std::find(listened_.begin(), listened_.end(), std::make_pair(s, pin)) != listened_.end()) {
            continue;
        }
        listened_.emplace_back(s, pin);
        std::shared_ptr<GpioPort*> self = self_;
        s->on_change([self, s, pin](bool) {
            GpioPort* port = *self;
            if (!port) {
                return;
            }
            // A callback may belong to a source disconnected since; then no entry matches and the
            // pin is left alone. One match is enough, as drive_pin() looks at all the sources.
            for (const Alternate& alt : port->alternate_[pin]) {
                if (alt.output == s || alt.enable == s) {
                    port->drive_pin(pin);
                    return;
                }
            }
        });
    }
    update_pin(pin);
}

void GpioPort::disconnect_alternate(unsigned pin, Signal* output) {
    if (pin >= PINS) {
        throw std::invalid_argument("GpioPort::disconnect_alternate: no such pin");
    }
    // An unknown output removes nothing. The refresh below lets the pin fall to the next source
    // that drives, or to the ODR latch.
    std::erase_if(alternate_[pin], [&](const Alternate& a) { return a.output == output; });
    update_pin(pin);
}

void GpioPort::set_vdd(double volts) {
    vdd_ = volts;
    // The thresholds must be set before the loop samples. The explicit sampling is needed because
    // a net held by another driver can keep its voltage while the thresholds move past it.
    vil_ = electrical::vil_max(vdd_);
    vih_ = electrical::vih_min(vdd_);
    for (unsigned pin = 0; pin < PINS; ++pin) {
        update_pin(pin);
        sample_input(pin);
    }
}

// A debug override keeps the Schmitt trigger on even if the configuration field is 0, so the debug
// pins still have an input.
bool GpioPort::analog(unsigned pin) const {
    const unsigned config = config_of(pin);
    return (config & 3) == MODE_INPUT && (config >> 2) == CNF_IN_ANALOG && !debug_[pin];
}

void GpioPort::sample_input(unsigned pin) {
    const Net& n = *nets_[pin];
    const bool before = schmitt_level(pin);
    bool level = before;
    // A net in contention reads low like a floating one, whatever its voltage. By the formulas in
    // the header, a 3.3 V supply gives thresholds of about 1.16 V and 1.83 V, so a net at 1.5 V
    // keeps its last level.
    if (n.floating() || n.contention()) {
        level = false;
    } else if (n.voltage() >= vih_) {
        level = true;
    } else if (n.voltage() <= vil_) {
        level = false;
    }
    if (level == before) {
        // The input net already shows this level: update_input() ran at the last change of the
        // trigger and at every change of the configuration or the supply since, and it reads
        // nothing else, so it would drive the input net as it is.
        return;
    }
    // The level is known to differ, so the XOR flips just this bit. It is tracked in analog mode
    // too, where update_input() masks it, so leaving analog mode needs no new sample.
    schmitt_ = uint16_t(schmitt_ ^ (1u << pin));
    update_input(pin);
}

void GpioPort::update_input(unsigned pin) {
    const bool level = !analog(pin) && schmitt_level(pin);
    // Slot 0 is the driver added in the constructor, the only one this port puts on the input net.
    inputs_[pin]->drive(0, level ? Drive::HIGH : Drive::LOW, vdd_);
}

void GpioPort::set_debug_function(unsigned pin, std::optional<Drive> drive) {
    // Drive::NONE and nullopt differ: NONE holds the pin released against its configuration,
    // nullopt returns it to the configuration.
    debug_[pin] = drive;
    update_pin(pin);
}

inline Drive GpioPort::compute_drive(unsigned pin) const {
    // The debug port comes before everything else. After it, MODE separates inputs from outputs,
    // and for an output the level is chosen before the output type is applied.
    if (debug_[pin]) {
        return *debug_[pin];
    }
    const unsigned config = config_of(pin);
    const unsigned mode = config & 3;
    const unsigned cnf = config >> 2;
    const bool latch = (odr_ >> pin) & 1;
    if (mode == MODE_INPUT) {
        if (cnf == CNF_IN_PULL) {
            return latch ? Drive::PULL_UP : Drive::PULL_DOWN;
        }
        return Drive::NONE;
    }
    // For configuration 0xB with the latch at 1 and the one source's enable low, the loop finds no
    // driver and the pin goes high. With the enable high it follows the source's output.
    bool level = latch;
    if (cnf & CNF_OUT_ALTFN) {
        // The first source that drives; the latch shows while none does.
        for (const Alternate& alt : alternate_[pin]) {
            if (!alt.enable || alt.enable->level()) {
                level = alt.output->level();
                break;
            }
        }
    }
    if (cnf & CNF_OUT_OPENDRAIN) {
        return level ? Drive::NONE : Drive::LOW;
    }
    return level ? Drive::HIGH : Drive::LOW;
}

void GpioPort::update_pin(unsigned pin) {
    drive_pin(pin);
    // Needed even when the net does not change: switching to or from analog mode alters the input
    // net without any edge on the pin.
    update_input(pin);
}

// What a peripheral's output or enable changes: the pin's drive (and whether two sources clash). The
// input side stays as it is: it follows the configuration, the supply and the Schmitt trigger, which
// a signal does not touch, and sample_input() brings it along with every change of the net.
void GpioPort::drive_pin(unsigned pin) {
    nets_[pin]->drive(driver_[pin], compute_drive(pin), vdd_);
    // Two enabled peripherals on one alternate-function pin: counted when it begins (a pin with one
    // source at most never has two).
    const uint16_t bit = uint16_t(1u << pin);
    // Forgetting the clash here means that a second source connected later is reported afresh.
    if (alternate_[pin].size() < 2) {
        alternate_clash_ = uint16_t(alternate_clash_ & ~bit);
        return;
    }
    unsigned driving = 0;
    if (config_of(pin) & 3 && (config_of(pin) >> 2) & CNF_OUT_ALTFN) {
        for (const Alternate& alt : alternate_[pin]) {
            driving += !alt.enable || alt.enable->level();
        }
    }
    // The bit limits the report to the start of a clash. Two high enables give driving = 2 and one
    // violation; further edges are silent until one enable drops and clears the bit.
    if (driving > 1 && !(alternate_clash_ & bit)) {
        violation(pin_name(index_, pin) + ": two peripherals drive the alternate-function output");
    }
    alternate_clash_ = driving > 1 ? alternate_clash_ | bit : alternate_clash_ & ~bit;
}

void GpioPort::update_all() {
    for (unsigned pin = 0; pin < PINS; ++pin) {
        update_pin(pin);
    }
}

uint32_t GpioPort::register_value(uint32_t offset) {
    switch (offset) {
    case CRL:
        return cr_[0];
    case CRH:
        return cr_[1];
    case IDR: {
        uint32_t idr = 0;
        for (unsigned pin = 0; pin < PINS; ++pin) {
            // In analog mode the Schmitt trigger is off and the input data register reads 0.
            if (!analog(pin) && schmitt_level(pin)) {
                idr |= 1u << pin;
            }
        }
        return idr;
    }
    case ODR:
        return odr_;
    case BSRR:
    case BRR:
        return 0; // write-only
    case LCKR:
        // The lock sequence ends with two reads: the first returns LCKK = 0 and makes the lock active.
        if (lock_state_ == LockState::WROTE_1_AGAIN) {
            lock_state_ = LockState::LOCKED;
            return lck_;
        }
        return lck_ | (lock_state_ == LockState::LOCKED ? LCKK : 0);
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

uint32_t GpioPort::read(uint32_t offset, unsigned size) {
    // The whole word is evaluated whatever the access size, so a byte read within LCKR also
    // completes the lock sequence.
    return lanes_of(register_value(offset & ~3u), offset, size);
}

void GpioPort::write(uint32_t offset, unsigned size, uint32_t value) {
    // Neither the lane nor the current contents are passed on, so a narrow write is not merged
    // with the old register value as it is in Flash.
    write_register(offset & ~3u, apb_write_value(size, value));
}

void GpioPort::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case CRL:
        write_config(0, checked_write(CRL_REG, value));
        return;
    case CRH:
        write_config(1, checked_write(CRH_REG, value));
        return;
    case IDR:
        return; // read-only
    case ODR:
        odr_ = uint16_t(checked_write(ODR_REG, value));
        break;
    case BSRR:
        // BR clears, BS sets; when both are given for a pin the set wins.
        odr_ = uint16_t((odr_ & ~(value >> 16)) | (value & 0xFFFF));
        break;
    case BRR:
        odr_ = uint16_t(odr_ & ~checked_write(BRR_REG, value));
        break;
    case LCKR:
        write_lckr(checked_write(LCKR_REG, value));
        return;
    default:
        unimplemented("write", offset, value);
        return;
    }
    // Reached by the three ODR writes. An ODR bit also selects the pull direction of an input, so
    // input pins need the refresh too.
    update_all();
}

void GpioPort::write_config(unsigned half, uint32_t value) {
    const uint32_t old = cr_[half];
    uint32_t next = value;
    for (unsigned i = 0; i < 8; ++i) {
        const unsigned pin = half * 8 + i;
        const uint32_t field = 0xFu << (4 * i);
        // The configuration of a locked pin is frozen until the next reset.
        if (locked() && (lck_ >> pin) & 1) {
            // Puts the old four bits back in place of the written ones. The other pins of the same
            // write still change.
            next = (next & ~field) | (old & field);
            continue;
        }
        const unsigned config = (next >> (4 * i)) & 0xF;
        // Unchanged fields skip the checks, so rewriting a register does not count the same
        // problem again.
        if (config == ((old >> (4 * i)) & 0xF)) {
            continue;
        }
        // A reserved field is reported but stored, and the pin then does not drive.
        if ((config & 3) == MODE_INPUT && (config >> 2) == CNF_IN_RESERVED) {
            violation(pin_name(index_, pin) + ": reserved input configuration CNF=11");
        }
        // Peripherals have to be connected before firmware selects the alternate function,
        // otherwise the selection is counted as unimplemented.
        if (is_alternate_output(config) && alternate_[pin].empty()) {
            unimplemented("alternate-function output with no modelled peripheral", half ? CRH : CRL, value);
        }
    }
    // The whole pair is saved for the comparison. The new value must be in cr_ before
    // update_all(), which reads it, and listeners are told after the nets have settled on it.
    const std::array<uint32_t, 2> before = cr_;
    cr_[half] = next;
    update_all();
    config_changed(before);
}

void GpioPort::write_lckr(uint32_t value) {
    if (lock_state_ == LockState::LOCKED) {
        return;
    }
    const bool key = value & LCKK;
    const uint16_t bits = uint16_t(value & 0xFFFF);
    // Stored on every write before the lock, even outside a sequence, but the bits freeze nothing
    // until the state is LOCKED. To lock pin 0, write 0x10001, 0x00001 and 0x10001, then read
    // once.
    lck_ = bits;
    // Write 1, write 0, write 1 with the same LCK bits each time; anything else aborts the sequence.
    switch (lock_state_) {
    case LockState::WROTE_1:
        lock_state_ = !key && bits == lock_sequence_bits_ ? LockState::WROTE_0 : LockState::OPEN;
        break;
    case LockState::WROTE_0:
        if (key && bits == lock_sequence_bits_) {
            lock_state_ = LockState::WROTE_1_AGAIN;
            return;
        }
        lock_state_ = LockState::OPEN;
        break;
    // Also covers WROTE_1_AGAIN: another write before the confirming read gives up the lock.
    default:
        lock_state_ = LockState::OPEN;
        break;
    }
    // A write that breaks the sequence but has LCKK set counts as the first step of a new one,
    // with its own LCK bits.
    if (lock_state_ == LockState::OPEN && key) {
        lock_state_ = LockState::WROTE_1;
        lock_sequence_bits_ = bits;
    }
}

// --- AFIO ------------------------------------------------------------------------------------------------

Afio::Afio(GpioPort& port_a, GpioPort& port_b)
    : Peripheral("AFIO", BASE, SIZE), port_a_(port_a), port_b_(port_b) {
    // Takes hold of the debug pins at once. No remap listener can be registered yet.
    reset();
}

void Afio::reset() {
    // Must be taken before the registers are cleared, so that peripherals are routed back only if
    // a remap was in force.
    const bool remap_changed = mapr_ != 0 || mapr2_ != 0;
    evcr_ = 0;
    mapr_ = 0;
    mapr2_ = 0;
    swj_cfg_ = SWJ_FULL;
    exticr_ = {};
    apply_debug_port();
    if (remap_changed) {
        remapped();
    }
}

void Afio::apply_debug_port() {
    // Each SWJ_CFG step frees more pins: value 1 gives back PB4, value 2 also PA15 and PB3, and
    // value 4 all five.
    const bool jtag = swj_cfg_ == SWJ_FULL || swj_cfg_ == SWJ_NO_NJTRST;
    const bool sw = swj_cfg_ != SWJ_OFF;
    const auto held = [](bool on, Drive d) { return on ? std::optional<Drive>(d) : std::nullopt; };
    port_a_.set_debug_function(13, held(sw, Drive::PULL_UP));   // JTMS / SWDIO
    port_a_.set_debug_function(14, held(sw, Drive::PULL_DOWN)); // JTCK / SWCLK
    port_a_.set_debug_function(15, held(jtag, Drive::PULL_UP)); // JTDI
    port_b_.set_debug_function(3, held(jtag, Drive::NONE));     // JTDO, released while no debugger shifts
    port_b_.set_debug_function(4, held(swj_cfg_ == SWJ_FULL, Drive::PULL_UP)); // NJTRST
}

void Afio::remapped() {
    for (auto& l : remap_listeners_) {
        l();
    }
}

uint32_t Afio::register_value(uint32_t offset) const {
    switch (offset) {
    case EVCR:
        return evcr_;
    case MAPR:
        return mapr_; // SWJ_CFG is write-only
    case EXTICR1:
    case EXTICR1 + 4:
    case EXTICR1 + 8:
    case EXTICR1 + 12:
        return exticr_[(offset - EXTICR1) / 4];
    case MAPR2:
        return mapr2_;
    default:
        return 0;
    }
}

uint32_t Afio::read(uint32_t offset, unsigned size) {
    const uint32_t word_offset = offset & ~3u;
    // Offset 0x18 is the gap between the last EXTICR register at 0x14 and MAPR2 at 0x1C. It is
    // caught here because register_value() returns 0 without reporting.
    if (word_offset > MAPR2 || word_offset == 0x18) {
        unimplemented("read", offset, 0);
        return 0;
    }
    return lanes_of(register_value(word_offset), offset, size);
}

void Afio::write(uint32_t offset, unsigned size, uint32_t value) {
    write_register(offset & ~3u, apb_write_value(size, value));
}

void Afio::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case EVCR:
        evcr_ = checked_write(EVCR_REG, value);
        return;
    case MAPR: {
        const uint32_t v = checked_write(MAPR_REG, value);
        const unsigned swj = (v >> MAPR_SWJ_CFG_SHIFT) & 7;
        if (swj != SWJ_FULL && swj != SWJ_NO_NJTRST && swj != SWJ_JTAG_OFF && swj != SWJ_OFF) {
            violation("AFIO_MAPR: reserved SWJ_CFG value " + std::to_string(swj));
        } else if (swj != swj_cfg_) {
            swj_cfg_ = swj;
            apply_debug_port();
        }
        if (((v >> MAPR_USART3_REMAP_SHIFT) & 3) == 2) {
            violation("AFIO_MAPR: USART3_REMAP 10 is not a remap");
        }
        const uint32_t remap = v & MAPR_REMAP_BITS;
        // Listeners run only when a remap field changes, so a write that alters just SWJ_CFG does
        // not re-route peripherals.
        if (remap != mapr_) {
            mapr_ = remap;
            remapped();
        }
        return;
    }
    case EXTICR1:
    case EXTICR1 + 4:
    case EXTICR1 + 8:
    case EXTICR1 + 12:
        exticr_[(offset - EXTICR1) / 4] = checked_write(EXTICR_REG, value);
        return;
    case MAPR2: {
        const uint32_t v = checked_write(MAPR2_REG, value);
        if (v != mapr2_) {
            mapr2_ = v;
            remapped();
        }
        return;
    }
    default:
        unimplemented("write", offset, value);
        return;
    }
}

} // namespace qxsim
