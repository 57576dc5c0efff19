#pragma once
// The Quorvex board: the STM32F103 with its models, the nets of its pins, the 8 MHz crystal,
// and the UART console peer on PA9/PA10. It runs the real firmware image on virtual time.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/board_wiring.hpp"
#include "sim/board/leds.hpp"
#include "sim/board/quorvex_board_serial.hpp"
#include "sim/core/clock_tree.hpp"
#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Cpu;
class Rcc;
class Flash;
class GpioPort;
class Afio;
class Usart;
class Adc;
class Dac;
class Timer;
class SerialPeer;
class Peripheral;
class I2c;
class I2cBus;
class I2cTarget;
class Ssd1306;
class SdaHolder;
class VcdWriter;
class UsbFs;
class UsbHost;
class UsbEnumerator;
class OneWireBus;
class OneWireRomDevice;
class Spi;
class SpiTarget;
class Jumper;

// Why a run stopped before the time it was asked to reach.
enum class BoardStop {
    TIME,       // the time was reached (or the condition met)
    FAULT,      // the firmware faulted or locked up: see fault_report()
    BOOTLOADER, // the firmware entered the DFU bootloader
};

// The device plugged onto the SPI pins of the I/O connector (SCK io8, MOSI io9, MISO io7, CS io10).
enum class SpiDeviceKind : uint8_t {
    NONE,
    FLASH,      // a 25-series NOR flash (W25Q80DV-like), mode 0 or 3
    THREE_WIRE, // a register device on one data line (io9), mode 3 unless told otherwise
    FIXED_MODE, // a register device that works in its own mode only, mode 1 unless told otherwise
};
struct SpiDeviceOptions {
    SpiDeviceKind kind = SpiDeviceKind::NONE;
    unsigned mode = 0;
};
// The identity byte (register 0) of the register devices.
constexpr uint8_t SPI_THREE_WIRE_IDENTITY = 0x3A;
constexpr uint8_t SPI_FIXED_MODE_IDENTITY = 0xA5;
// Parses "flash", "three-wire", "fixed-mode" or "none", each optionally followed by ":mode=N".
// Returns an error text, empty when the device was taken.
std::string parse_spi_device(const std::string& text, SpiDeviceOptions& device);

// A device plugged onto the I2C pins of the I/O connector (SDA io5, SCL io6), on I2C2's bus.
enum class I2cDeviceKind : uint8_t {
    EEPROM,  // a 24C02-style EEPROM (0x50 unless told otherwise)
    LM75,    // an LM75-style temperature sensor (0x48)
    TENBIT,  // a register device at a 10-bit address (0x2A5)
    NAKDATA, // a device that acknowledges its address and refuses every data byte (0x30)
    STUCK,   // a target cut off mid-byte, holding SDA low until nine clocks free it (no address)
};
struct I2cDeviceOptions {
    I2cDeviceKind kind = I2cDeviceKind::EEPROM;
    uint16_t address = 0x50;
};
// The identity byte (register 0) of the 10-bit register device and the byte the NAK device reads.
constexpr uint8_t I2C_TENBIT_IDENTITY = 0xA7;
constexpr uint8_t I2C_NAKDATA_IDENTITY = 0x5A;
// Parses "eeprom", "lm75", "tenbit", "nakdata", each optionally "@ADDRESS" (hex with 0x, or decimal;
// 0x08 to 0x77 for 7-bit devices, up to 0x3FF for tenbit), or "stuck". Returns an error text,
// empty when the device was taken.
std::string parse_i2c_device(const std::string& text, I2cDeviceOptions& device);

