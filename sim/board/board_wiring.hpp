#pragma once
// The electrical board around the microcontroller: the rails, their dividers to the ADC pins, the
// switches of the power outputs, the LV and HV regulators, the embedded pull-ups, the version pin,
// the I/O connector (io1..io10) and, on full boards, the RS/CAN connector (rscan1..rscan5).
//
//   5V rail (USB, ideal) -10k- PB1 -10k- GND      3V3 rail (ideal, also the MCU's VDD) -10k- PC2 -10k- GND
//   PB3 (open drain, 10k pull-up to 5V): low closes the high-side switches 5V->io2 and 3V3->io3
//   PB4 (open drain, 10k pull-up to 5V): low closes the switch 5V->io4
//   PA6 (100k pull-down): high enables the LV regulator, output on io4, set through DAC channel 1 on PA4:
//       3.2 V with PA4 undriven, 3.2 - 3 x (V(PA4) - 0.8) otherwise, within 0 .. 5V rail - 0.15 V;
//       it only sources: with io4 held higher (PB4's feed, an outside supply) it carries nothing
//   io4 -10k- PC1 -10k- GND
//   PA15 (open drain, 10k pull-up to 5V): low connects a 2k pull-up from each of io5..io10 to io4
//   full boards: PA7 (open drain, 10k pull-up to 3V3): low enables the HV regulator on rscan1, set
//       through DAC channel 2 on PA5: 13.75 V undriven, 13.75 - 10 x (V(PA5) - 1.25), within 3.3 .. 24 V;
//       rscan1 -20k- PC5 -3k- GND (the 3k beats PC5's internal pull-up at bring-up: full flavour)
//   PB0: the version divider (a source behind 1k) when the board has a lettered version, else nothing
//   io5..io10: one net each, joined to its MCU pins by zero-ohm links (a fault can open one)
// A switch is closed while its control pin is below 1 V. An enable input is on above 1.2 V.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/core/net.hpp"

namespace qxsim {

// Faults a test or a user injects into the board.
struct BoardFaults {
    std::optional<double> rail5v;  // the 5 V rail at another voltage
    std::optional<double> rail3v3; // the 3.3 V rail (and the MCU's supply) at another voltage
    bool lv_stuck = false;         // the LV regulator ignores its DAC: 3.2 V when enabled
    bool hv_stuck = false;         // the HV regulator ignores its DAC: 13.75 V when enabled
    std::optional<double> io4;     // an external supply on I/O pin 4 (behind 0.5 ohm)
    // Solder bridges between two I/O signal pins (5..10), each pair once.
    std::vector<std::pair<unsigned, unsigned>> shorts;
    // Broken links between a signal pin and one of its MCU pins, by MCU pin name ("PC8").
    std::vector<std::string> open_links;
    // Nets (an MCU pin of the I/O groups or io5..io10) shorted to 3.3 V (true) or to ground.
    std::vector<std::pair<std::string, bool>> stuck;
    // Transceivers that drive nothing (unpowered or broken); full boards only.
    bool dead_rs232 = false;
    bool dead_rs485 = false;
    bool dead_can = false;
};

// Parses one fault as the command line gives it: "rail5v=V", "rail3v3=V", "lv-stuck", "hv-stuck",
// "io4=V", "short=ioA-ioB", "open=PIN", "stuck-high=NET", "stuck-low=NET", "dead=rs232|rs485|can".
// Returns an error text, empty when the fault was taken.
std::string parse_fault(const std::string& text, BoardFaults& faults);

class BoardWiring {
  public:
    static constexpr double RAIL_5V = 5.0;
    static constexpr double RAIL_3V3 = 3.3;
    static constexpr double DIVIDER_OHMS = 10e3;
    static constexpr double CONTROL_PULL_UP_OHMS = 10e3;
    static constexpr double ENABLE_PULL_DOWN_OHMS = 100e3;
    static constexpr double SWITCH_OHMS = 0.05;
    static constexpr double SWITCH_ON_BELOW = 1.0;
    static constexpr double ENABLE_ON_ABOVE = 1.2;
    static constexpr double REGULATOR_OHMS = 0.1;
    static constexpr double EMBEDDED_PULL_UP_OHMS = 2e3;
    static constexpr double HV_TOP_OHMS = 20e3, HV_BOTTOM_OHMS = 3e3;
    static constexpr double VERSION_OHMS = 1e3;
    static constexpr double EXTERNAL_SUPPLY_OHMS = 0.5;
    static constexpr double SHORT_OHMS = 0.1;
    static constexpr double LV_UNDRIVEN = 3.2, LV_DAC_KNEE = 0.8, LV_GAIN = 3.0, LV_DROPOUT = 0.15;
    static constexpr double HV_UNDRIVEN = 13.75, HV_DAC_KNEE = 1.25, HV_GAIN = 10.0;
    static constexpr double HV_MIN = 3.3, HV_MAX = 24.0;

    // The MCU pin nets (PA0..PE15) are in `nets` already; the board's own nets are added to it and
    // must outlive this object.
    BoardWiring(std::map<std::string, std::unique_ptr<Net>>& nets, bool light,
                std::optional<double> version_voltage, const BoardFaults& faults);
    ~BoardWiring();
    BoardWiring(const BoardWiring&) = delete;
    BoardWiring& operator=(const BoardWiring&) = delete;

    void set_faults(const BoardFaults& faults);
    const BoardFaults& faults() const { return faults_; }
    // The DAC's output on PA4 (channel 1) or PA5 (channel 2); nullopt: not driving.
    void set_dac_output(unsigned channel, std::optional<double> volts);

    double rail_5v() const { return rail5v_.voltage(); }
    double rail_3v3() const { return rail3v3_.voltage(); }
    bool outputs_on() const { return out5v_->closed(); }
    bool lv_regulator_on() const { return lv_on_; }
    bool hv_regulator_on() const { return hv_on_; }
    bool lv_from_5v() const { return lv5v_->closed(); }
    bool pull_ups_on() const { return pull_ups_[0]->closed(); }
    // The zero-ohm link between a signal pin (5..10) and one of its MCU pins ("PB11"), for faults.
    Link& group_link(unsigned io_pin, const std::string& mcu_pin);
    bool light() const { return light_; }

    // The connector's signal pins and their MCU pins.
    static const std::vector<std::pair<unsigned, std::vector<const char*>>>& io_groups();

  private:
    Net& add_net(const std::string& name);
    Net& net(const std::string& name) const;
    Link& link(Net& a, Net& b, double ohms, bool closed = true);
    void update_switches();
    void update_lv();
    void update_hv();
    void apply_faults();

    std::map<std::string, std::unique_ptr<Net>>& nets_;
    bool light_;
    BoardFaults faults_;
    Net& rail5v_;
    Net& rail3v3_;
    std::vector<std::unique_ptr<Link>> links_;
    Link* out5v_ = nullptr;
    Link* out3v3_ = nullptr;
    Link* lv5v_ = nullptr;
    std::array<Link*, 6> pull_ups_{};
    std::map<std::string, Link*> group_links_;
    std::vector<std::unique_ptr<Link>> short_links_;
    std::map<std::string, Net::DriverId> stuck_drivers_;
    Net::DriverId lv_driver_ = 0, hv_driver_ = 0, io4_supply_ = 0, pa4_dac_ = 0, pa5_dac_ = 0;
    bool lv_on_ = false;
    bool hv_on_ = false;
};

} // namespace qxsim
