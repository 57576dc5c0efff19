#pragma once
// ADC1 of the STM32F103 (APB2, clocked by ADCCLK from the RCC's ADC prescaler): a 12-bit successive
// approximation converter with 16 external channels, the temperature sensor on channel 16 and the
// internal reference VREFINT on channel 17.
//
// Modelled: power-up by the first ADON write and the stabilisation time before the first valid
// conversion, calibration (RSTCAL, CAL) taking its time on the virtual clock, the regular group
// (L, SQ1..SQ16) converted singly, in scan mode and continuously, the injected group (JL, JSQ1..4,
// JOFRx) started by software and interrupting a regular conversion as the manual describes, per-channel
// sample times, right or left alignment, the analog watchdog, EOC/JEOC/AWD with their interrupt line.
// A conversion lasts its sample time plus 12.5 ADCCLK cycles; the input is sampled at the end of the
// sample time. Not modelled (counted as unimplemented when used): discontinuous mode, automatic injected
// conversion, dual mode, DMA, external triggers other than the software start (EXTSEL/JEXTSEL = 111).
//
// A reading is round(V_in / VREF+ * 4095), clamped to 0..4095. An input that nothing drives (no source
// attached, or a source that returns NaN: a floating pin) reads FLOATING_READING: the silicon returns
// whatever charge the sample capacitor holds, a fixed mid-scale code keeps runs deterministic.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/core/peripheral.hpp"
#include "sim/core/scheduler.hpp"

namespace qxsim {

class Adc : public Peripheral {
  public:
    static constexpr uint32_t ADC1_BASE = 0x40012400;
    static constexpr unsigned ADC1_2_IRQ = 18;
    static constexpr uint32_t SIZE = 0x400;

    static constexpr uint32_t SR = 0x00;
    static constexpr uint32_t CR1 = 0x04;
    static constexpr uint32_t CR2 = 0x08;
    static constexpr uint32_t SMPR1 = 0x0C;
    static constexpr uint32_t SMPR2 = 0x10;
    static constexpr uint32_t JOFR1 = 0x14; // JOFR2..4 follow at 4-byte steps
    static constexpr uint32_t HTR = 0x24;
    static constexpr uint32_t LTR = 0x28;
    static constexpr uint32_t SQR1 = 0x2C;
    static constexpr uint32_t SQR2 = 0x30;
    static constexpr uint32_t SQR3 = 0x34;
    static constexpr uint32_t JSQR = 0x38;
    static constexpr uint32_t JDR1 = 0x3C; // JDR2..4 follow at 4-byte steps
    static constexpr uint32_t DR = 0x4C;

    static constexpr uint32_t SR_AWD = 1u << 0;
    static constexpr uint32_t SR_EOC = 1u << 1;
    static constexpr uint32_t SR_JEOC = 1u << 2;
    static constexpr uint32_t SR_JSTRT = 1u << 3;
    static constexpr uint32_t SR_STRT = 1u << 4;

    static constexpr uint32_t CR1_AWDCH = 0x1F;
    static constexpr uint32_t CR1_EOCIE = 1u << 5;
    static constexpr uint32_t CR1_AWDIE = 1u << 6;
    static constexpr uint32_t CR1_JEOCIE = 1u << 7;
    static constexpr uint32_t CR1_SCAN = 1u << 8;
    static constexpr uint32_t CR1_AWDSGL = 1u << 9;
    static constexpr uint32_t CR1_JAUTO = 1u << 10;
    static constexpr uint32_t CR1_DISCEN = 1u << 11;
    static constexpr uint32_t CR1_JDISCEN = 1u << 12;
    static constexpr uint32_t CR1_JAWDEN = 1u << 22;
    static constexpr uint32_t CR1_AWDEN = 1u << 23;

    static constexpr uint32_t CR2_ADON = 1u << 0;
    static constexpr uint32_t CR2_CONT = 1u << 1;
    static constexpr uint32_t CR2_CAL = 1u << 2;
    static constexpr uint32_t CR2_RSTCAL = 1u << 3;
    static constexpr uint32_t CR2_DMA = 1u << 8;
    static constexpr uint32_t CR2_ALIGN = 1u << 11;
    static constexpr unsigned CR2_JEXTSEL_SHIFT = 12;
    static constexpr uint32_t CR2_JEXTSEL = 7u << CR2_JEXTSEL_SHIFT;
    static constexpr uint32_t CR2_JEXTTRIG = 1u << 15;
    static constexpr unsigned CR2_EXTSEL_SHIFT = 17;
    static constexpr uint32_t CR2_EXTSEL = 7u << CR2_EXTSEL_SHIFT;
    static constexpr uint32_t CR2_EXTTRIG = 1u << 20;
    static constexpr uint32_t CR2_JSWSTART = 1u << 21;
    static constexpr uint32_t CR2_SWSTART = 1u << 22;
    static constexpr uint32_t CR2_TSVREFE = 1u << 23;
    static constexpr uint32_t EXTSEL_SWSTART = 7; // also JEXTSEL's JSWSTART

    // SMPx codes: sample times of 1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5 and 239.5 ADCCLK cycles.
    static constexpr std::array<unsigned, 8> SAMPLE_HALF_CYCLES{3, 15, 27, 57, 83, 111, 143, 479};
    static constexpr unsigned CONVERSION_HALF_CYCLES = 25; // 12.5 cycles of successive approximation

