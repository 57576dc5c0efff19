#include "sim/devices/jumper.hpp"

namespace qxsim {

void Jumper::connect(Net& a, Net& b) {
    disconnect();
    a_ = &a;
    b_ = &b;
    if (&a != &b) {
        link_ = std::make_unique<Link>(a, b, OHMS);
    }
}

void Jumper::disconnect() {
    // Opened first: a link taken away unopened would leave both nets at their joint voltage.
    if (link_) {
        link_->set_closed(false);
    }
    link_.reset();
    a_ = nullptr;
    b_ = nullptr;
}

std::string Jumper::describe() const {
    if (!a_) {
        return "loose";
    }
    return a_->name() + "-" + b_->name();
}

} // namespace qxsim
