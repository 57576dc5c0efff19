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