struct BoardOptions {
    std::string firmware; // ELF or raw image
    bool light = false;   // the light flavour (no HV regulator, no RS/CAN transceivers)
    uint32_t console_baud = 921600;
    bool screen = true; // the SSD1306 module on I2C1, whose board carries the PB6/PB7 pull-ups
    // The voltage on the version pin PB0: none on version 0 boards (floating), 3.0 V on version 'A'.
    std::optional<double> version_voltage;
    BoardFaults faults;
    // The USB port is plugged into the built-in host (a Linux-like enumerator that opens the CDC-ACM
    // port); false leaves it unplugged, for a host of its own (usbredir) to drive board.usb().
    bool usb_host = true;
    // The console is the USB CDC-ACM port seen by the built-in host instead of the UART.
    bool usb_console = false;
    // What is plugged into I/O pin 6, the 1-Wire line: "ds18b20[:...]", "serial[:...]" (see
    // make_onewire_device), "pullup" (4.7 kOhm to 3.3 V) or "short" (to ground). Empty: nothing.
    std::vector<std::string> onewire_devices;
    SpiDeviceOptions spi_device;
    // The jumper wire's ends at power-on ("io4", "io5"), none when empty.
    std::string jumper_a, jumper_b;
    std::vector<I2cDeviceOptions> i2c_devices;
};

// Parses "A-B" (two connector pins such as io4-rscan3) into the jumper's ends.
std::string parse_jumper(const std::string& text, std::string& a, std::string& b);

class QuorvexBoard {
  public:
    explicit QuorvexBoard(const BoardOptions& options);
    ~QuorvexBoard();
    QuorvexBoard(const QuorvexBoard&) = delete;
    QuorvexBoard& operator=(const QuorvexBoard&) = delete;

    // Runs the firmware until virtual time `t` (ticks of 72 MHz), or until it stops.
    BoardStop run_until(cycles_t t);
    BoardStop run_for(cycles_t ticks) { return run_until(now() + ticks); }
    // Runs until `done` holds (checked after every slice of `slice` ticks) or `timeout` passes.
    // Returns true when `done` held.
    bool run_until(const std::function<bool()>& done, cycles_t timeout, cycles_t slice = ticks_from_us(100));
    cycles_t now() const { return scheduler_.now(); }
    BoardStop last_stop() const { return last_stop_; }
    const std::string& fault_report() const { return fault_report_; }
    const std::string& bootloader_report() const { return bootloader_report_; }

    // The UART console. Bytes are typed at the link's pace, one frame after the other.
    void console_type(const std::string& bytes);
    bool console_typing() const;
    // Called for each byte the firmware sends on the console.
    void on_console_output(std::function<void(uint8_t)> sink) { console_sink_ = std::move(sink); }
    // Virtual time of the last console activity in either direction.
    cycles_t console_last_activity() const;
    // The firmware is in a timed wait: its delays run on SysTick, which counts only meanwhile.
    bool delay_running() const;
    // The console has been quiet for `idle`: nothing on its line since `since` (the caller's last
    // typed byte, say) or the firmware's last output, no timed wait running or ended within it,
    // and the core asleep waiting for input (a screen update keeps the firmware silent but busy
    // for tens of milliseconds before the prompt it leads to). A command that polls for a key
    // never sleeps: after ten quiet periods it counts as waiting too.
    bool console_quiet(cycles_t idle, cycles_t since = 0) const;
    // Console bytes received with a framing or parity error.
    uint64_t console_errors() const { return console_errors_; }

    // The LEDs as a person sees them now.
    LedState leds() const { return leds_->seen(); }
    const Leds& led_model() const { return *leds_; }
    // The voltage of "5V", "3V3" (the rails), "io2", "io3" (the switched outputs), "LV" (I/O pin 4)
    // or "HV" (RS/CAN pin 1; NaN on light boards).
    double rail_voltage(const std::string& rail);
    // One line on the LEDs and the outputs, e.g. "Quorvex  LED: blue  5V/3V3: off  LV: 0.00V  HV: off".
    std::string status_line();
    BoardWiring& wiring() { return *wiring_; }
    void set_faults(const BoardFaults& faults);
    bool light() const { return light_; }
    // What DAC channel 1 or 2 puts out (nullopt: disabled). It reaches PA4/PA5 only while that pin
    // is an analog input; in a digital mode the pin's own stage owns the net.
    void set_dac_output(unsigned channel, std::optional<double> volts);

    // Writes a Value Change Dump of the pins and connector nets to `path` from now on.
    void start_vcd(const std::string& path);
    void flush_vcd();

