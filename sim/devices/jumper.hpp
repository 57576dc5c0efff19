#pragma once
// A jumper wire: a short piece of wire with a lead at each end, plugged between two connector pins
// (or hanging loose). It joins the two nets through the resistance of the wire and its contacts.
// A test or a user moves it; each move takes the leads off first, so the old and the new pins are
// never joined at once.
#include <memory>

#include "sim/core/net.hpp"

namespace qxsim {

class Jumper {
  public:
    static constexpr double OHMS = 0.05; // wire and two contacts

    Jumper() = default;
    Jumper(const Jumper&) = delete;
    Jumper& operator=(const Jumper&) = delete;

    // Plugs the leads into `a` and `b` (taking them off their old pins first); the same net at both
    // ends is a loose jumper on one pin, which joins nothing.
    void connect(Net& a, Net& b);
    // Takes both leads off.
    void disconnect();
    bool connected() const { return link_ != nullptr; }
    // The nets the leads are on; null while loose.
    const Net* end_a() const { return a_; }
    const Net* end_b() const { return b_; }
    // "io4-io5", or "loose".
    std::string describe() const;

  private:
    std::unique_ptr<Link> link_;
    const Net* a_ = nullptr;
    const Net* b_ = nullptr;
};

} // namespace qxsim
