// USART2 and USART3 on their pins and remaps, the full board's RS-232 and RS-485 transceivers, and
// the serial peers a test or a user plugs into the connectors.
#include <stdexcept>

#include "sim/board/quorvex_board.hpp"
#include "sim/cpu/cpu.hpp"
#include "sim/mcu/gpio.hpp"
#include "sim/mcu/rcc.hpp"
#include "sim/mcu/usart.hpp"

namespace qxsim {

namespace {

// These bit positions are used twice, for the clock gate and for the reset, because the RCC's APB1
// enable and reset registers share one layout.
constexpr unsigned APB1_USART2 = 17;
constexpr unsigned APB1_USART3 = 18;
// Indexes into gpio_, so their order must match the order in which the ports are stored there.
constexpr unsigned PA = 0, PB = 1, PC = 2, PD = 3;

constexpr double CONTROL_PULL_UP_OHMS = 10e3;
constexpr double CONTROL_PULL_DOWN_OHMS = 100e3;
constexpr double PEER_PULL_UP_OHMS = 10e3;
// The transceivers' logic inputs (TTL levels at 3.3 V).
constexpr double LOGIC_LOW_BELOW = 0.8;
constexpr double LOGIC_HIGH_ABOVE = 2.0;

struct PinRef {
    unsigned port;
    unsigned pin;
};
// A USART's pins under one remap setting.
struct UsartPins {
    PinRef tx, rx, cts, rts;
};
// RM0008, USART remapping tables.
constexpr UsartPins USART2_PINS[] = {
    {{PA, 2}, {PA, 3}, {PA, 0}, {PA, 1}}, // no remap
    {{PD, 5}, {PD, 6}, {PD, 3}, {PD, 4}}, // USART2_REMAP = 1
};
// The row number is not the register value: remap value 3 sits in row 2, and route_serial()
// translates it.
constexpr UsartPins USART3_PINS[] = {
    {{PB, 10}, {PB, 11}, {PB, 13}, {PB, 14}}, // USART3_REMAP = 00
    {{PC, 10}, {PC, 11}, {PB, 13}, {PB, 14}}, // 01, partial remap
    {{PD, 8}, {PD, 9}, {PD, 11}, {PD, 12}},   // 11, full remap
};

// Not the opposite of net_high(): a floating net, or one at 1.4 V between the two thresholds, is
// neither low nor high. A control input in that state therefore fails either test and leaves its
// function disabled.
bool net_low(const Net& n) {
    return !n.floating() && n.voltage() < LOGIC_LOW_BELOW;
}
bool net_high(const Net& n) {
    return !n.floating() && n.voltage() > LOGIC_HIGH_ABOVE;
}

} // namespace

// On an unknown name `port` keeps its old value, so the caller must look at the result before
// using it.
bool parse_serial_port(const std::string& text, SerialPort& port) {
    if (text == "uart") {
        port = SerialPort::UART;
    } else if (text == "rs232") {
        port = SerialPort::RS232;
    } else if (text == "rs485") {
        port = SerialPort::RS485;
    } else {
        return false;
    }
    return true;
}

const char* serial_port_name(SerialPort port) {
    switch (port) {
    case SerialPort::UART:
        return "uart";
    case SerialPort::RS232:
        return "rs232";
    case SerialPort::RS485:
        return "rs485";
    }
    // Reached only by a value outside the enumeration, cast from an integer for example.
    return "?";
}

// Needs the RCC, the core, the AFIO, the GPIO ports and the wiring to exist already. The USART
// clock is passed as a function that asks the RCC when called, so a later change of the APB1
// prescaler is picked up.
void QuorvexBoard::wire_serial() {
    const auto make = [this](const char* name, uint32_t base, unsigned irq, unsigned enable_bit) {
        auto usart = std::make_unique<Usart>(
            name, base, irq, [this] { return rcc_->pclk1_hz(); }, cpu_->irq(), scheduler_);
        add(*usart);
        usart->set_clock_gate(rcc_->register_gate(RccBus::APB1, enable_bit));
        rcc_->attach_reset(RccBus::APB1, enable_bit, *usart);
        return usart;
    };
    usart2_ = make("USART2", Usart::USART2_BASE, Usart::USART2_IRQ, APB1_USART2);
    usart3_ = make("USART3", Usart::USART3_BASE, Usart::USART3_IRQ, APB1_USART3);
    // Routes once for the current AFIO setting; the callback then repeats it whenever the firmware
    // changes the remap.
    route_serial();
    afio_->on_remap([this] { route_serial(); });

    // transceivers_ stays null on a light board; rs232(), rs485(), can() and
    // apply_transceiver_faults() rely on that.
    if (light_) {
        return;
    }
    transceivers_ = std::make_unique<BoardTransceivers>();
    BoardTransceivers& t = *transceivers_;
    Net& rail = net("3V3");
    // With the firmware not driving them, PB5 and PC13 rest high and PC14 and PC15 low, which
    // keeps the RS-232 transceiver and both halves of the RS-485 one disabled. The pull-ups are
    // links to the rail's net, not fixed 3.3 V sources, so they depend on the rail's state.
    for (const char* pin : {"PB5", "PC13"}) {
        t.links.push_back(std::make_unique<Link>(net(pin), rail, CONTROL_PULL_UP_OHMS));
    }
    for (const char* pin : {"PC14", "PC15"}) {
        Net& n = net(pin);
        n.drive_source(n.add_driver("pull-down"), 0.0, CONTROL_PULL_DOWN_OHMS);
    }
    // Both the RS-232 and the RS-485 transceiver sit on PA2, PA3, rscan3 and rscan4, so the
    // control pins decide which of them is active.
    Rs232Transceiver::Wiring w232;
    w232.t1_in = &net("PA2");
    w232.t1_out = &net("rscan3");
    w232.t2_in = &net("PA1");
    w232.t2_out = &net("rscan5");
    w232.r1_in = &net("rscan2");
    w232.r1_out = &net("PA3");
    w232.r2_in = &net("rscan4");
    w232.r2_out = &net("PA0");
    t.rs232 = std::make_unique<Rs232Transceiver>("RS-232", w232, false);
    Rs485Transceiver::Wiring w485;
    w485.di = &net("PA2");
    w485.ro = &net("PA3");
    w485.a = &net("rscan3");
    w485.b = &net("rscan4");
    t.rs485 = std::make_unique<Rs485Transceiver>("RS-485", w485);

    t.links.push_back(std::make_unique<Link>(net("PC7"), net("5V"), CONTROL_PULL_UP_OHMS));
    CanTransceiver::Wiring wcan;
    wcan.txd = &net("PB9");
    wcan.rxd = &net("PB8");
    wcan.rs = &net("PC7");
    wcan.canh = &net("rscan4");
    wcan.canl = &net("rscan3");
    t.can = std::make_unique<CanTransceiver>("CAN", wcan, scheduler_);
    // Must follow the creation of all three transceivers, since it dereferences each of them.
    apply_transceiver_faults();

    Net& pb5 = net("PB5");
    Net& pc15 = net("PC15");
    Net& pc13 = net("PC13");
    Net& pc14 = net("PC14");
    Rs232Transceiver* rs232 = t.rs232.get();
    Rs485Transceiver* rs485 = t.rs485.get();
    // RS-232 needs both conditions, PB5 low and PC15 high, so a change of either pin evaluates the
    // pair again. The captured references stay valid after this function returns because the nets
    // belong to nets_.
    const auto update_rs232 = [rs232, &pb5, &pc15] { rs232->set_enabled(net_low(pb5) && net_high(pc15)); };
    pb5.on_update(update_rs232);
    pc15.on_update(update_rs232);
    // The two RS-485 enables have opposite polarity: the driver is on with PC14 high, the receiver
    // with PC13 low.
    pc14.on_update([rs485, &pc14] { rs485->set_driver_enabled(net_high(pc14)); });
    pc13.on_update([rs485, &pc13] { rs485->set_receiver_enabled(net_low(pc13)); });
    // The resistors were placed before these callbacks were registered, so the initial state is
    // computed once by hand.
    update_rs232();
    rs485->set_driver_enabled(net_high(pc14));
    rs485->set_receiver_enabled(net_low(pc13));
}

void QuorvexBoard::apply_transceiver_faults() {
    if (!transceivers_) {
        return;
    }
    const BoardFaults& f = wiring_->faults();
    transceivers_->rs232->set_dead(f.dead_rs232);
    transceivers_->rs485->set_dead(f.dead_rs485);
    transceivers_->can->set_dead(f.dead_can);
}

// Each USART's TX and RTS drive their pins through the alternate-function output path; RX and CTS
// listen to the pins' input stages. A remap moves them; pins left behind are disconnected.
void QuorvexBoard::route_serial() {
    const auto route = [this](Usart& usart, const UsartPins* table, size_t count, size_t selected) {
        // The previous row is not recorded, so TX and RTS are taken off the pins of every row
        // before the selected one is connected. The signal is named along with the pin because
        // others share it: PB10 also carries I2C2's SCL.
        for (size_t i = 0; i < count; ++i) {
            gpio_[table[i].tx.port]->disconnect_alternate(table[i].tx.pin, &usart.tx());
            gpio_[table[i].rts.port]->disconnect_alternate(table[i].rts.pin, &usart.rts());
        }
        const UsartPins& pins = table[selected];
        gpio_[pins.tx.port]->connect_alternate(pins.tx.pin, &usart.tx(), &usart.tx_enable());
        gpio_[pins.rts.port]->connect_alternate(pins.rts.pin, &usart.rts(), &usart.rts_enable());
        usart.attach_rx(&gpio_[pins.rx.port]->input(pins.rx.pin));
        usart.attach_cts(&gpio_[pins.cts.port]->input(pins.cts.pin));
    };
    const uint32_t mapr = afio_->mapr();
    route(*usart2_, USART2_PINS, 2, (mapr & Afio::MAPR_USART2_REMAP) ? 1 : 0);
    const unsigned remap3 = (mapr >> Afio::MAPR_USART3_REMAP_SHIFT) & 3;
    // The value 10 is not a remap (the AFIO counts it); the pins stay where they were.
    if (remap3 != 2) {
        // Values 0 and 1 are their own rows; 3 becomes row 2.
        route(*usart3_, USART3_PINS, 3, remap3 == 3 ? 2 : remap3);
    }
}

SerialPeer& QuorvexBoard::attach_serial_peer(SerialPort port, const SerialFormat& format,
                                             const SerialPeerOptions& options) {
    if (port != SerialPort::UART && light_) {
        throw std::invalid_argument("a light board has no RS/CAN connector");
    }
    const bool rscan = port != SerialPort::UART;
    for (const auto& p : serial_peers_) {
        // RS-232 and RS-485 peers share one connector, so an attached rs485 peer also blocks an
        // rs232 one, while a UART peer can coexist with either. The checks come before anything is
        // built, so a refused call changes nothing.
        if ((p->port != SerialPort::UART) == rscan) {
            throw std::invalid_argument(std::string("a serial peer is plugged into the ") +
                                        (rscan ? "RS/CAN" : "I/O") + " connector already");
        }
    }
    auto a = std::make_unique<AttachedSerialPeer>();
    a->port = port;
    const std::string name = std::string("peer@") + serial_port_name(port);
    // Each net is allocated separately, so the references handed out survive growth of the vector.
    const auto own_net = [&](const char* what) -> Net& {
        a->nets.push_back(std::make_unique<Net>(name + " " + what));
        return *a->nets.back();
    };
    switch (port) {
    case SerialPort::UART: {
        // Named from the peer's side: it sends on io5 and listens on io6.
        Net& tx = net("io5");
        Net& rx = net("io6");
        // A UART line idles high, so the pull-up keeps the peer's input idle while the firmware
        // does not drive it. On io7, the peer's CTS, high means not ready.
        if (options.pull_up) {
            a->links.push_back(std::make_unique<Link>(rx, net("3V3"), PEER_PULL_UP_OHMS));
            if (options.flow_control) {
                a->links.push_back(std::make_unique<Link>(net("io7"), net("3V3"), PEER_PULL_UP_OHMS));
            }
        }
        a->peer = std::make_unique<SerialPeer>(name, scheduler_, tx, rx, format);
        if (options.flow_control) {
            a->peer->attach_flow_control(&net("io8"), &net("io7"));
        }
        break;
    }
    case SerialPort::RS232: {
        // The device's own RS-232 port, crossed: its TX reaches our RX pin and its RTS our CTS.
        Net& tx = own_net("TX");
        Net& rx = own_net("RX");
        Net& rts = own_net("RTS");
        Net& cts = own_net("CTS");
        // Traced through both transceivers, the peer's TX goes to rscan2 and on to PA3, while PA2
        // goes to rscan3 and on to the peer's RX. RTS and CTS cross the same way over rscan4 to
        // PA0 and from PA1 over rscan5.
        Rs232Transceiver::Wiring w;
        w.t1_in = &tx;
        w.t1_out = &net("rscan2");
        w.t2_in = &rts;
        w.t2_out = &net("rscan4");
        w.r1_in = &net("rscan3");
        w.r1_out = &rx;
        w.r2_in = &net("rscan5");
        w.r2_out = &cts;
        a->peer = std::make_unique<SerialPeer>(name, scheduler_, tx, rx, format);
        // The device asserts RTS whether or not it honours CTS.
        a->peer->attach_flow_control(&rts, options.flow_control ? &cts : nullptr);
        a->rs232 = std::make_unique<Rs232Transceiver>(name, w, true);
        break;
    }
    case SerialPort::RS485: {
        Net& di = own_net("DI");
        Net& ro = own_net("RO");
        Rs485Transceiver::Wiring w;
        w.di = &di;
        w.ro = &ro;
        // Unlike RS-232 nothing is crossed: A meets A and B meets B on the shared pair.
        w.a = &net("rscan3");
        w.b = &net("rscan4");
        a->peer = std::make_unique<SerialPeer>(name, scheduler_, di, ro, format);
        a->rs485 = std::make_unique<Rs485Transceiver>(name, w);
        a->rs485->set_receiver_enabled(true);
        // Half duplex: the device drives the bus only while it sends.
        Rs485Transceiver* t = a->rs485.get();
        // The raw pointer remains good when `a` moves into serial_peers_, because the transceiver
        // itself stays where it was allocated.
        a->peer->transmitting().on_change([t](bool on) { t->set_driver_enabled(on); });
        break;
    }
    }
    // Stored only once complete. The returned reference stays valid when more peers are attached,
    // since the vector holds pointers.
    serial_peers_.push_back(std::move(a));
    return *serial_peers_.back()->peer;
}

} // namespace qxsim