    // Pins and models, for tests.
    Net& net(const std::string& name);
    GpioPort& gpio(unsigned port) { return *gpio_.at(port); }
    Afio& afio() { return *afio_; }
    Cpu& cpu() { return *cpu_; }
    Rcc& rcc() { return *rcc_; }
    Usart& usart1() { return *usart1_; }
    I2c& i2c1() { return *i2c1_; }
    I2c& i2c2() { return *i2c2_; }
    // The target engines on the I2C1 (PB6/PB7) and I2C2 (PB10/PB11) lines, for attaching devices.
    I2cBus& i2c1_bus() { return *i2c1_bus_; }
    I2cBus& i2c2_bus() { return *i2c2_bus_; }
    // The screen, null on a board without one.
    Ssd1306* screen() { return screen_.get(); }
    // A stuck target on the I2C1 or I2C2 lines: hold(n) keeps SDA low until n SCL pulses.
    SdaHolder& i2c1_stuck() { return *i2c1_stuck_; }
    SdaHolder& i2c2_stuck() { return *i2c2_stuck_; }
    // The devices attached to I2C2's bus by the options, in their order (null past the end).
    I2cTarget* i2c2_device(size_t index) {
        return index < i2c2_devices_.size() ? i2c2_devices_[index].get() : nullptr;
    }
    Usart& usart2() { return *usart2_; }
    Usart& usart3() { return *usart3_; }
    // Plugs a serial peer into the UART pins of the I/O connector or, on full boards, into the RS/CAN
    // connector through a transceiver of its own (see quorvex_board_serial.hpp). One peer per
    // connector; throws when the port is taken or absent.
    SerialPeer& attach_serial_peer(SerialPort port, const SerialFormat& format,
                                   const SerialPeerOptions& options = {});
    // The full board's RS-232 and RS-485 transceivers; null on light boards.
    const Rs232Transceiver* rs232() const { return transceivers_ ? transceivers_->rs232.get() : nullptr; }
    const Rs485Transceiver* rs485() const { return transceivers_ ? transceivers_->rs485.get() : nullptr; }
    const CanTransceiver* can() const { return transceivers_ ? transceivers_->can.get() : nullptr; }
    // The jumper wire a user moves between connector pins (see sim/devices/jumper.hpp).
    Jumper& jumper() { return *jumper_; }
    // Puts the jumper between two connector pins named "io1".."io10" or "rscan1".."rscan5"
    // (full boards); throws std::invalid_argument for an unknown pin.
    void move_jumper(const std::string& a, const std::string& b);
    Adc& adc1() { return *adc1_; }
    Dac& dac() { return *dac_; }
    Timer& tim1() { return *tim1_; }
    Timer& tim2() { return *tim2_; }
    UsbFs& usb() { return *usb_; }
    Spi& spi2() { return *spi2_; }
    // The device on the SPI pins; null when none is plugged in.
    SpiTarget* spi_device() { return spi_device_.get(); }
    // Null when the board was built without the built-in host.
    UsbHost* usb_host() { return usb_host_.get(); }
    UsbEnumerator* usb_enumerator() { return usb_enumerator_.get(); }
    Scheduler& scheduler() { return scheduler_; }
    // The 1-Wire line on I/O pin 6 and its devices. attach_onewire takes one text as in
    // BoardOptions::onewire_devices and returns an error text, empty when the device was attached.
    OneWireBus& onewire_bus() { return *onewire_bus_; }
    std::string attach_onewire(const std::string& spec);
    std::vector<OneWireRomDevice*> onewire_devices();
    // What `make run` puts on the line when no device is asked for.
    static const std::vector<std::string>& default_onewire_devices();
    // Accesses no model implements and uses the silicon would not accept, over all models.
    uint64_t unimplemented_count() const;
    uint64_t violation_count() const;
    // Resets counted: power-on excluded.
    unsigned system_resets() const { return system_resets_; }