    static constexpr unsigned CHANNELS = 18;
    static constexpr unsigned EXTERNAL_CHANNELS = 16;
    static constexpr unsigned TEMPERATURE_CHANNEL = 16;
    static constexpr unsigned VREFINT_CHANNEL = 17;
    // Datasheet figures: VREFINT 1.20 V typical; the sensor gives V25 = 1.43 V at 25 °C and falls by
    // Avg_Slope = 4.3 mV/°C as the die warms.
    static constexpr double VREFINT_VOLTS = 1.20;
    static constexpr double V25_VOLTS = 1.43;
    static constexpr double AVG_SLOPE_VOLTS_PER_C = 0.0043;
    static constexpr uint16_t FLOATING_READING = 0x800;
    static constexpr uint32_t MAX_ADCCLK_HZ = 14'000'000;
    // tSTAB: from power-up (ADON set) to the first valid conversion (datasheet: 1 µs max).
    static constexpr cycles_t STABILISATION = ticks_from_us(1);
    // tCAL: 83 ADCCLK cycles (5.9 µs at 14 MHz). The manual gives no figure for the reset of the
    // calibration registers (RSTCAL); a few ADCCLK cycles are taken.
    static constexpr unsigned CALIBRATION_CYCLES = 83;
    static constexpr unsigned RESET_CALIBRATION_CYCLES = 4;
    // The manual asks for ADON set at least two ADCCLK cycles before CAL.
    static constexpr unsigned POWERED_BEFORE_CALIBRATION_CYCLES = 2;
    // Left in DR when the calibration ends; the silicon's code depends on the part.
    static constexpr uint16_t CALIBRATION_CODE = 0x0011;

    Adc(std::string name, uint32_t base, unsigned irq, std::function<uint32_t()> adcclk_hz, IrqSink& irq_sink,
        Scheduler& scheduler);
    ~Adc() override;

    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The voltage on external channel 0..15, read when a conversion samples it. NaN: the pin floats.
    void set_input(unsigned channel, std::function<double()> volts);
    // VREF+ (on this part VDDA, the 3.3 V rail); 3.3 V until set.
    void set_vref(std::function<double()> volts);
    // The die temperature the sensor on channel 16 reports; 25 °C until set.
    void set_temperature(double celsius) { temperature_ = celsius; }

    // Completed conversions (regular and injected) since construction.
    uint64_t conversions() const { return conversions_; }
    // SR without the side effects of a bus access.
    uint32_t status() const { return sr_; }
    bool powered() const { return powered_; }
    bool calibrated() const { return calibrated_; }
    bool irq_line() const { return irq_level_; }
    // The code a conversion of `channel` would give now (no side effects, no accounting).
    uint16_t code_of(unsigned channel) const;

  private:
    enum class Group : uint8_t { NONE, REGULAR, INJECTED };

    uint32_t register_value(uint32_t offset) const;
    void write_register(uint32_t offset, uint32_t value);
    void write_cr1(uint32_t value);
    void write_cr2(uint32_t value);
    void write_sequence(uint32_t offset, uint32_t value);

    void power_up();
    void power_down();
    void start_calibration(uint32_t bit);
    void calibration_done(uint32_t bit);

    void trigger_regular();
    void trigger_injected();
    void start_conversion(Group group);
    void sample_done();
    void conversion_done();
    void abort_conversion();
    unsigned regular_length() const;
    unsigned injected_length() const;
    unsigned regular_channel(unsigned index) const;
    unsigned injected_channel(unsigned index) const;
    unsigned sample_half_cycles(unsigned channel) const;
    uint16_t sample_channel(unsigned channel);
    void watchdog(unsigned channel, uint16_t code, Group group);
    cycles_t half_cycles_to_ticks(uint64_t half_cycles, uint32_t adcclk) const;
    void cancel(Scheduler::EventId& id);
    void update_irq();

    unsigned irq_;
    std::function<uint32_t()> adcclk_hz_;
    IrqSink& irq_sink_;
    Scheduler& scheduler_;
    std::array<std::function<double()>, EXTERNAL_CHANNELS> inputs_{};
    std::function<double()> vref_;
    double temperature_ = 25.0;

    uint32_t sr_ = 0;
    uint32_t cr1_ = 0;
    uint32_t cr2_ = 0;
    uint32_t smpr1_ = 0;
    uint32_t smpr2_ = 0;
    std::array<uint32_t, 4> jofr_{};
    uint32_t htr_ = 0;
    uint32_t ltr_ = 0;
    uint32_t sqr1_ = 0;
    uint32_t sqr2_ = 0;
    uint32_t sqr3_ = 0;
    uint32_t jsqr_ = 0;
    std::array<uint16_t, 4> jdr_{};
    uint16_t dr_ = 0;

    bool powered_ = false;
    cycles_t powered_at_ = 0;
    bool calibrated_ = false;
    Scheduler::EventId calibration_event_ = 0;       // CAL
    Scheduler::EventId reset_calibration_event_ = 0; // RSTCAL

    // The conversion in progress and where each group stands in its sequence.
    Group converting_ = Group::NONE;
    unsigned channel_ = 0;
    cycles_t conversion_start_ = 0;
    uint32_t conversion_adcclk_ = 0;
    unsigned conversion_sample_ = 0;
    uint16_t sampled_code_ = 0;
    Scheduler::EventId conversion_event_ = 0;
    bool regular_active_ = false; // a regular sequence is under way (possibly paused by the injected one)
    unsigned regular_index_ = 0;
    unsigned injected_index_ = 0;

    uint64_t conversions_ = 0;
    bool irq_level_ = false;
};

} // namespace qxsim
