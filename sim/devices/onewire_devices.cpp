/*
 * Answers 1-Wire slots as a slave device would, one bit at a time. The bus asks for a role when a
 * slot begins and hands back the slot's bit later; the role choice leaves the state alone, and the
 * bit moves it on. The ROM layer runs first after a reset and, once the device is selected, passes
 * the remaining slots to the function layer. In the thermometer that layer starts timed work on
 * the scheduler, whose end updates the registers that later reads return. A parser builds such
 * devices from short text descriptions.
 */
#include "sim/devices/onewire_devices.hpp"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace qxsim {

// Works from the low bit up, as the bytes travel on the wire. For the single byte 0x01 the
// register goes 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC and ends at 0x5E.
uint8_t onewire_crc8(const uint8_t* data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1) ? uint8_t((crc >> 1) ^ 0x8C) : uint8_t(crc >> 1);
        }
    }
    return crc;
}

uint64_t onewire_rom(uint8_t family, uint64_t serial) {
    // Serial bits above 48 are dropped so they cannot reach the CRC byte. Family 0x28 with serial
    // 0xA1B21111 gives 0xA1B2111128 before the CRC goes on top.
    uint64_t rom = family | ((serial & 0xFFFFFFFFFFFFull) << 8);
    uint8_t bytes[7];
    for (int i = 0; i < 7; ++i) {
        bytes[i] = uint8_t(rom >> (8 * i));
    }
    return rom | (uint64_t(onewire_crc8(bytes, 7)) << 56);
}

// --- the ROM layer ------------------------------------------------------------------------------

bool OneWireRomDevice::on_reset() {
    // A reset is the way out of DESELECTED, and it also abandons a half-received command. The
    // counter and the command byte must both be zero here because bits are ORed in.
    state_ = State::ROM_COMMAND;
    bit_ = 0;
    command_ = 0;
    return true;
}

void OneWireRomDevice::select() {
    state_ = State::FUNCTION;
    function_begin();
}

OneWireRole OneWireRomDevice::on_slot() {
    switch (state_) {
    case State::ROM_COMMAND:
    case State::MATCH:
    case State::SEARCH_DIRECTION:
        return OneWireRole::RECEIVE;
    case State::READ_ROM:
    case State::SEARCH_ID:
        return rom_bit(bit_) ? OneWireRole::SEND1 : OneWireRole::SEND0;
    // The search sends each ROM bit and then its inverse. With a 0-device and a 1-device both
    // still in the search, each of the two slots has one of them pulling low, so the master reads
    // 0 and 0 and knows it must choose a branch.
    case State::SEARCH_COMPLEMENT:
        return rom_bit(bit_) ? OneWireRole::SEND0 : OneWireRole::SEND1;
    case State::FUNCTION:
        return function_slot();
    case State::IDLE:
    case State::DESELECTED:
        break;
    }
    return OneWireRole::IGNORE;
}

void OneWireRomDevice::on_bit(bool bit) {
    switch (state_) {
    case State::ROM_COMMAND:
        // Bits arrive lowest first: 0x33 comes as 1,1,0,0,1,1,0,0. The counter then restarts at 0,
        // since the ROM states use it as an index into the 64-bit code.
        command_ |= uint8_t(bit) << bit_;
        if (++bit_ < 8) {
            return;
        }
        bit_ = 0;
        rom_commands_++;
        switch (command_) {
        case 0x33:
            state_ = State::READ_ROM;
            break;
        case 0x55:
            state_ = State::MATCH;
            break;
        case 0xCC:
            select();
            break;
        case 0xF0:
            state_ = State::SEARCH_ID;
            break;
        case 0xEC:
            // The alarm state is looked at once, here; from then on an alarm search runs through
            // the same states as a plain one.
            state_ = alarm() ? State::SEARCH_ID : State::DESELECTED;
            break;
        default:
            unknown_rom_commands_++;
            state_ = State::DESELECTED;
            break;
        }
        return;
    case State::READ_ROM:
        // After the 64th bit the device counts as selected, so a function command may follow
        // without another reset.
        if (++bit_ == 64) {
            select();
        }
        return;
    case State::MATCH:
        // The first differing bit drops the device until the next reset, so after 64 bits only a
        // full match is selected.
        if (bit != rom_bit(bit_)) {
            state_ = State::DESELECTED;
            return;
        }
        if (++bit_ == 64) {
            select();
        }
        return;
    case State::SEARCH_ID:
        state_ = State::SEARCH_COMPLEMENT;
        return;
    case State::SEARCH_COMPLEMENT:
        state_ = State::SEARCH_DIRECTION;
        return;
    case State::SEARCH_DIRECTION:
        // The master's direction bit keeps the devices whose ROM bit equals it; the others stay
        // silent, leaving later slots to the remaining branch.
        if (bit != rom_bit(bit_)) {
            state_ = State::DESELECTED;
            return;
        }
        if (++bit_ == 64) {
            select(); // the device the search walked to is the one addressed
        } else {
            state_ = State::SEARCH_ID;
        }
        return;
    case State::FUNCTION:
        function_bit(bit);
        return;
    case State::IDLE:
    case State::DESELECTED:
        return;
    }
}

