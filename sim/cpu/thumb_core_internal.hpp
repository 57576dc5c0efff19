#pragma once
// The predecoded form of Thumb instructions shared by ThumbCore's decoder and its executor.
//
// Every instruction is decoded once into an Op: an operation kind, its length and a few register
// and immediate fields whose meaning the kind gives. The 16-bit and 32-bit encodings of one
// operation decode to the same kind; what the encodings differ in (which flags they set inside an
// IT block, a PC-relative address, the carry of a modified immediate) is resolved at decode time
// into the fields. A block is a run of Ops executed one after another.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/cpu/thumb_core.hpp"

namespace qxsim::thumb_detail {

// The data-processing operations, each in three operand forms: _I (immediate), _R (a register),
// _S (a register shifted by an immediate amount).
#define QX_THUMB_ALU_OPS(X)                                                                                  \
    X(AND)                                                                                                   \
    X(BIC) X(ORR) X(ORN) X(EOR) X(MOV) X(MVN) X(TST) X(TEQ) X(ADD) X(ADC) X(SUB) X(SBC) X(RSB) X(CMP) X(CMN)

// The single loads and stores, each in five addressing forms: _IMM [Rn, #imm], _REG [Rn, Rm, LSL
// #sh], _PRE [Rn, #imm]!, _POST [Rn], #imm, _ABS [#imm] (a PC-relative literal, resolved).
#define QX_THUMB_MEM_OPS(X) X(LDR) X(LDRB) X(LDRSB) X(LDRH) X(LDRSH) X(STR) X(STRB) X(STRH)

// The other kinds by name, in the order of the enum below (the executor's dispatch table is
// built from the three lists).
#define QX_THUMB_OTHER_KINDS(X)                                                                              \
    X(LSL_RR)                                                                                                \
    X(LSR_RR)                                                                                                \
    X(ASR_RR) X(ROR_RR) X(LDR_PC) X(LDRD_IMM) X(LDRD_PRE) X(LDRD_POST) X(LDRD_ABS) X(STRD_IMM) X(STRD_PRE)   \
        X(STRD_POST) X(LDM) X(LDMDB) X(STM) X(STMDB) X(LDREX) X(LDREXB) X(LDREXH) X(STREX) X(STREXB)         \
            X(STREXH) X(CLREX) X(TBB) X(TBH) X(B) X(BCOND) X(BL) X(CBZ) X(CBNZ) X(BX) X(BLX) X(ADD_PC)       \
                X(MOV_PC) X(MUL) X(MLA) X(MLS) X(UMULL) X(SMULL) X(UMLAL) X(SMLAL) X(UDIV) X(SDIV) X(BFI)    \
                    X(BFC) X(UBFX) X(SBFX) X(SSAT) X(USAT) X(MOVT) X(CLZ) X(RBIT) X(REV) X(REV16) X(REVSH)   \
                        X(SXTB) X(SXTH) X(UXTB) X(UXTH) X(IT) X(NOP) X(YIELD) X(SEV) X(BARRIER) X(WFI)       \
                            X(WFE) X(SVC) X(BKPT) X(MRS) X(MSR) X(CPS) X(UNDEFINED) X(COPROCESSOR)

enum Kind : uint8_t {
#define QX_ALU_KIND(op) K_##op##_I, K_##op##_R, K_##op##_S,
    QX_THUMB_ALU_OPS(QX_ALU_KIND)
#undef QX_ALU_KIND
#define QX_MEM_KIND(op) K_##op##_IMM, K_##op##_REG, K_##op##_PRE, K_##op##_POST, K_##op##_ABS,
        QX_THUMB_MEM_OPS(QX_MEM_KIND)
#undef QX_MEM_KIND
    // Shifts by a register: d = n shifted by the low byte of m.
    K_LSL_RR,
    K_LSR_RR,
    K_ASR_RR,
    K_ROR_RR,
    // LDR to PC: the addressing form (the _IMM.._ABS order above) in `a`.
    K_LDR_PC,
    // Rt = d, Rt2 = a.
    K_LDRD_IMM,
    K_LDRD_PRE,
    K_LDRD_POST,
    K_LDRD_ABS,
    K_STRD_IMM,
    K_STRD_PRE,
    K_STRD_POST,
    // Register list in imm, writeback with F_WB.
    K_LDM,
    K_LDMDB,
    K_STM,
    K_STMDB,
    // LDREX: Rt = d, [n + imm]. STREX: status d, Rt = m, [n + imm].
    K_LDREX,
    K_LDREXB,
    K_LDREXH,
    K_STREX,
    K_STREXB,
    K_STREXH,
    K_CLREX,
    K_TBB,
    K_TBH,
    // Targets in imm. BCOND: the condition in a. CBZ/CBNZ: n.
    K_B,
    K_BCOND,
    K_BL,
    K_CBZ,
    K_CBNZ,
    // BX, BLX: m. ADD_PC: PC = PC + m (16-bit ADD to PC). MOV_PC: PC = m.
    K_BX,
    K_BLX,
    K_ADD_PC,
    K_MOV_PC,
    // MLA/MLS: Ra = a. Long multiplies: RdLo = d, RdHi = a.
    K_MUL,
    K_MLA,
    K_MLS,
    K_UMULL,
    K_SMULL,
    K_UMLAL,
    K_SMLAL,
    K_UDIV,
    K_SDIV,
    // BFI/BFC: lsb = sh, msb = a. UBFX/SBFX: lsb = sh, width - 1 = a. SSAT/USAT: shift type a,
    // amount sh, saturation bits imm.
    K_BFI,
    K_BFC,
    K_UBFX,
    K_SBFX,
    K_SSAT,
    K_USAT,
    // MOVT: the high half of d from imm (already shifted).
    K_MOVT,
    // d = f(m); the extends rotate m right by sh first.
    K_CLZ,
    K_RBIT,
    K_REV,
    K_REV16,
    K_REVSH,
    K_SXTB,
    K_SXTH,
    K_UXTB,
    K_UXTH,
    // IT: firstcond:mask in imm. MRS: d, SYSm in imm. MSR: n, SYSm in imm, mask in a.
    // CPS: a = 1 to disable, imm = bit 1 for PRIMASK, bit 0 for FAULTMASK.
    K_IT,
    K_NOP,
    K_YIELD,
    K_SEV,
    K_BARRIER,
    K_WFI,
    K_WFE,
    K_SVC,
    K_BKPT,
    K_MRS,
    K_MSR,
    K_CPS,
    K_UNDEFINED,
    K_COPROCESSOR,
    K_COUNT
};
static_assert(K_COUNT <= 256);

// The three lists name every kind, in the enum's order.
namespace kind_order {
constexpr Kind LISTED[] = {
#define QX_KIND_3(op) K_##op##_I, K_##op##_R, K_##op##_S,
#define QX_KIND_5(op) K_##op##_IMM, K_##op##_REG, K_##op##_PRE, K_##op##_POST, K_##op##_ABS,
#define QX_KIND_1(name) K_##name,
    QX_THUMB_ALU_OPS(QX_KIND_3) QX_THUMB_MEM_OPS(QX_KIND_5) QX_THUMB_OTHER_KINDS(QX_KIND_1)
#undef QX_KIND_3
#undef QX_KIND_5
#undef QX_KIND_1
};
constexpr bool in_order() {
    for (unsigned i = 0; i < sizeof LISTED / sizeof LISTED[0]; ++i) {
        if (LISTED[i] != i) {
            return false;
        }
    }
    return sizeof LISTED / sizeof LISTED[0] == K_COUNT;
}
static_assert(in_order(), "QX_THUMB_OTHER_KINDS must list the kinds as the enum does");
} // namespace kind_order

// Shift types (the a field of the _S forms and of SSAT/USAT).
enum Shift : uint8_t { SH_LSL, SH_LSR, SH_ASR, SH_ROR, SH_RRX };

// Op flags.
constexpr uint8_t F_S = 0x01;     // sets the flags
constexpr uint8_t F_S16 = 0x02;   // sets the flags outside an IT block only (16-bit forms)
constexpr uint8_t F_IMMC = 0x04;  // the immediate gives the carry out (in F_IMMC1)
constexpr uint8_t F_IMMC1 = 0x08; // that carry
constexpr uint8_t F_WB = 0x10;    // base register writeback (LDM/STM)

struct Op {
    uint8_t kind;
    uint8_t len; // 2 or 4
    uint8_t flags;
    uint8_t d, n, m, a, sh;
    uint32_t imm;
};
static_assert(sizeof(Op) == 12);

// Decodes the instruction at `address` (hw2 is only looked at for a 32-bit instruction) and
// tells whether it ends a block.
Op decode(uint32_t address, uint16_t hw1, uint16_t hw2, bool& ends_block);

inline bool is_32bit(uint16_t hw1) {
    return (hw1 >> 11) >= 0x1D;
}

// What the decoder's two halves share: the encodings' field helpers and the Op builders.
namespace decoding {

enum Alu : uint8_t { AND, BIC, ORR, ORN, EOR, MOV, MVN, TST, TEQ, ADD, ADC, SUB, SBC, RSB, CMP, CMN };
enum Form : uint8_t { FORM_I, FORM_R, FORM_S };
enum Mem : uint8_t { LDR, LDRB, LDRSB, LDRH, LDRSH, STR, STRB, STRH };
enum Mode : uint8_t { MODE_IMM, MODE_REG, MODE_PRE, MODE_POST, MODE_ABS };

inline Kind alu_kind(Alu op, Form form) {
    return Kind(K_AND_I + op * 3 + form);
}

inline Kind mem_kind(Mem op, Mode mode) {
    return Kind(K_LDR_IMM + op * 5 + mode);
}

inline Op make(Kind kind, unsigned len) {
    Op o{};
    o.kind = kind;
    o.len = uint8_t(len);
    return o;
}

// An op on three registers: d from n and m.
inline Op regs3(Kind kind, unsigned len, unsigned d, unsigned n, unsigned m) {
    Op o = make(kind, len);
    o.d = uint8_t(d);
    o.n = uint8_t(n);
    o.m = uint8_t(m);
    return o;
}

inline Op undefined(unsigned len) {
    return make(K_UNDEFINED, len);
}

inline uint32_t bits(uint32_t v, unsigned hi, unsigned lo) {
    return (v >> lo) & ((1u << (hi - lo + 1)) - 1);
}

inline uint32_t bit(uint32_t v, unsigned n) {
    return (v >> n) & 1;
}

inline int32_t sign_extend(uint32_t v, unsigned width) {
    const uint32_t m = 1u << (width - 1);
    return int32_t((v ^ m) - m);
}

// A data-processing op with a register operand shifted as DecodeImmShift(type, imm5) says.
inline Op alu_shifted(Alu op, unsigned len, unsigned d, unsigned n, unsigned m, unsigned type,
                      unsigned imm5) {
    Op o = make(alu_kind(op, FORM_S), len);
    o.d = uint8_t(d);
    o.n = uint8_t(n);
    o.m = uint8_t(m);
    switch (type) {
    case 0:
        o.a = SH_LSL;
        o.sh = uint8_t(imm5);
        if (imm5 == 0) {
            o.kind = alu_kind(op, FORM_R); // LSL #0: the register as it is, the carry unchanged
        }
        break;
    case 1:
        o.a = SH_LSR;
        o.sh = uint8_t(imm5 == 0 ? 32 : imm5);
        break;
    case 2:
        o.a = SH_ASR;
        o.sh = uint8_t(imm5 == 0 ? 32 : imm5);
        break;
    default:
        o.a = imm5 == 0 ? SH_RRX : SH_ROR;
        o.sh = uint8_t(imm5 == 0 ? 1 : imm5);
        break;
    }
    return o;
}

inline Op alu_reg(Alu op, unsigned len, unsigned d, unsigned n, unsigned m) {
    return regs3(alu_kind(op, FORM_R), len, d, n, m);
}

inline Op alu_imm(Alu op, unsigned len, unsigned d, unsigned n, uint32_t imm) {
    Op o = make(alu_kind(op, FORM_I), len);
    o.d = uint8_t(d);
    o.n = uint8_t(n);
    o.imm = imm;
    return o;
}

inline Op mem(Mem op, Mode mode, unsigned len, unsigned t, unsigned n, uint32_t imm) {
    Op o = make(mem_kind(op, mode), len);
    o.d = uint8_t(t);
    o.n = uint8_t(n);
    o.imm = imm;
    return o;
}

inline Op mem_reg(Mem op, unsigned len, unsigned t, unsigned n, unsigned m, unsigned shift) {
    Op o = make(mem_kind(op, MODE_REG), len);
    o.d = uint8_t(t);
    o.n = uint8_t(n);
    o.m = uint8_t(m);
    o.sh = uint8_t(shift);
    return o;
}

// Align(PC, 4) as an instruction at `address` reads it.
inline uint32_t literal_base(uint32_t address) {
    return (address + 4) & ~3u;
}

// The 16-bit instructions (thumb_core_decode16.cpp).
Op decode16(uint32_t address, uint32_t hw);

} // namespace decoding

struct Block {
    uint32_t address = 0;
    uint32_t size = 0; // bytes
    std::vector<Op> ops;
};

} // namespace qxsim::thumb_detail