  private:
    // The core reads its clock from the RCC, which is built after the core (it needs the NVIC);
    // until then everything runs on the 8 MHz HSI, as after a reset.
    class Clocks : public ClockTree {
      public:
        static constexpr uint32_t HSI_HZ = 8'000'000;
        const ClockTree* rcc = nullptr;
        uint32_t sysclk_hz() const override { return rcc ? rcc->sysclk_hz() : HSI_HZ; }
        uint32_t hclk_hz() const override { return rcc ? rcc->hclk_hz() : HSI_HZ; }
        uint32_t pclk1_hz() const override { return rcc ? rcc->pclk1_hz() : HSI_HZ; }
        uint32_t pclk2_hz() const override { return rcc ? rcc->pclk2_hz() : HSI_HZ; }
    };

    void add(Peripheral& peripheral);
    void route_usart1();
    void wire_serial(); // quorvex_board_serial.cpp
    void apply_transceiver_faults();
    void route_serial();
    void route_dac(unsigned channel);
    void route_timers();
    void wire_analog();
    void wire_usb(const BoardOptions& options); // quorvex_board_usb.cpp
    void wire_spi(const BoardOptions& options); // quorvex_board_spi.cpp
    void system_reset();
    // I2C1/I2C2, the screen and its pull-ups (quorvex_board_i2c.cpp).
    void wire_i2c(bool screen);
    void attach_i2c_devices(const std::vector<I2cDeviceOptions>& devices);
    void route_i2c();
    uint64_t i2c_devices_unimplemented() const;
    uint64_t i2c_devices_violations() const;
    void wire_onewire(const BoardOptions& options); // quorvex_board_onewire.cpp
    uint64_t onewire_violations() const;

    Scheduler scheduler_;
    Clocks clocks_;
    std::map<std::string, std::unique_ptr<Net>> nets_;
    std::unique_ptr<BoardWiring> wiring_;
    std::unique_ptr<Leds> leds_;
    std::unique_ptr<Rcc> rcc_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Flash> flash_;
    std::unique_ptr<Afio> afio_;
    std::vector<std::unique_ptr<GpioPort>> gpio_;
    std::unique_ptr<Usart> usart1_;
    std::unique_ptr<Usart> usart2_;
    std::unique_ptr<Usart> usart3_;
    std::unique_ptr<BoardTransceivers> transceivers_;
    std::vector<std::unique_ptr<AttachedSerialPeer>> serial_peers_;
    std::unique_ptr<Adc> adc1_;
    std::unique_ptr<Dac> dac_;
    std::unique_ptr<Timer> tim1_;
    std::unique_ptr<Timer> tim2_;
    std::unique_ptr<Timer> tim5_;
    std::unique_ptr<SerialPeer> console_;
    std::unique_ptr<I2c> i2c1_;
    std::unique_ptr<I2c> i2c2_;
    std::unique_ptr<I2cBus> i2c1_bus_;
    std::unique_ptr<I2cBus> i2c2_bus_;
    std::unique_ptr<Ssd1306> screen_;
    std::unique_ptr<SdaHolder> i2c1_stuck_;
    std::unique_ptr<SdaHolder> i2c2_stuck_;
    std::vector<std::unique_ptr<I2cTarget>> i2c2_devices_;
    std::unique_ptr<UsbFs> usb_;
    std::unique_ptr<UsbHost> usb_host_;
    std::unique_ptr<UsbEnumerator> usb_enumerator_;
    std::unique_ptr<OneWireBus> onewire_bus_;
    std::vector<std::unique_ptr<OneWireRomDevice>> onewire_devices_;
    std::unique_ptr<Spi> spi2_;
    std::unique_ptr<SpiTarget> spi_device_;
    std::unique_ptr<Jumper> jumper_;
    bool usb_console_ = false;
    std::vector<Peripheral*> peripherals_;
    std::unique_ptr<VcdWriter> vcd_;
    std::array<std::optional<double>, 2> dac_outputs_{};
    std::function<void(uint8_t)> console_sink_;
    BoardStop last_stop_ = BoardStop::TIME;
    std::string fault_report_;
    std::string bootloader_report_;
    uint64_t console_errors_ = 0;
    unsigned system_resets_ = 0;
    bool light_;
};

} // namespace qxsim
