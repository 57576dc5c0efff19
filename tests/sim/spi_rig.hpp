#pragma once
// A bench for the SPI model without CPU or firmware: SPI2 on a 36 MHz bus, its outputs on nets as
// alternate-function push-pull pins would put them, MISO and NSS as nets a test or a device drives.
#include <map>
#include <vector>

#include "sim/core/net.hpp"
#include "sim/core/scheduler.hpp"
#include "sim/mcu/spi.hpp"

namespace qxsim {

class SpiFakeIrq : public IrqSink {
  public:
    void set_irq_line(unsigned irq, bool level) override { lines[irq] = level; }
    bool level(unsigned irq) const {
        auto it = lines.find(irq);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

struct SpiRig {
    using Edges = std::vector<std::pair<cycles_t, bool>>;

    Scheduler sched;
    SpiFakeIrq irq;
    uint32_t pclk = 36'000'000;
    Net sck{"sck"};
    Net mosi{"mosi"};
    Net miso{"miso"};
    Net nss{"nss"};
    Net::DriverId nss_driver = nss.add_driver("test");
    Net::DriverId miso_driver = miso.add_driver("test");
    Spi spi{"SPI2", Spi::SPI2_BASE, Spi::SPI2_IRQ, true, [this] { return pclk; }, irq, sched};
    Edges sck_edges;
    Edges mosi_edges;

    SpiRig() {
        follow(spi.sck(), spi.sck_enable(), sck);
        follow(spi.mosi(), spi.mosi_enable(), mosi);
        sck.on_change([this](bool level) { sck_edges.emplace_back(sched.time(), level); });
        mosi.on_change([this](bool level) { mosi_edges.emplace_back(sched.time(), level); });
        nss.drive(nss_driver, Drive::HIGH);
        spi.attach_miso(&miso);
        spi.attach_mosi_input(&mosi);
        spi.attach_nss(&nss);
    }
    // A pin in alternate-function push-pull mode: the signal while the SPI drives it, else released.
    void follow(Signal& out, Signal& enable, Net& net) {
        const Net::DriverId id = net.add_driver("SPI pin");
        auto update = [&out, &enable, &net, id](bool) {
            if (enable.level()) {
                net.drive(id, out.level() ? Drive::HIGH : Drive::LOW);
            } else {
                net.release(id);
            }
        };
        out.on_change(update);
        enable.on_change(update);
        update(false);
    }
    uint32_t rd(uint32_t offset) { return spi.bus_read(offset, 4); }
    void wr(uint32_t offset, uint32_t value) { spi.bus_write(offset, 4, value); }
    uint32_t sr() const { return spi.status(); }
    void run_to(cycles_t t) {
        while (sched.next_event() <= t) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
        sched.advance_to(t);
    }
    void run_for(cycles_t d) { run_to(sched.now() + d); }
    // Runs until BSY is clear (with a safety limit).
    void run_idle(cycles_t limit = ticks_from_ms(10)) {
        const cycles_t end = sched.now() + limit;
        while ((sr() & Spi::SR_BSY) && sched.next_event() <= end) {
            sched.advance_to(sched.next_event());
            sched.run_due();
        }
    }
    // Master with software NSS held inactive, enabled, with the extra CR1 bits given.
    void master(uint32_t cr1 = 0) {
        wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | cr1);
        wr(Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_MSTR | Spi::CR1_SPE | cr1);
    }
    // One full-duplex transfer: waits for TXE, writes, runs to RXNE, reads DR.
    uint16_t transfer(uint16_t value) {
        wr(Spi::DR, value);
        run_idle();
        return uint16_t(rd(Spi::DR));
    }
};

} // namespace qxsim