namespace qxsim {

// Everything of the core but the registers R0..R15 and the few fields its inline accessors use.
struct ThumbCore::Impl {
    explicit Impl(ThumbCore& core);

    // --- state -------------------------------------------------------------------------------
    ThumbCore& core;
    Hooks& hooks;
    // The APSR flags, one word each (0 or 1) so that the ALU writes them without masking.
    uint32_t n = 0, z = 0, c = 0, v = 0, q = 0;
    uint32_t it = 0; // ITSTATE: IT[7:0]
    uint32_t thumb = 1;
    uint32_t ipsr = 0;
    uint32_t other_sp = 0; // the stack pointer that is not R13 now
    uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
    uint32_t basepri_mask = 0xFF; // the implemented priority bits

    // --- memory map ----------------------------------------------------------------------------
    static constexpr uint8_t A_READ = 1, A_WRITE = 2, A_EXEC = 4, A_DEVICE = 8;
    struct Page {
        uint8_t* host = nullptr; // the page's first byte (memory)
        void* device = nullptr;
        uint8_t access = 0;
    };
    using PageTable = std::array<Page, 1024>; // 1 MiB of address space
    std::array<PageTable*, 4096> l1{};
    std::vector<std::unique_ptr<PageTable>> tables;
    PageTable unmapped{};

