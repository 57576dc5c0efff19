#pragma once
// 1-Wire slaves: the ROM layer every device shares (read 0x33, match 0x55, skip 0xCC, search 0xF0,
// alarm search 0xEC), plain serial-number devices of any family code, and a DS18B20-style
// thermometer (scratchpad with CRC, convert T with its conversion time per resolution, write, read
// and copy scratchpad, recall, alarm thresholds, read power supply, parasitic power).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/devices/onewire_bus.hpp"

namespace qxsim {

// The Dallas/Maxim CRC-8 (x^8 + x^5 + x^4 + 1, reflected, initial 0) of `n` bytes.
uint8_t onewire_crc8(const uint8_t* data, size_t n);
// A ROM code: family code in the low byte, 48-bit serial number, CRC of the first seven bytes on top.
uint64_t onewire_rom(uint8_t family, uint64_t serial);

class OneWireRomDevice : public OneWireDevice {
  public:
    OneWireRomDevice(std::string name, uint64_t rom) : name_(std::move(name)), rom_(rom) {}
    std::string name() const override { return name_; }
    uint64_t rom() const { return rom_; }
    // Takes part in an alarm search.
    virtual bool alarm() const { return false; }

    bool on_reset() override;
    OneWireRole on_slot() override;
    void on_bit(bool bit) override;

    // ROM commands seen, unknown ones among them.
    uint64_t rom_commands() const { return rom_commands_; }
    uint64_t unknown_rom_commands() const { return unknown_rom_commands_; }
    // The device is selected for a function command (after match, skip, read ROM or a search it won).
    bool selected() const { return state_ == State::FUNCTION; }

  protected:
    // The function layer, after the ROM layer selected the device: a new transaction, one slot, its bit.
    virtual void function_begin() {}
    virtual OneWireRole function_slot() { return OneWireRole::IGNORE; }
    virtual void function_bit(bool) {}

  private:
    enum class State : uint8_t { IDLE, ROM_COMMAND, READ_ROM, MATCH, SEARCH_ID, SEARCH_COMPLEMENT, SEARCH_DIRECTION, FUNCTION, DESELECTED };
    bool rom_bit(unsigned i) const { return (rom_ >> i) & 1u; }
    void select();

    std::string name_;
    uint64_t rom_;
    State state_ = State::IDLE;
    unsigned bit_ = 0;
    uint8_t command_ = 0;
    uint64_t rom_commands_ = 0;
    uint64_t unknown_rom_commands_ = 0;
};

// A device that has only its ROM code (DS2401 and its kind), optionally in alarm state.
class OneWireSerialDevice : public OneWireRomDevice {
  public:
    OneWireSerialDevice(std::string name, uint64_t rom, bool alarm) : OneWireRomDevice(std::move(name), rom), alarm_(alarm) {}
    bool alarm() const override { return alarm_; }

  private:
    bool alarm_;
};

class Ds18b20 : public OneWireRomDevice {
  public:
    static constexpr uint8_t FAMILY = 0x28;
    static constexpr uint16_t POWER_ON_TEMPERATURE = 0x0550; // +85 C
    static constexpr double PARASITIC_LOAD_OHMS = 2200.0;    // about 1.5 mA at 3.3 V while converting
    static constexpr double VPUP_MIN = 3.0;                  // the line a parasitic device needs meanwhile
    static constexpr cycles_t STRONG_PULL_UP_DELAY = ticks_from_us(10);

    // th, tl: the EEPROM's alarm thresholds (also the scratchpad's after power-on).
    Ds18b20(std::string name, uint64_t rom, double celsius, int8_t th, int8_t tl, bool parasitic);

    bool alarm() const override { return alarm_; }
    void set_temperature(double celsius) { celsius_ = celsius; }
    // The scratchpad (9 bytes, CRC last) as the master would read it.
    std::array<uint8_t, 9> scratchpad() const;
    bool parasitic() const { return parasitic_; }
    bool converting() const { return busy_ != Busy::NONE; }
    uint64_t conversions() const { return conversions_; }
    // Conversions or EEPROM writes that ran without a strong enough line (parasitic power).
    uint64_t power_failures() const { return power_failures_; }
    std::array<uint8_t, 3> eeprom() const { return eeprom_; }
    // 93.75, 187.5, 375 or 750 ms for 9 to 12 bits.
    cycles_t conversion_time() const;

    void on_line_change(double volts) override;

  protected:
    void function_begin() override;
    OneWireRole function_slot() override;
    void function_bit(bool bit) override;

  private:
    enum class Busy : uint8_t { NONE, CONVERT, COPY, RECALL };
    void start_busy(Busy what, cycles_t duration);
    void end_busy();
    unsigned resolution_bits() const { return 9 + ((config_ >> 5) & 3); }

    double celsius_;
    bool parasitic_;
    uint16_t temperature_ = POWER_ON_TEMPERATURE;
    uint8_t th_, tl_, config_ = 0x7F;
    std::array<uint8_t, 3> eeprom_{}; // TH, TL, configuration
    bool alarm_ = false;

    // The function layer: the command byte, then the bytes it writes or reads.
    bool have_command_ = false;
    uint8_t command_ = 0;
    unsigned bits_ = 0;
    uint8_t byte_ = 0;
    unsigned bytes_ = 0;
    std::array<uint8_t, 9> tx_{};
    unsigned tx_bit_ = 0;

    Busy busy_ = Busy::NONE;
    bool power_lost_ = false;
    cycles_t busy_start_ = 0;
    uint64_t conversions_ = 0;
    uint64_t power_failures_ = 0;
};

// A device from a text: "ds18b20[:temp=C,th=N,tl=N,parasitic,serial=0xS,badcrc]" or
// "serial[:family=0xFF,serial=0xS,alarm,badcrc]"; the serial number defaults to one derived from
// `index`. Returns null and sets *error for a bad text.
std::unique_ptr<OneWireRomDevice> make_onewire_device(const std::string& spec, unsigned index, std::string* error);

} // namespace qxsim
