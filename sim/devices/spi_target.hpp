#pragma once
// A device on an SPI bus, as the connector's nets show it: it watches its chip select and its clock,
// shifts a frame in and out in its own clock mode, and drives its data output while it has something
// to say. A device does not know the master's settings: one in another mode samples at the edges of
// its own mode and so reads and answers garbage, as the real part would.
//
// Clock modes (CPOL, CPHA) as the usual numbering gives them: mode 0 and 3 sample on the rising
// edge and change their output on the falling one, modes 1 and 2 the other way round. With CPHA = 0
// the first bit of a frame is out as soon as the device is selected (and after the last sampling
// edge of the frame before); with CPHA = 1 it leaves on the first edge of the frame.
//
// The data output is a push-pull stage at the device's supply; it is released (high impedance)
// while the device is not selected and whenever the device has nothing to send. A 3-wire device
// has one data line that it both samples and drives (give the same net as input and output).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/core/net.hpp"

namespace qxsim {

struct SpiTargetPins {
    Net* sck = nullptr;
    Net* sdi = nullptr; // the data the device samples (the master's MOSI)
    Net* sdo = nullptr; // the data the device drives (the master's MISO); may equal sdi
    Net* cs = nullptr;  // chip select, active low
};

struct SpiTargetFormat {
    unsigned mode = 0; // 0..3
    unsigned bits = 8; // frame width
    bool msb_first = true;
    double supply = electrical::LOGIC_SUPPLY;
};

class SpiTarget {
  public:
    SpiTarget(std::string name, const SpiTargetPins& pins, const SpiTargetFormat& format);
    virtual ~SpiTarget();
    SpiTarget(const SpiTarget&) = delete;
    SpiTarget& operator=(const SpiTarget&) = delete;

    const std::string& name() const { return name_; }
    const SpiTargetFormat& format() const { return format_; }
    bool selected() const { return selected_; }
    // Frames shifted in completely since power-on.
    uint64_t frames_received() const { return frames_; }

  protected:
    // CS went low / high. partial: CS rose in the middle of a frame, which is dropped.
    virtual void on_select() {}
    virtual void on_deselect(bool partial) { (void)partial; }
    // The frame to shift out next, asked at the start of each frame; nullopt leaves the output
    // released for that frame.
    virtual std::optional<uint32_t> frame_out() = 0;
    // A whole frame shifted in.
    virtual void frame_in(uint32_t value) = 0;

  private:
    void cs_changed(bool level);
    void sck_changed(bool level);
    void begin_frame();
    void drive_bit();
    void release();

    std::string name_;
    SpiTargetPins pins_;
    SpiTargetFormat format_;
    Net::DriverId sdo_driver_ = 0;
    bool selected_ = false;
    bool frame_pending_ = false; // the next output edge starts a frame
    unsigned bit_ = 0;
    uint32_t in_ = 0;
    std::optional<uint32_t> out_;
    uint64_t frames_ = 0;
    std::shared_ptr<SpiTarget*> self_;
};

} // namespace qxsim