    struct Region {
        uint32_t base, size;
        uint8_t* data;
        bool writable, executable;
    };
    std::vector<Region> regions; // the map_memory calls, in order
    // The largest writable and the largest read-only region still mapped as a whole: the loads
    // and stores try them before the page table.
    struct Window {
        uint32_t base = 0;
        uint64_t size = 0;
        uint8_t* host = nullptr;
    };
    Window ram, rom;

    const Page& page(uint32_t address) const { return (*l1[address >> 20])[(address >> 10) & 1023]; }
    void map_pages(uint32_t base, uint32_t size, const Page& first, bool memory);
    void remap();

    // Why an access failed.
    enum class Fail : uint8_t { READ, WRITE, ABORT, UNALIGNED };
    Fail fail = Fail::READ;

    template <unsigned N> bool read(uint32_t address, uint32_t& value) {
        uint32_t off = address - ram.base;
        if (uint64_t(off) + N <= ram.size) {
            value = 0;
            std::memcpy(&value, ram.host + off, N);
            return true;
        }
        off = address - rom.base;
        if (uint64_t(off) + N <= rom.size) {
            value = 0;
            std::memcpy(&value, rom.host + off, N);
            return true;
        }
        return read_slow(address, N, value);
    }
    template <unsigned N> bool write(uint32_t address, uint32_t value) {
        const uint32_t off = address - ram.base;
        if (uint64_t(off) + N <= ram.size) {
            std::memcpy(ram.host + off, &value, N);
            return true;
        }
        return write_slow(address, N, value);
    }
    void enter_owner();
    bool read_slow(uint32_t address, unsigned size, uint32_t& value);
    bool write_slow(uint32_t address, unsigned size, uint32_t value);
    // Whether every byte of [address, address + size) can be stored to (maps to something).
    bool writable_range(uint32_t address, uint32_t size) const;
    uint32_t first_unmapped_word(uint32_t low, uint32_t bytes) const;
    bool fetch16(uint32_t address, uint16_t& hw) const;

