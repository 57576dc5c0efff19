#include "sim/core/vcd.hpp"

#include <charconv>
#include <stdexcept>

namespace qxsim {

namespace {

// Identifiers from the printable characters, without '#' and '$' (which start timestamps and
// keywords, and confuse some readers), as short as the count allows.
std::string identifier(size_t n) {
    static const std::string alphabet = [] {
        std::string a;
        for (char c = '!'; c <= '~'; ++c) {
            if (c != '#' && c != '$') {
                a.push_back(c);
            }
        }
        return a;
    }();
    std::string id;
    do {
        id.push_back(alphabet[n % alphabet.size()]);
        n /= alphabet.size();
    } while (n > 0);
    return id;
}

} // namespace

VcdWriter::VcdWriter(const std::string& path, const Scheduler& scheduler)
    : file_(std::fopen(path.c_str(), "w")), scheduler_(scheduler) {
    if (!file_) {
        throw std::runtime_error("cannot write " + path);
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

VcdWriter::~VcdWriter() {
    for (auto& v : vars_) {
        v.net->set_probe(nullptr);
    }
    std::fclose(file_);
}

void VcdWriter::add(Net& net, const std::string& name) {
    if (started_) {
        throw std::logic_error("VcdWriter: add after start");
    }
    if (index_.count(&net)) {
        return;
    }
    index_[&net] = vars_.size();
    vars_.push_back(Var{&net, name.empty() ? net.name() : name, identifier(vars_.size()), '?'});
}

char VcdWriter::state_of(const Net& net) {
    if (net.contention()) {
        return 'x';
    }
    if (net.floating()) {
        return 'z';
    }
    return net.level() ? '1' : '0';
}

void VcdWriter::start() {
    std::fprintf(file_, "$version quorvex-sim $end\n$timescale 1 ns $end\n$scope module quorvex $end\n");
    for (const auto& v : vars_) {
        std::fprintf(file_, "$var wire 1 %s %s $end\n", v.id.c_str(), v.name.c_str());
    }
    std::fprintf(file_, "$upscope $end\n$enddefinitions $end\n");
    last_ns_ = ns_from_ticks(scheduler_.time());
    std::fprintf(file_, "#%llu\n$dumpvars\n", static_cast<unsigned long long>(last_ns_));
    time_written_ = true;
    for (auto& v : vars_) {
        v.last = state_of(*v.net);
        std::fprintf(file_, "%c%s\n", v.last, v.id.c_str());
        v.net->set_probe(this);
    }
    std::fprintf(file_, "$end\n");
    started_ = true;
}

// A change is written as a few bytes put together by hand: formatting them with fprintf cost more
// than everything else a traced run does.
void VcdWriter::write_time() {
    const uint64_t ns = ns_from_ticks(scheduler_.time());
    if (time_written_ && ns <= last_ns_) {
        return;
    }
    last_ns_ = ns;
    time_written_ = true;
    char text[24];
    text[0] = '#';
    char* end = std::to_chars(text + 1, text + sizeof text - 1, ns).ptr;
    *end++ = '\n';
    std::fwrite(text, 1, size_t(end - text), file_);
}

void VcdWriter::net_changed(const Net& net) {
    auto it = index_.find(&net);
    if (it == index_.end()) {
        return;
    }
    Var& v = vars_[it->second];
    const char state = state_of(net);
    if (state == v.last) {
        return;
    }
    v.last = state;
    write_time();
    std::putc(state, file_);
    std::fwrite(v.id.data(), 1, v.id.size(), file_);
    std::putc('\n', file_);
}

void VcdWriter::flush() {
    // A final timestamp tells a reader how long the last values lasted.
    write_time();
    std::fflush(file_);
}

} // namespace qxsim
