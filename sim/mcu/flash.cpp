/*
 * Serves accesses to the flash interface registers and turns ACR into the fetch timing that
 * timing() hands out. write() merges the accessed lanes into a word, write_register() passes it to
 * the register's handler, and state_changed() follows if state() then differs. The handlers share
 * cr_: while its LOCK bit is set, CR keeps its value and option keys are refused, so KEY1 and then
 * KEY2 must go to KEYR first. Unsuitable wait states are reported as violations but still stored.
 */
#include "sim/mcu/flash.hpp"

#include <string>

namespace qxsim {

namespace {

// The last two masks divide up a register's bits. Those of ACR and SR cover the whole word; those
// of CR leave 0x77 in neither, which are the operation bits named below.
constexpr RegisterSpec ACR_REG{"FLASH_ACR", Flash::ACR, 0x00000030, 0x0000003F, 0xFFFFFFC0};
constexpr RegisterSpec SR_REG{"FLASH_SR", Flash::SR, 0x00000000, 0x00000035, 0xFFFFFFCA};
// PG, PER, MER, OPTPG, OPTER and STRT start an erase or a program operation: not modelled.
constexpr RegisterSpec CR_REG{"FLASH_CR", Flash::CR, 0x00000080, 0x00001680, 0xFFFFE908};
constexpr uint32_t OBR_RESET = 0x03FFFFFC;
constexpr uint32_t WRPR_RESET = 0xFFFFFFFF;
constexpr uint32_t SR_W1C = 0x34; // EOP, WRPRTERR, PGERR

} // namespace

Flash::Flash() : Peripheral("FLASH", BASE, SIZE) {
    opt_in_fast_forward();
    reset();
}

unsigned Flash::required_latency(uint32_t sysclk_hz) {
    if (sysclk_hz > 48'000'000) {
        return 2;
    }
    if (sysclk_hz > 24'000'000) {
        return 1;
    }
    return 0;
}

void Flash::reset() {
    state_changed();
    acr_ = ACR_REG.reset;
    // The reset value 0x30 gives no wait states with the prefetch on. timing_ is derived from
    // acr_, so it has to be rebuilt wherever acr_ is assigned, here and in write_acr().
    timing_ = FlashTiming{acr_ & ACR_LATENCY, (acr_ & ACR_PRFTBS) != 0};
    sr_ = SR_REG.reset;
    cr_ = CR_REG.reset;
    ar_ = 0;
    key_step_ = 0;
    option_key_step_ = 0;
    locked_out_ = false;
}

uint32_t Flash::register_value(uint32_t offset) {
    switch (offset) {
    case ACR:
        return acr_;
    case KEYR:
    case OPTKEYR:
        return 0; // write-only key registers
    case SR:
        return sr_;
    case CR:
        return cr_;
    case AR:
        return ar_;
    case OBR:
        return OBR_RESET;
    case WRPR:
        return WRPR_RESET;
    default:
        unimplemented("read", offset, 0);
        return 0;
    }
}

uint32_t Flash::read(uint32_t offset, unsigned size) {
    return lanes_of(register_value(offset & ~3u), offset, size);
}

void Flash::write(uint32_t offset, unsigned size, uint32_t value) {
    const uint32_t word_offset = offset & ~3u;
    // Registers not listed here merge with 0. For SR this matters: merging with its own value
    // would write set flags back as ones in the lanes not accessed, and so clear them.
    uint32_t current = 0;
    if (word_offset == ACR || word_offset == CR || word_offset == AR) {
        current = register_value(word_offset);
    }
    const auto before = state();
    write_register(word_offset, merge_lanes(current, offset, size, value));
    if (state() != before) {
        state_changed();
    }
}

void Flash::write_register(uint32_t offset, uint32_t value) {
    switch (offset) {
    case ACR:
        write_acr(checked_write(ACR_REG, value));
        return;
    case KEYR:
        write_key(value, false);
        return;
    case OPTKEYR:
        write_key(value, true);
        return;
    case SR:
        // BSY is read-only; the error and end-of-operation flags are cleared by writing 1.
        sr_ &= ~(checked_write(SR_REG, value) & SR_W1C);
        return;
    case CR:
        write_cr(value);
        return;
    case AR:
        ar_ = value;
        return;
    case OBR:
    case WRPR:
        return; // read-only: loaded from the option bytes
    default:
        unimplemented("write", offset, value);
        return;
    }
}

void Flash::write_acr(uint32_t value) {
    // With no clock tree attached, the checks assume 8 MHz and an undivided AHB.
    const uint32_t sysclk = clocks_ ? clocks_->sysclk_hz() : 8'000'000;
    const uint32_t hclk = clocks_ ? clocks_->hclk_hz() : sysclk;
    const unsigned latency = value & ACR_LATENCY;
    if (latency > 2) {
        violation("FLASH_ACR: reserved LATENCY value " + std::to_string(latency));
    }
    if (latency < required_latency(sysclk)) {
        violation("FLASH_ACR: LATENCY " + std::to_string(latency) + " is too low for SYSCLK " +
                  std::to_string(sysclk) + " Hz");
    }
    if ((value & ACR_HLFCYA) && sysclk > 8'000'000) {
        violation("FLASH_ACR: half-cycle access needs a system clock of at most 8 MHz");
    }
    uint32_t prefetch = acr_ & ACR_PRFTBE;
    if ((value & ACR_PRFTBE) != prefetch) {
        // The prefetch buffer can be switched only while SYSCLK is below 24 MHz and HCLK equals it.
        if (sysclk >= 24'000'000 || hclk != sysclk) {
            violation("FLASH_ACR: PRFTBE changed while SYSCLK is 24 MHz or more or the AHB is divided");
        } else {
            prefetch = value & ACR_PRFTBE;
        }
    }
    // Writing 0x12 at 8 MHz with HCLK equal gives 0x32: two wait states, PRFTBE, and PRFTBS
    // following it. PRFTBS in the written value is ignored, and a refused switch leaves the old
    // PRFTBE.
    acr_ = (value & (ACR_LATENCY | ACR_HLFCYA)) | prefetch | (prefetch ? ACR_PRFTBS : 0);
    timing_ = FlashTiming{acr_ & ACR_LATENCY, (acr_ & ACR_PRFTBS) != 0};
}

void Flash::write_key(uint32_t value, bool option) {
    if (option) {
        // The option-byte keys are taken only once the flash controller is unlocked.
        if (cr_ & CR_LOCK) {
            violation("FLASH_OPTKEYR written while FLASH_CR is locked");
            return;
        }
        if (option_key_step_ == 0 && value == KEY1) {
            option_key_step_ = 1;
            return;
        }
        if (option_key_step_ == 1 && value == KEY2) {
            option_key_step_ = 0;
            cr_ |= CR_OPTWRE;
            return;
        }
        option_key_step_ = 0;
        violation("FLASH_OPTKEYR: wrong key sequence");
        return;
    }
    // Once unlocked, writes to KEYR do nothing until LOCK is set again.
    if (!(cr_ & CR_LOCK)) {
        return;
    }
    // KEY1 sent twice already fails, as step 1 accepts KEY2 alone. With locked_out_ set, even the
    // right keys fall through to the error.
    if (!locked_out_ && key_step_ == 0 && value == KEY1) {
        key_step_ = 1;
        return;
    }
    if (!locked_out_ && key_step_ == 1 && value == KEY2) {
        key_step_ = 0;
        cr_ &= ~CR_LOCK;
        return;
    }
    // A wrong key locks the controller until the next reset, and the silicon answers the write
    // with a bus error.
    locked_out_ = true;
    key_step_ = 0;
    violation("FLASH_KEYR: wrong key sequence, the flash controller stays locked until reset");
    bus_error();
}

void Flash::write_cr(uint32_t value) {
    if (cr_ & CR_LOCK) {
        // Writing back the current value, with LOCK either set or clear, is no violation, but it
        // does not unlock either.
        if ((value & ~CR_LOCK) != (cr_ & ~CR_LOCK)) {
            violation("FLASH_CR written while locked");
        }
        return;
    }
    const uint32_t v = checked_write(CR_REG, value);
    // LOCK can only be set by software; OPTWRE can only be cleared.
    uint32_t next = (v & ~(CR_LOCK | CR_OPTWRE)) | (v & CR_LOCK) | (cr_ & v & CR_OPTWRE);
    // Locking drops a half-entered option key sequence, so after the next unlock it starts at KEY1
    // again.
    if (next & CR_LOCK) {
        key_step_ = 0;
        option_key_step_ = 0;
    }
    cr_ = next;
}

} // namespace qxsim