    // --- blocks ------------------------------------------------------------------------------
    struct CacheWindow {
        uint32_t base, size;
        uint8_t* data;
        std::vector<std::unique_ptr<thumb_detail::Block>> blocks; // by halfword offset
    };
    std::vector<CacheWindow> caches;
    std::vector<std::unique_ptr<thumb_detail::Block>> retired; // invalidated, freed between blocks
    thumb_detail::Block scratch;                               // code from writable memory
    const thumb_detail::Block* running = nullptr;              // the block executing
    uint64_t running_base = 0;                                 // the instruction count at its start
    void forget_blocks(CacheWindow& window, uint32_t address, uint64_t end);
    bool decode_block(uint32_t address, thumb_detail::Block& block) const;
    // The block at address: a cached one found inline (once per block executed), else decoded.
    const thumb_detail::Block* find_block(uint32_t address) {
        for (CacheWindow& w : caches) {
            const uint32_t offset = address - w.base;
            if (offset < w.size) {
                if (const thumb_detail::Block* b = w.blocks[offset / 2].get()) {
                    return b;
                }
                break;
            }
        }
        return find_or_decode_block(address);
    }
    const thumb_detail::Block* find_or_decode_block(uint32_t address);

    // --- execution ---------------------------------------------------------------------------
    CoreStop run();
    template <thumb_detail::Kind BASE, unsigned MODE> bool exec_mem(const thumb_detail::Op& o, uint32_t* r);
    bool privileged() const { return ipsr != 0 || (control & 1) == 0; }
    bool psp_active() const { return (control & 2) != 0 && ipsr == 0; }
    void set_control(uint32_t value);
    void set_ipsr(uint32_t value);
    uint32_t xpsr() const;
    void set_xpsr(uint32_t value);
    uint32_t mrs(unsigned sysm) const;
    void msr(unsigned sysm, uint32_t value);
    bool cond_pass(unsigned cond) const {
        bool r;
        switch (cond >> 1) {
        case 0:
            r = z;
            break;
        case 1:
            r = c;
            break;
        case 2:
            r = n;
            break;
        case 3:
            r = v;
            break;
        case 4:
            r = c && !z;
            break;
        case 5:
            r = n == v;
            break;
        case 6:
            r = !z && n == v;
            break;
        default:
            return true;
        }
        return (cond & 1) ? !r : r;
    }
};

} // namespace qxsim