// --- the thermometer ----------------------------------------------------------------------------

Ds18b20::Ds18b20(std::string name, uint64_t rom, double celsius, int8_t th, int8_t tl, bool parasitic)
    : OneWireRomDevice(std::move(name), rom), celsius_(celsius), parasitic_(parasitic), th_(uint8_t(th)),
      tl_(uint8_t(tl)) {
    eeprom_ = {th_, tl_, config_};
}

cycles_t Ds18b20::conversion_time() const {
    // 750 ms at 12 bits, halved for each bit less (datasheet tCONV).
    return ticks_from_us(750'000) >> (12 - resolution_bits());
}

std::array<uint8_t, 9> Ds18b20::scratchpad() const {
    // The temperature goes low byte first: 0x0550 is sent as 0x50, 0x05. The last byte is a
    // placeholder until the CRC of the eight before it is known.
    std::array<uint8_t, 9> s{uint8_t(temperature_), uint8_t(temperature_ >> 8), th_, tl_, config_, 0xFF, 0x0C, 0x10, 0};
    s[8] = onewire_crc8(s.data(), 8);
    return s;
}

// Clears only the transaction. Work in progress carries on across a reset, so the master can
// address the device again while it is still busy.
void Ds18b20::function_begin() {
    have_command_ = false;
    command_ = 0;
    bits_ = 0;
    byte_ = 0;
    bytes_ = 0;
    tx_bit_ = 0;
}

OneWireRole Ds18b20::function_slot() {
    if (!have_command_) {
        return OneWireRole::RECEIVE;
    }
    switch (command_) {
    case 0x4E:
        return bytes_ < 3 ? OneWireRole::RECEIVE : OneWireRole::IGNORE;
    case 0xBE:
        // Nine bytes make 72 bits, lowest bit of each byte first; bit 10 is bit 2 of byte 1. Past
        // the end the line is left alone, which reads as ones.
        if (tx_bit_ < 72) {
            return (tx_[tx_bit_ / 8] >> (tx_bit_ % 8)) & 1 ? OneWireRole::SEND1 : OneWireRole::SEND0;
        }
        return OneWireRole::SEND1;
    case 0x44:
    case 0x48:
    case 0xB8:
        // Read slots after these tell whether the device is done; a parasitic device cannot pull
        // the line while the master holds it high for it, so it stays silent.
        if (parasitic_ && command_ != 0xB8) {
            return OneWireRole::IGNORE;
        }
        // A 0 means still busy and a 1 means done, so the master can poll with read slots.
        return busy_ != Busy::NONE ? OneWireRole::SEND0 : OneWireRole::SEND1;
    case 0xB4:
        // Sending 0 pulls the shared line low, so after a skip ROM one parasitic device is enough
        // to make the master read 0.
        return parasitic_ ? OneWireRole::SEND0 : OneWireRole::SEND1;
    default:
        return OneWireRole::IGNORE;
    }
}

void Ds18b20::function_bit(bool bit) {
    if (!have_command_) {
        command_ |= uint8_t(bit) << bits_;
        if (++bits_ < 8) {
            return;
        }
        have_command_ = true;
        bits_ = 0;
        switch (command_) {
        case 0x44:
            start_busy(Busy::CONVERT, conversion_time());
            break;
        case 0x48:
            start_busy(Busy::COPY, ticks_from_ms(10));
            break;
        case 0xB8:
            start_busy(Busy::RECALL, ticks_from_us(100));
            break;
        case 0xBE:
            // A copy is taken when the command completes, so a conversion that ends during the
            // read cannot mix old and new bytes under one CRC.
            tx_ = scratchpad();
            tx_bit_ = 0;
            break;
        default:
            break;
        }
        return;
    }
    // Each threshold takes effect as its own byte completes; a write cut short by a reset keeps
    // the bytes already received.
    if (command_ == 0x4E && bytes_ < 3) {
        byte_ |= uint8_t(bit) << bits_;
        if (++bits_ < 8) {
            return;
        }
        switch (bytes_) {
        case 0:
            th_ = byte_;
            break;
        case 1:
            tl_ = byte_;
            break;
        default:
            // Only R1 and R0 (bits 6:5) are writable; the other bits read 1 below and 0 on top.
            config_ = uint8_t((byte_ & 0x60) | 0x1F);
            break;
        }
        bytes_++;
        bits_ = 0;
        byte_ = 0;
        return;
    }
    if (command_ == 0xBE && tx_bit_ < 72) {
        tx_bit_++;
    }
}

void Ds18b20::start_busy(Busy what, cycles_t duration) {
    // A command that comes while the device is busy is dropped, and the running work keeps its
    // original end time.
    if (busy_ != Busy::NONE || bus_ == nullptr) {
        return;
    }
    busy_ = what;
    power_lost_ = false;
    Scheduler& s = bus_->scheduler();
    // Set before the load goes on, because on_line_change measures its grace period from this
    // moment.
    busy_start_ = s.time();
    if (parasitic_ && what != Busy::RECALL) {
        bus_->device_load(*this, PARASITIC_LOAD_OHMS);
        // The master has this long to hold the line high with a strong pull-up.
        s.schedule_at(busy_start_ + STRONG_PULL_UP_DELAY, [this] { on_line_change(bus_->line().voltage()); });
    }
    s.schedule_at(busy_start_ + duration, [this] { end_busy(); });
}

void Ds18b20::on_line_change(double volts) {
    if (busy_ == Busy::NONE || busy_ == Busy::RECALL || !parasitic_ || bus_ == nullptr) {
        return;
    }
    // Voltage is ignored for the first 10 us, while the master switches its pull-up on. After that
    // one dip below 3.0 V is enough: the flag stays set until the next start, even if the line
    // recovers.
    if (bus_->scheduler().time() >= busy_start_ + STRONG_PULL_UP_DELAY && volts < VPUP_MIN) {
        power_lost_ = true;
    }
}

void Ds18b20::end_busy() {
    const Busy what = busy_;
    // Cleared before the load is removed, so a line change that causes is no longer judged as part
    // of the work. The old value is kept for the steps below.
    busy_ = Busy::NONE;
    if (parasitic_ && what != Busy::RECALL) {
        bus_->device_load(*this, 0.0);
    }
    if (power_lost_) {
        // Without the current it needs the device browns out: the result is lost and the
        // scratchpad holds its power-on value.
        power_failures_++;
        temperature_ = POWER_ON_TEMPERATURE;
        return;
    }
    switch (what) {
    case Busy::CONVERT: {
        conversions_++;
        const unsigned drop = 12 - resolution_bits();
        // Sixteenths of a degree: 21.7 C gives 347, and at 9 bits the mask clears three bits,
        // leaving 344, or 21.5 C. Clearing bits rounds negative values down too.
        int raw = int(std::lround(celsius_ * 16.0));
        raw = std::max(-55 * 16, std::min(125 * 16, raw));
        raw &= ~((1 << drop) - 1); // the low bits are undefined at lower resolutions: 0 here
        temperature_ = uint16_t(int16_t(raw));
        // The alarm compares the integer part (bits 11..4) with TH and TL as signed bytes.
        const int whole = int16_t(temperature_) >> 4;
        // The shift also rounds down, so -9.5 C (-152) becomes -10 and meets a TL of -10. The flag
        // is worked out only here: new thresholds count from the next completed conversion.
        alarm_ = whole >= int8_t(th_) || whole <= int8_t(tl_);
        break;
    }
    case Busy::COPY:
        // Takes the registers as they stand when the copy ends, not when it was ordered.
        eeprom_ = {th_, tl_, config_};
        break;
    case Busy::RECALL:
        th_ = eeprom_[0];
        tl_ = eeprom_[1];
        break;
    case Busy::NONE:
        break;
    }
}

// --- devices from text --------------------------------------------------------------------------

std::unique_ptr<OneWireRomDevice> make_onewire_device(const std::string& spec, unsigned index, std::string* error) {
    // Without a colon the whole text is the kind and there are no options. `error` must not be
    // null, as each failure writes to it.
    const size_t colon = spec.find(':');
    const std::string kind = spec.substr(0, colon);
    double temp = 21.5;
    long th = 70, tl = -10; // no alarm between -9 and 69 C
    long family = kind == "ds18b20" ? Ds18b20::FAMILY : 0x01;
    // Index 0 gives 0xA1B21111 and index 1 gives 0xA1B22222, so devices built without a serial
    // option differ by their index.
    uint64_t serial = 0x0000A1B20000ull + 0x1111ull * (index + 1);
    bool parasitic = false, alarm = false, badcrc = false;
    if (kind != "ds18b20" && kind != "serial") {
        *error = "unknown 1-Wire device kind '" + kind + "' (ds18b20 or serial)";
        return nullptr;
    }
    std::stringstream options(colon == std::string::npos ? "" : spec.substr(colon + 1));
    std::string option;
    while (std::getline(options, option, ',')) {
        const size_t eq = option.find('=');
        const std::string key = option.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
        // Carries the verdict on a value: the number parsers point it at the first character they
        // could not use, and a range check sets it back to null. So "th=7x" is reported as a bad
        // value, "th=200" as a bad option.
        char* end = nullptr;
        if (key == "parasitic" && kind == "ds18b20" && value.empty()) {
            parasitic = true;
        } else if (key == "alarm" && kind == "serial" && value.empty()) {
            alarm = true;
        } else if (key == "badcrc" && value.empty()) {
            badcrc = true;
        } else if (key == "temp" && kind == "ds18b20") {
            temp = std::strtod(value.c_str(), &end);
        } else if ((key == "th" || key == "tl") && kind == "ds18b20") {
            (key == "th" ? th : tl) = std::strtol(value.c_str(), &end, 0);
            if (*end == '\0' && (std::abs(key == "th" ? th : tl) > 127)) {
                end = nullptr;
            }
        } else if (key == "family" && kind == "serial") {
            family = std::strtol(value.c_str(), &end, 0);
            if (*end == '\0' && (family < 0 || family > 0xFF)) {
                end = nullptr;
            }
        } else if (key == "serial") {
            // Base 0 accepts decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8.
            serial = std::strtoull(value.c_str(), &end, 0);
            if (*end == '\0' && serial > 0xFFFFFFFFFFFFull) {
                end = nullptr;
            }
        }
        if (end == nullptr && !(value.empty() && (key == "parasitic" || key == "alarm" || key == "badcrc"))) {
            *error = "bad option '" + option + "' for a " + kind + " device";
            return nullptr;
        }
        if (end != nullptr && (*end != '\0' || value.empty())) {
            *error = "bad value in '" + option + "'";
            return nullptr;
        }
    }
    uint64_t rom = onewire_rom(uint8_t(family), serial);
    if (badcrc) {
        // Flipping bits with a nonzero mask guarantees a wrong CRC byte, while family and serial
        // stay readable.
        rom ^= uint64_t(0xA5) << 56;
    }
    const std::string name = kind + "#" + std::to_string(index);
    if (kind == "ds18b20") {
        return std::make_unique<Ds18b20>(name, rom, temp, int8_t(th), int8_t(tl), parasitic);
    }
    return std::make_unique<OneWireSerialDevice>(name, rom, alarm);
}

} // namespace qxsim
