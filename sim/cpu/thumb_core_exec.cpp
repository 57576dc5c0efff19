// ThumbCore's executor: runs blocks of predecoded Ops.
//
// The loop keeps PC in a local and writes R15 = PC + 4 (what an instruction reads as PC) before
// each instruction. An instruction that cannot complete (a fault, an abort from a device) leaves
// the registers, the flags and the IT state as they were: loads go to temporaries, writebacks come
// after the last access.
#include "sim/cpu/thumb_core.hpp"
#include "sim/cpu/thumb_core_internal.hpp"

namespace qxsim {

using namespace thumb_detail;

namespace {

// R13's bits [1:0] are always zero on the M profile.
inline void setr(uint32_t* r, unsigned d, uint32_t value) {
    // Instruction results go through here, since the destination may be R13: 0x20000FFF sent there
    // is stored as 0x20000FFC. The places that write r[14] or r[15] by a fixed index have no need
    // of it.
    r[d] = d == 13 ? value & ~3u : value;
}

// Shift_C of the instruction set, for the immediate forms (n as DecodeImmShift gives it) and for
// the register forms (n = 0..255).
inline uint32_t shift_c(unsigned type, uint32_t value, unsigned n, uint32_t carry_in, uint32_t& carry) {
    // carry is set on every path, and a count of 0 hands carry_in back, so callers may store it
    // without looking at the count. Counts of 32 and more have branches of their own because C++
    // leaves a shift by the full width undefined.
    switch (type) {
    case SH_LSL:
        if (n == 0) {
            carry = carry_in;
            return value;
        }
        if (n < 32) {
            // The last bit shifted out is bit 32 - n: 0x80000001 shifted left by 1 gives 2 with
            // carry 1.
            carry = (value >> (32 - n)) & 1;
            return value << n;
        }
        // At exactly 32 the last bit out is bit 0; beyond that, zeros alone are leaving the
        // register.
        carry = n == 32 ? value & 1 : 0;
        return 0;
    case SH_LSR:
        if (n == 0) {
            carry = carry_in;
            return value;
        }
        if (n < 32) {
            // The last bit out on the right is bit n - 1: 6 shifted right by 2 gives 1, and the
            // carry is bit 1, also 1.
            carry = (value >> (n - 1)) & 1;
            return value >> n;
        }
        carry = n == 32 ? value >> 31 : 0;
        return 0;
    case SH_ASR:
        if (n == 0) {
            carry = carry_in;
            return value;
        }
        if (n < 32) {
            carry = (value >> (n - 1)) & 1;
            return uint32_t(int32_t(value) >> n);
        }
        // From 32 up, result and carry are copies of the sign bit, and a shift by 31 gives the
        // same result while staying within the defined range.
        carry = value >> 31;
        return uint32_t(int32_t(value) >> 31);
    case SH_ROR: {
        if (n == 0) {
            carry = carry_in;
            return value;
        }
        // A count such as 32 or 64 leaves the value as it is but still sets the carry from bit 31,
        // unlike a count of 0, which keeps the old carry.
        const unsigned m = n & 31;
        const uint32_t result = m == 0 ? value : (value >> m) | (value << (32 - m));
        carry = result >> 31;
        return result;
    }
    default: // RRX
        // A rotation by one place through the carry, with n ignored. carry_in must be 0 or 1:
        // value 3 with carry_in 1 gives 0x80000001 and carry 1.
        carry = value & 1;
        return (carry_in << 31) | (value >> 1);
    }
}

// The registers in a 16-bit register list. The build targets any x86-64, where a population
// count is a library call: this is a few instructions inline.
inline uint32_t list_count(uint32_t list) {
    // Adds up bits in pairs, then nibbles, then bytes. For 0x4010 the steps give 0x4010, 0x1010,
    // 0x0101 and finally 2. Bits above 15 must be clear, as the masks cover 16 bits.
    list = list - ((list >> 1) & 0x5555u);
    list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
    list = (list + (list >> 4)) & 0x0F0Fu;
    return (list + (list >> 8)) & 0x1Fu;
}

inline uint32_t ror(uint32_t value, unsigned n) {
    // A zero rotation is handled apart, since value << 32 would be undefined.
    n &= 31;
    return n == 0 ? value : (value >> n) | (value << (32 - n));
}

inline uint32_t rbit(uint32_t v) {
    // Swaps neighbouring bits, then pairs, then nibbles, which reverses the bits within their
    // bytes; the byte swap finishes the job. The value 1 becomes 0x80 after three steps and
    // 0x80000000 after the last.
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(v);
}

constexpr unsigned mem_size(Kind base) {
    // Knows the _IMM kinds alone: another addressing form of a byte or halfword access would fall
    // to the default and count as 4 bytes. That is why exec_mem() takes its kind in the _IMM form.
    switch (base) {
    case K_LDRB_IMM:
    case K_LDRSB_IMM:
    case K_STRB_IMM:
        return 1;
    case K_LDRH_IMM:
    case K_LDRSH_IMM:
    case K_STRH_IMM:
        return 2;
    default:
        return 4;
    }
}

constexpr bool mem_load(Kind base) {
    // Depends on the order of the enumeration: the _IMM loads must come before K_STR_IMM. A load
    // placed after it would be compiled as a store.
    return base < K_STR_IMM;
}

constexpr bool mem_signed(Kind base) {
    return base == K_LDRSB_IMM || base == K_LDRSH_IMM;
}

} // namespace

// The single loads and stores: BASE is the kind's _IMM form, MODE the offset from it.
template <Kind BASE, unsigned MODE> inline bool ThumbCore::Impl::exec_mem(const Op& o, uint32_t* r) {
    // Returns false if the access fails, with no register changed; run() then goes to mem_fail,
    // where the member fail tells the reason. BASE and MODE are template arguments, so size,
    // direction and addressing form are fixed in each instance.
    Impl& m = *this;
    constexpr unsigned N = mem_size(BASE);
    const uint32_t base = r[o.n];
    uint32_t address;
    // 0 is a plain offset, 1 a shifted register, 2 pre-indexed, 3 post-indexed, and anything else
    // an absolute address. With base 0x20000000 and imm 4, modes 2 and 3 both leave 0x20000004 in
    // the base, but 2 accesses 0x20000004 and 3 accesses 0x20000000.
    switch (MODE) {
    case 0:
        address = base + o.imm;
        break;
    case 1:
        address = base + (r[o.m] << o.sh);
        break;
    case 2:
        address = base + o.imm;
        break;
    case 3:
        address = base;
        break;
    default:
        address = o.imm;
        break;
    }
    if constexpr (mem_load(BASE)) {
        uint32_t value;
        if (!m.read<N>(address, value)) {
            return false;
        }
        if constexpr (mem_signed(BASE)) {
            // Narrowing to the signed type and widening again copies the sign: a byte 0x80 becomes
            // 0xFFFFFF80.
            value = N == 1 ? uint32_t(int32_t(int8_t(value))) : uint32_t(int32_t(int16_t(value)));
        }
        // Writeback waits until the read has succeeded, so a faulting load can be run again from
        // the same base. It also comes before the write of Rd, so if both name one register, the
        // loaded value stays.
        if (MODE == 2) {
            setr(r, o.n, address);
        } else if (MODE == 3) {
            setr(r, o.n, base + o.imm);
        }
        setr(r, o.d, value);
    } else {
        // The stored value is taken before the writeback, so a store of its own base register
        // stores the old base.
        if (!m.write<N>(address, r[o.d])) {
            return false;
        }
        if (MODE == 2) {
            setr(r, o.n, address);
        } else if (MODE == 3) {
            setr(r, o.n, base + o.imm);
        }
    }
    return true;
}

// Runs blocks until something ends the run, and returns the reason with R15 at the address where
// execution is to go on. A turn of the outer loop looks up the block at R15, calls the block hook,
// then jumps from Op to Op through DISPATCH. A block that runs to its end goes to block_done and
// round again; exit_after leaves with the current instruction done and counted, exit_at leaves as
// if it had not begun.
CoreStop ThumbCore::Impl::run() {
// Each kind's code starts at a case of the switch and at a label of its own, L_<kind>, which the
// dispatch table holds in the kinds' order.
#define CASE(kind)                                                                                           \
    case kind:                                                                                               \
        L_##kind:
// The suffixes must stand in the same order as in the kinds' enumeration, because op->kind is the
// index into the table. A swap here would compile and run the wrong form.
#define QX_LABEL_3(op) &&L_K_##op##_I, &&L_K_##op##_R, &&L_K_##op##_S,
#define QX_LABEL_5(op)                                                                                       \
    &&L_K_##op##_IMM, &&L_K_##op##_REG, &&L_K_##op##_PRE, &&L_K_##op##_POST, &&L_K_##op##_ABS,
#define QX_LABEL_1(name) &&L_K_##name,
    // Built from the same lists that name the kinds. A kind in those lists without a CASE below
    // has no label to point to, so the build fails instead of leaving a gap.
    static const void* const DISPATCH[K_COUNT] = {QX_THUMB_ALU_OPS(QX_LABEL_3) QX_THUMB_MEM_OPS(QX_LABEL_5)
                                                      QX_THUMB_OTHER_KINDS(QX_LABEL_1)};
#undef QX_LABEL_3
#undef QX_LABEL_5
#undef QX_LABEL_1
    ThumbCore& k = core;
    uint32_t* const r = k.r_.data();
    // Both requests are cleared on entry, so a stop asked for before run() was called has no
    // effect on this run.
    k.stop_ = false;
    k.abort_ = false;

    for (;;) {
        // Emptied here, between blocks, when no op pointer into a block is in use.
        if (!retired.empty()) {
            retired.clear();
        }
        uint32_t pc = r[15];
        // BX, BLX and loads to PC just record the Thumb bit. It is tested here, with R15 already
        // at the target, so the state error is reported at the destination and not at the branch.
        if (!thumb) {
            return CoreStop::INVALID_STATE;
        }
        const Block* const block = find_block(pc);
        if (block == nullptr) {
            return CoreStop::FETCH_FAULT;
        }
        // Cleared right before the hook, so finding it set afterwards means that PC was written
        // during the call.
        k.pc_written_ = false;
        hooks.block(pc, block->size);
        // A stop from the hook comes before the block's first instruction: nothing of the block is
        // executed or counted, and a new call of run() from the same PC calls the hook again.
        if (k.stop_) {
            k.stop_ = false;
            return CoreStop::STOPPED;
        }
        // The block found above no longer matches R15, so the lookup starts again from the new
        // address.
        if (k.pc_written_) {
            continue;
        }

        // While a block runs, instructions_ is left at its old value; the count is running_base
        // plus the position of op in the block, added at the three ways out. All three also set
        // running back to null.
        running = block;
        running_base = k.instructions_;
        const Op* const first = block->ops.data();
        const Op* const end = first + block->ops.size();
        const Op* op = first;
        uint32_t it_before = 0;
        CoreStop reason;

// Leave run() after the instruction (PC where execution goes on) or at it (no effect).
#define EXIT_AFTER(why)                                                                                      \
    do {                                                                                                     \
        reason = (why);                                                                                      \
        goto exit_after;                                                                                     \
    } while (0)
#define EXIT_AT(why)                                                                                         \
    do {                                                                                                     \
        reason = (why);                                                                                      \
        goto exit_at;                                                                                        \
    } while (0)
// On to the next instruction of the block: each kind's code ends with its own copy of the step
// and the dispatch, which predicts better than one shared dispatch.
#define NEXT()                                                                                               \
    do {                                                                                                     \
        pc += op->len;                                                                                       \
        STEP();                                                                                              \
    } while (0)
// The same with PC already where execution goes on (a branch).
#define STEP()                                                                                               \
    do {                                                                                                     \
        if (++op == end) {                                                                                   \
            goto block_done;                                                                                 \
        }                                                                                                    \
        r[15] = pc + 4;                                                                                      \
        smask = F_S | F_S16;                                                                                 \
        it_before = it;                                                                                      \
        if (it_before != 0) {                                                                                \
            goto in_it_block;                                                                                \
        }                                                                                                    \
        goto* DISPATCH[op->kind];                                                                            \
    } while (0)
// N and Z are kept as 0 or 1. The argument is evaluated twice, so it should be a plain variable.
#define SETNZ(value) (n = (value) >> 31, z = (value) == 0)
// PC written by BX or a load: a value of 0xF0000000 or above returns from the exception (run()
// ends after the instruction), any other goes on there with bit 0 as the Thumb bit.
#define BX_WRITE_PC(target)                                                                                  \
    do {                                                                                                     \
        const uint32_t value_ = (target);                                                                    \
        pc = value_ & ~1u;                                                                                   \
        if (value_ >= 0xF000'0000u) {                                                                        \
            EXIT_AFTER(CoreStop::EXC_RETURN);                                                                \
        }                                                                                                    \
        thumb = value_ & 1;                                                                                  \
    } while (0)

        // The instruction executing is *op.
        uint8_t smask = F_S | F_S16;
        // The block's first instruction gets here what STEP() does for the later ones. The IT
        // state is checked as well, since an IT block may carry over from the block before.
        r[15] = pc + 4;
        it_before = it;
        if (it_before != 0) {
            goto in_it_block;
        }
        goto* DISPATCH[op->kind];
    in_it_block:
        // Inside an IT block: the state moves on, and an instruction whose condition fails is
        // skipped (BKPT always runs); the 16-bit forms set no flags.
        it = (it_before & 7) ? (it_before & 0xE0) | ((it_before << 1) & 0x1F) : 0;
        // The condition is in the top four bits of the state. After ITE EQ the state is 0x0C: the
        // first instruction tests condition 0 (EQ) and moves it to 0x18, the second tests
        // condition 1 (NE) and, with the low three bits clear, ends the IT block with 0.
        if (op->kind != K_BKPT && !cond_pass(it_before >> 4)) {
            NEXT();
        }
        // Leaves out F_S16, so a 16-bit ADD that sets flags elsewhere changes none here, while a
        // compare marked F_S still does.
        smask = F_S;
        goto* DISPATCH[op->kind];
        {
            {
                // Control enters at the L_ labels, since the dispatches jump straight to them and
                // past the head of the switch.
                switch (op->kind) {
// The three forms differ in the carry. An immediate's carry was settled by the decoder: F_IMMC
// says that C changes and F_IMMC1 to what. A plain register leaves C alone, and a shifted one
// takes the carry of shift_c(). V is untouched in all three. Operands are read before setr(), so
// Rd may be the same register as Rn or Rm.
#define LOGIC(NAME, EXPR, WRITE)                                                                             \
    CASE(K_##NAME##_I) {                                                                                     \
        const uint32_t a = r[op->n], b = op->imm;                                                            \
        (void)a;                                                                                             \
        const uint32_t res = EXPR;                                                                           \
        if (WRITE) {                                                                                         \
            setr(r, op->d, res);                                                                             \
        }                                                                                                    \
        if (op->flags & smask) {                                                                             \
            SETNZ(res);                                                                                      \
            if (op->flags & F_IMMC) {                                                                        \
                c = (op->flags & F_IMMC1) != 0;                                                              \
            }                                                                                                \
        }                                                                                                    \
        NEXT();                                                                                              \
    }                                                                                                        \
    CASE(K_##NAME##_R) {                                                                                     \
        const uint32_t a = r[op->n], b = r[op->m];                                                           \
        (void)a;                                                                                             \
        const uint32_t res = EXPR;                                                                           \
        if (WRITE) {                                                                                         \
            setr(r, op->d, res);                                                                             \
        }                                                                                                    \
        if (op->flags & smask) {                                                                             \
            SETNZ(res);                                                                                      \
        }                                                                                                    \
        NEXT();                                                                                              \
    }                                                                                                        \
    CASE(K_##NAME##_S) {                                                                                     \
        const uint32_t a = r[op->n];                                                                         \
        (void)a;                                                                                             \
        uint32_t carry;                                                                                      \
        const uint32_t b = shift_c(op->a, r[op->m], op->sh, c, carry);                                       \
        const uint32_t res = EXPR;                                                                           \
        if (WRITE) {                                                                                         \
            setr(r, op->d, res);                                                                             \
        }                                                                                                    \
        if (op->flags & smask) {                                                                             \
            SETNZ(res);                                                                                      \
            c = carry;                                                                                       \
        }                                                                                                    \
        NEXT();                                                                                              \
    }
                    LOGIC(AND, a & b, true)
                    LOGIC(BIC, a & ~b, true)
                    LOGIC(ORR, a | b, true)
                    LOGIC(ORN, a | ~b, true)
                    LOGIC(EOR, a ^ b, true)
                    LOGIC(MOV, b, true)
                    LOGIC(MVN, ~b, true)
                    LOGIC(TST, a & b, false)
                    LOGIC(TEQ, a ^ b, false)
#undef LOGIC

// AddWithCarry(X, Y, CIN), X and Y written in terms of a (Rn) and b (the second operand).
#define ARITH_BODY(X, Y, CIN, WRITE)                                                                         \
    {                                                                                                        \
        const uint32_t x = (X), y = (Y), cin = (CIN);                                                        \
        const uint32_t res = x + y + cin;                                                                    \
        if (WRITE) {                                                                                         \
            setr(r, op->d, res);                                                                             \
        }                                                                                                    \
        if (op->flags & smask) {                                                                             \
            SETNZ(res);                                                                                      \
            c = uint32_t((uint64_t(x) + y + cin) >> 32);                                                     \
            v = ((x ^ res) & (y ^ res)) >> 31;                                                               \
        }                                                                                                    \
        NEXT();                                                                                              \
    }
#define ARITH(NAME, X, Y, CIN, WRITE)                                                                        \
    CASE(K_##NAME##_I) {                                                                                     \
        const uint32_t a = r[op->n], b = op->imm;                                                            \
        ARITH_BODY(X, Y, CIN, WRITE)                                                                         \
    }                                                                                                        \
    CASE(K_##NAME##_R) {                                                                                     \
        const uint32_t a = r[op->n], b = r[op->m];                                                           \
        ARITH_BODY(X, Y, CIN, WRITE)                                                                         \
    }                                                                                                        \
    CASE(K_##NAME##_S) {                                                                                     \
        const uint32_t a = r[op->n];                                                                         \
        uint32_t unused;                                                                                     \
        const uint32_t b = shift_c(op->a, r[op->m], op->sh, c, unused);                                      \
        ARITH_BODY(X, Y, CIN, WRITE)                                                                         \
    }
                    ARITH(ADD, a, b, 0, true)
                    ARITH(ADC, a, b, c, true)
                    ARITH(SUB, a, ~b, 1, true)
                    ARITH(SBC, a, ~b, c, true)
                    ARITH(RSB, ~a, b, 1, true)
                    ARITH(CMP, a, ~b, 1, false)
                    ARITH(CMN, a, b, 0, false)
#undef ARITH
#undef ARITH_BODY

                    CASE(K_LSL_RR)
                    CASE(K_LSR_RR)
                    CASE(K_ASR_RR)
                    CASE(K_ROR_RR) {
                        uint32_t carry;
                        // The distance from K_LSL_RR serves as the shift type, so these four kinds
                        // must follow the order of the SH_ codes. The count is the low byte of Rm:
                        // 0x120 counts as 32, which for LSL gives 0 with bit 0 of the value as
                        // carry.
                        const uint32_t res =
                            shift_c(op->kind - K_LSL_RR, r[op->n], r[op->m] & 0xFF, c, carry);
                        setr(r, op->d, res);
                        if (op->flags & smask) {
                            SETNZ(res);
                            // With a count of 0, carry is the old c, so this store changes nothing
                            // then.
                            c = carry;
                        }
                        NEXT();
                    }

// The five addressing forms of a single load or store, in the order of their kinds.
#define MEM_CASE(NAME, FORM, MODE)                                                                           \
    CASE(K_##NAME##_##FORM)                                                                                  \
    if (!exec_mem<K_##NAME##_IMM, MODE>(*op, r)) {                                                           \
        goto mem_fail;                                                                                       \
    }                                                                                                        \
    goto mem_done;
// The numbers are the MODE values that exec_mem() switches on; ABS, as 4, takes its default.
#define MEM_CASES(NAME)                                                                                      \
    MEM_CASE(NAME, IMM, 0)                                                                                   \
    MEM_CASE(NAME, REG, 1) MEM_CASE(NAME, PRE, 2) MEM_CASE(NAME, POST, 3) MEM_CASE(NAME, ABS, 4)
                    // Expands the same list as DISPATCH does, which keeps the cases and the table
                    // in step.
                    QX_THUMB_MEM_OPS(MEM_CASES)
#undef MEM_CASES
#undef MEM_CASE

                    CASE(K_LDR_PC) {
                        const uint32_t base = r[op->n];
                        // op->a holds the addressing form, numbered as exec_mem()'s MODE: 1
                        // register, 2 pre-indexed, 3 post-indexed, 4 absolute, and 0 a plain
                        // offset. The kind stands apart because its result goes to the local pc
                        // and not to a register.
                        uint32_t address = op->a == 1   ? base + (r[op->m] << op->sh)
                                           : op->a == 3 ? base
                                                        : base + op->imm;
                        if (op->a == 4) {
                            address = op->imm;
                        }
                        uint32_t value;
                        if (!read<4>(address, value)) {
                            goto mem_fail;
                        }
                        // The base must be written back before BX_WRITE_PC, which may leave run()
                        // for an exception return and would skip anything placed after it.
                        if (op->a == 2) {
                            setr(r, op->n, address);
                        } else if (op->a == 3) {
                            setr(r, op->n, base + op->imm);
                        }
                        // A value of 0x08000101 goes on at 0x08000100 in Thumb state; 0xFFFFFFF9
                        // ends the run with EXC_RETURN.
                        BX_WRITE_PC(value);
                        // The read may have led to a stop request. PC is already at the target, so
                        // execution resumes there and this load is not repeated.
                        if (k.stop_) {
                            EXIT_AFTER(CoreStop::STOPPED);
                        }
                        STEP();
                    }

                    CASE(K_LDRD_IMM)
                    CASE(K_LDRD_PRE)
                    CASE(K_LDRD_POST)
                    CASE(K_LDRD_ABS) {
                        const uint32_t base = r[op->n];
                        const uint32_t address = op->kind == K_LDRD_ABS    ? op->imm
                                                 : op->kind == K_LDRD_POST ? base
                                                                           : base + op->imm;
                        // Tested before the first access, so a misaligned pair reads nothing.
                        if (address & 3) {
                            fail = Fail::UNALIGNED;
                            goto mem_fail;
                        }
                        uint32_t lo, hi;
                        // Both words go to temporaries, so that a failure of the second leaves
                        // both destination registers and the base as they were.
                        if (!read<4>(address, lo) || !read<4>(address + 4, hi)) {
                            goto mem_fail;
                        }
                        if (op->kind == K_LDRD_PRE) {
                            setr(r, op->n, address);
                        } else if (op->kind == K_LDRD_POST) {
                            setr(r, op->n, base + op->imm);
                        }
                        // Rd takes the word at the lower address and the register in op->a the one
                        // after it. They are written after the base, so a loaded value prevails
                        // over the writeback.
                        setr(r, op->d, lo);
                        setr(r, op->a, hi);
                        goto mem_done;
                    }
                    CASE(K_STRD_IMM)
                    CASE(K_STRD_PRE)
                    CASE(K_STRD_POST) {
                        const uint32_t base = r[op->n];
                        const uint32_t address = op->kind == K_STRD_POST ? base : base + op->imm;
                        if (address & 3) {
                            fail = Fail::UNALIGNED;
                            goto mem_fail;
                        }
                        // Both words are checked before the first is written. Without this, a pair
                        // that straddles the end of writable memory would store its first half and
                        // then fault. The fault is reported at the first word that is not mapped.
                        if (!writable_range(address, 8)) {
                            core.fault_address_ = first_unmapped_word(address, 8);
                            core.fault_size_ = 4;
                            fail = Fail::WRITE;
                            goto mem_fail;
                        }
                        if (!write<4>(address, r[op->d]) || !write<4>(address + 4, r[op->a])) {
                            goto mem_fail;
                        }
                        if (op->kind == K_STRD_PRE) {
                            setr(r, op->n, address);
                        } else if (op->kind == K_STRD_POST) {
                            setr(r, op->n, base + op->imm);
                        }
                        goto mem_done;
                    }

                    CASE(K_LDM)
                    CASE(K_LDMDB) {
                        const uint32_t list = op->imm;
                        const uint32_t bytes = 4 * list_count(list);
                        const uint32_t base = r[op->n];
                        // The lowest register is at the lowest address in both directions, so the
                        // decrementing form starts at base - bytes and then walks upwards as well.
                        const uint32_t low = op->kind == K_LDM ? base : base - bytes;
                        if (low & 3) {
                            fail = Fail::UNALIGNED;
                            goto mem_fail;
                        }
                        // Indexed by register number, and filled for the listed registers alone.
                        uint32_t values[16];
                        uint32_t address = low;
                        // The lowest set bit names the next register and rest &= rest - 1 removes
                        // it, so registers are taken in rising order. Nothing but values is
                        // written until the last read has succeeded.
                        for (uint32_t rest = list; rest != 0; rest &= rest - 1) {
                            if (!read<4>(address, values[__builtin_ctz(rest)])) {
                                goto mem_fail;
                            }
                            address += 4;
                        }
                        // Done before the registers are loaded, so a base that is also in the list
                        // ends with its loaded value.
                        if (op->flags & F_WB) {
                            setr(r, op->n, op->kind == K_LDM ? base + bytes : low);
                        }
                        // Leaves out bit 15: PC has to go through BX_WRITE_PC and not straight
                        // into r[15].
                        for (uint32_t rest = list & 0x7FFF; rest != 0; rest &= rest - 1) {
                            const unsigned i = unsigned(__builtin_ctz(rest));
                            setr(r, i, values[i]);
                        }
                        // Comes last because BX_WRITE_PC may leave run() for an exception return;
                        // by now the base and the other registers are in place.
                        if (list & 0x8000) {
                            const uint32_t value = values[15];
                            BX_WRITE_PC(value);
                            if (k.stop_) {
                                EXIT_AFTER(CoreStop::STOPPED);
                            }
                            STEP();
                        }
                        goto mem_done;
                    }
                    CASE(K_STM)
                    CASE(K_STMDB) {
                        const uint32_t list = op->imm;
                        const uint32_t bytes = 4 * list_count(list);
                        const uint32_t base = r[op->n];
                        // For a push of R4 and LR with SP at 0x20001000, bytes is 8 and low is
                        // 0x20000FF8: R4 goes there and LR to 0x20000FFC.
                        const uint32_t low = op->kind == K_STM ? base : base - bytes;
                        if (low & 3) {
                            fail = Fail::UNALIGNED;
                            goto mem_fail;
                        }
                        // A list that lies wholly in RAM passes on the first comparison and skips
                        // the call of writable_range(). The sum is made in 64 bits so that a large
                        // offset plus the length does not wrap to a small number. As with STRD,
                        // the range is checked before the first word is written.
                        if (uint64_t(low - ram.base) + bytes > ram.size && !writable_range(low, bytes)) {
                            core.fault_address_ = first_unmapped_word(low, bytes);
                            core.fault_size_ = 4;
                            fail = Fail::WRITE;
                            goto mem_fail;
                        }
                        uint32_t address = low;
                        for (uint32_t rest = list; rest != 0; rest &= rest - 1) {
                            // The base still has its old value in this loop, so a listed base is
                            // stored as it was before the writeback.
                            if (!write<4>(address, r[__builtin_ctz(rest)])) {
                                goto mem_fail;
                            }
                            address += 4;
                        }
                        if (op->flags & F_WB) {
                            setr(r, op->n, op->kind == K_STM ? base + bytes : low);
                        }
                        goto mem_done;
                    }

                    CASE(K_LDREX)
                    CASE(K_LDREXB)
                    CASE(K_LDREXH) {
                        const uint32_t address = r[op->n] + op->imm;
                        uint32_t value;
                        bool ok;
                        if (op->kind == K_LDREX) {
                            // The alignment test comes first and cuts off the read, so value is
                            // set just when ok is true.
                            ok = (address & 3) == 0 && read<4>(address, value);
                        } else if (op->kind == K_LDREXH) {
                            ok = (address & 1) == 0 && read<2>(address, value);
                        } else {
                            ok = read<1>(address, value);
                        }
                        if (!ok) {
                            // Tells the two causes apart: a misaligned address sets fail here,
                            // otherwise the failed read has left its own reason. The byte form has
                            // no alignment to break.
                            if (op->kind == K_LDREX    ? (address & 3)
                                : op->kind == K_LDREXH ? (address & 1)
                                                       : 0) {
                                fail = Fail::UNALIGNED;
                            }
                            goto mem_fail;
                        }
                        setr(r, op->d, value);
                        // The reservation is a single flag with no address: the store forms below
                        // test the flag and do not compare addresses.
                        k.exclusive_open_ = true;
                        goto mem_done;
                    }
                    CASE(K_STREX)
                    CASE(K_STREXB)
                    CASE(K_STREXH) {
                        const uint32_t address = r[op->n] + op->imm;
                        // The mask of address bits that must be zero: 3 for a word, 1 for a
                        // halfword, 0 for a byte.
                        const uint32_t align = op->kind == K_STREX ? 3 : op->kind == K_STREXH ? 1 : 0;
                        if (address & align) {
                            fail = Fail::UNALIGNED;
                            goto mem_fail;
                        }
                        // Without an open reservation the store is not tried and Rd gets 1, the
                        // failure result. The alignment test above comes first, so a misaligned
                        // address faults even in this case.
                        if (!k.exclusive_open_) {
                            setr(r, op->d, 1);
                            NEXT();
                        }
                        const uint32_t value = r[op->m];
                        const bool ok = op->kind == K_STREX    ? write<4>(address, value)
                                        : op->kind == K_STREXH ? write<2>(address, value)
                                                               : write<1>(address, value);
                        if (!ok) {
                            goto mem_fail;
                        }
                        // Closed after the store has succeeded. If the write fails, the flag is
                        // still set and the instruction can be run again with the same outcome.
                        k.exclusive_open_ = false;
                        setr(r, op->d, 0);
                        goto mem_done;
                    }
                    CASE(K_CLREX)
                    k.exclusive_open_ = false;
                    NEXT();

                    CASE(K_TBB)
                    CASE(K_TBH) {
                        uint32_t entry;
                        const bool ok = op->kind == K_TBB ? read<1>(r[op->n] + r[op->m], entry)
                                                          : read<2>(r[op->n] + (r[op->m] << 1), entry);
                        if (!ok) {
                            goto mem_fail;
                        }
                        // The entry counts halfwords from pc + 4 and is unsigned, so the jump goes
                        // forward: at 0x100 an entry of 3 leads to 0x100 + 4 + 6 = 0x10A.
                        pc = pc + 4 + 2 * entry;
                        if (k.stop_) {
                            EXIT_AFTER(CoreStop::STOPPED);
                        }
                        STEP();
                    }

                    // STEP() takes the next Op of the block whatever PC is. A taken branch must
                    // therefore be the last Op of its block, or be followed by Ops decoded from
                    // its target.
                    CASE(K_B)
                    pc = op->imm;
                    STEP();
                    CASE(K_BCOND)
                    if (cond_pass(op->a)) {
                        pc = op->imm;
                        STEP();
                    }
                    NEXT();
                    CASE(K_BL)
                    r[14] = (pc + 4) | 1;
                    // R14 had to be taken first, while pc still pointed at this instruction. It is
                    // the address after a four-byte BL, with bit 0 set so that a later BX through
                    // it stays in Thumb state.
                    pc = op->imm;
                    STEP();
                    CASE(K_CBZ)
                    if (r[op->n] == 0) {
                        pc = op->imm;
                        STEP();
                    }
                    NEXT();
                    CASE(K_CBNZ)
                    if (r[op->n] != 0) {
                        pc = op->imm;
                        STEP();
                    }
                    NEXT();
                    CASE(K_BX) {
                        BX_WRITE_PC(r[op->m]);
                        STEP();
                    }
                    CASE(K_BLX) {
                        // Read before R14 is written, since the target may be in R14 itself. The
                        // return address is pc + 2 because this form is one halfword. Unlike BX,
                        // it makes no check for an exception return value.
                        const uint32_t target = r[op->m];
                        r[14] = (pc + 2) | 1;
                        thumb = target & 1;
                        pc = target & ~1u;
                        STEP();
                    }
                    CASE(K_ADD_PC)
                    pc = (pc + 4 + r[op->m]) & ~1u;
                    STEP();
                    // Unlike BX, a move to PC drops bit 0 without looking at it: the Thumb state
                    // stays as it is, and a value from 0xF0000000 up is taken as an ordinary
                    // address. K_ADD_PC treats its sum the same way.
                    CASE(K_MOV_PC)
                    pc = r[op->m] & ~1u;
                    STEP();

                    CASE(K_MUL) {
                        // The low 32 bits are the same for signed and unsigned factors, so one
                        // kind serves both. N and Z alone can change; C and V are left as they
                        // were.
                        const uint32_t res = r[op->n] * r[op->m];
                        setr(r, op->d, res);
                        if (op->flags & smask) {
                            SETNZ(res);
                        }
                        NEXT();
                    }
                    CASE(K_MLA)
                    setr(r, op->d, r[op->n] * r[op->m] + r[op->a]);
                    NEXT();
                    CASE(K_MLS)
                    setr(r, op->d, r[op->a] - r[op->n] * r[op->m]);
                    NEXT();
                    CASE(K_UMULL)
                    CASE(K_UMLAL)
                    CASE(K_SMULL)
                    CASE(K_SMLAL) {
                        uint64_t res;
                        // The factors are widened before they are multiplied, and how they are
                        // widened is the whole difference: 0xFFFFFFFF times 2 is 0x1FFFFFFFE
                        // unsigned, but -2, or 0xFFFFFFFFFFFFFFFE, signed.
                        if (op->kind == K_UMULL || op->kind == K_UMLAL) {
                            res = uint64_t(r[op->n]) * r[op->m];
                        } else {
                            res = uint64_t(int64_t(int32_t(r[op->n])) * int32_t(r[op->m]));
                        }
                        if (op->kind == K_UMLAL || op->kind == K_SMLAL) {
                            // The old pair, op->a high and op->d low, is added before either half
                            // is overwritten. The sum is unsigned, so an overflow wraps round in a
                            // defined way.
                            res += (uint64_t(r[op->a]) << 32) | r[op->d];
                        }
                        setr(r, op->d, uint32_t(res));
                        setr(r, op->a, uint32_t(res >> 32));
                        NEXT();
                    }
                    CASE(K_UDIV) {
                        const uint32_t divisor = r[op->m];
                        // Division by zero gives 0 and does not end the run; the test also keeps
                        // the host from dividing by zero.
                        setr(r, op->d, divisor == 0 ? 0 : r[op->n] / divisor);
                        NEXT();
                    }
                    CASE(K_SDIV) {
                        const int32_t dividend = int32_t(r[op->n]), divisor = int32_t(r[op->m]);
                        int32_t res;
                        // Zero and -1 are taken out before the host's division, which is undefined
                        // for a zero divisor and for INT_MIN / -1. Negating in unsigned arithmetic
                        // covers the latter: 7 / -1 is 0 - 7, which is -7.
                        if (divisor == 0) {
                            res = 0;
                        } else if (divisor == -1) {
                            res = int32_t(0u - uint32_t(dividend)); // INT_MIN / -1 is INT_MIN
                        } else {
                            res = dividend / divisor;
                        }
                        setr(r, op->d, uint32_t(res));
                        NEXT();
                    }

                    CASE(K_BFI)
                    CASE(K_BFC) {
                        const unsigned lsb = op->sh, msb = op->a;
                        // op->a is the position of the field's top bit, which must not be below
                        // lsb. Bits 8 to 15 give ((1 << 8) - 1) << 8 = 0xFF00. The 64-bit shift is
                        // needed for a field of 32 bits, where a 32-bit one would be undefined.
                        const uint32_t mask = uint32_t(((uint64_t(1) << (msb - lsb + 1)) - 1) << lsb);
                        const uint32_t insert = op->kind == K_BFI ? (r[op->n] << lsb) & mask : 0;
                        setr(r, op->d, (r[op->d] & ~mask) | insert);
                        NEXT();
                    }
                    CASE(K_UBFX) {
                        // Here op->a is the width less one, not a bit position as in BFI. With sh
                        // = 4 and a = 7, 0x1234 gives 0x123 & 0xFF = 0x23.
                        const unsigned width = op->a + 1u;
                        setr(r, op->d, uint32_t((r[op->n] >> op->sh) & ((uint64_t(1) << width) - 1)));
                        NEXT();
                    }
                    CASE(K_SBFX) {
                        const unsigned msb = op->sh + op->a;
                        // Moves the field's top bit up to bit 31, then shifts back arithmetically
                        // to copy the sign. With sh = 4 and a = 7, 0xF80 becomes 0xF8000000 and
                        // then 0xFFFFFFF8, which is -8. sh + a must not exceed 31.
                        setr(r, op->d, uint32_t(int32_t(r[op->n] << (31 - msb)) >> (31 - op->a)));
                        NEXT();
                    }
                    CASE(K_SSAT)
                    CASE(K_USAT) {
                        const uint32_t operand =
                            op->a == SH_ASR ? uint32_t(int32_t(r[op->n]) >> op->sh) : r[op->n] << op->sh;
                        // The operand is shifted first, then compared as a signed number in 64
                        // bits, which has room for the bounds even at the widest setting. For a
                        // width of 8, SSAT keeps -128 to 127, so 200 becomes 127; USAT keeps 0 to
                        // 255, so -5 becomes 0.
                        const int64_t value = int32_t(operand);
                        int64_t low, high;
                        if (op->kind == K_SSAT) {
                            high = (int64_t(1) << (op->imm - 1)) - 1;
                            low = -high - 1;
                        } else {
                            high = (int64_t(1) << op->imm) - 1;
                            low = 0;
                        }
                        int64_t res = value;
                        if (value > high) {
                            res = high;
                            // q is set on saturation and not cleared when the value fits, so it
                            // stays set across later instructions.
                            q = 1;
                        } else if (value < low) {
                            res = low;
                            q = 1;
                        }
                        setr(r, op->d, uint32_t(res));
                        NEXT();
                    }
                    // Replaces the upper halfword and keeps the lower. The immediate is ORed in as
                    // it is, so it must already stand in bits 31:16 with the low half zero.
                    CASE(K_MOVT)
                    setr(r, op->d, (r[op->d] & 0xFFFF) | op->imm);
                    NEXT();

                    // Zero is handled apart because __builtin_clz is undefined for it; the
                    // instruction's answer is 32.
                    CASE(K_CLZ)
                    setr(r, op->d, r[op->m] == 0 ? 32 : uint32_t(__builtin_clz(r[op->m])));
                    NEXT();
                    CASE(K_RBIT)
                    setr(r, op->d, rbit(r[op->m]));
                    NEXT();
                    CASE(K_REV)
                    setr(r, op->d, __builtin_bswap32(r[op->m]));
                    NEXT();
                    CASE(K_REV16) {
                        const uint32_t value = r[op->m];
                        // Swaps the bytes within both halfwords: 0x11223344 becomes 0x22114433.
                        setr(r, op->d, ((value >> 8) & 0x00FF00FFu) | ((value << 8) & 0xFF00FF00u));
                        NEXT();
                    }
                    CASE(K_REVSH) {
                        const uint32_t value = r[op->m];
                        // Swaps the low two bytes and extends the sign of the result: 0x0080
                        // becomes 0x8000 and then 0xFFFF8000. The upper half of the source is
                        // ignored.
                        setr(r, op->d,
                             uint32_t(
                                 int32_t(int16_t(uint16_t(((value & 0xFF) << 8) | ((value >> 8) & 0xFF))))));
                        NEXT();
                    }
                    // The rotation chooses which part of the source is extended: with sh = 8, UXTB
                    // of 0x1234 gives 0x12.
                    CASE(K_SXTB)
                    setr(r, op->d, uint32_t(int32_t(int8_t(ror(r[op->m], op->sh)))));
                    NEXT();
                    CASE(K_SXTH)
                    setr(r, op->d, uint32_t(int32_t(int16_t(ror(r[op->m], op->sh)))));
                    NEXT();
                    CASE(K_UXTB)
                    setr(r, op->d, ror(r[op->m], op->sh) & 0xFF);
                    NEXT();
                    CASE(K_UXTH)
                    setr(r, op->d, ror(r[op->m], op->sh) & 0xFFFF);
                    NEXT();

                    // Sets the state for the instructions that follow: STEP() copies it into
                    // it_before before the next dispatch, so this instruction is not itself
                    // affected by the condition it sets.
                    CASE(K_IT)
                    it = op->imm;
                    NEXT();
                    CASE(K_NOP)
                    CASE(K_YIELD)
                    CASE(K_SEV)
                    CASE(K_BARRIER)
                    NEXT();
                    CASE(K_WFI)
                    pc += op->len;
                    // PC has been moved past the instruction, so the next run() goes on after the
                    // wait and does not repeat it. WFE and SVC leave in the same way.
                    EXIT_AFTER(CoreStop::WFI);
                    CASE(K_WFE)
                    pc += op->len;
                    EXIT_AFTER(CoreStop::WFE);
                    CASE(K_SVC)
                    pc += op->len;
                    EXIT_AFTER(CoreStop::SVC);
                    // Leaves with PC on the instruction and without counting it, so running again
                    // from there meets the same breakpoint.
                    CASE(K_BKPT)
                    EXIT_AT(CoreStop::BKPT);
                    CASE(K_MRS)
                    setr(r, op->d, mrs(op->imm));
                    NEXT();
                    CASE(K_MSR)
                    msr(op->imm, r[op->n]);
                    NEXT();
                    CASE(K_CPS)
                    if (privileged()) {
                        // op->a is the value the masks get; bit 1 of imm selects PRIMASK and bit 0
                        // FAULTMASK. In unprivileged code the instruction does nothing and raises
                        // no fault.
                        const uint32_t set = op->a;
                        if (op->imm & 2) {
                            primask = set;
                        }
                        // FAULTMASK can be cleared from anywhere, but not set while exception 2
                        // (NMI) or 3 (HardFault) is active.
                        if ((op->imm & 1) && (set == 0 || (ipsr != 2 && ipsr != 3))) {
                            faultmask = set;
                        }
                    }
                    NEXT();
                    CASE(K_COPROCESSOR)
                    EXIT_AT(CoreStop::COPROCESSOR);
                    // Reached by the encodings the decoder refused as well as by UDF; PC stays on
                    // the instruction.
                    CASE(K_UNDEFINED)
                default:
                    EXIT_AT(CoreStop::UNDEFINED);
                }

            mem_done:
                // The access may have led to a stop request. The instruction is complete by now,
                // registers included, so PC moves past it and it is counted.
                if (k.stop_) {
                    pc += op->len;
                    EXIT_AFTER(CoreStop::STOPPED);
                }
                NEXT();

            mem_fail:
                // fail was set by the failed access or by the alignment and range checks above.
                // These exits all use EXIT_AT, so PC, the IT state and the count stand as before
                // the instruction, which can then be run again.
                switch (fail) {
                case Fail::READ:
                    EXIT_AT(CoreStop::READ_FAULT);
                case Fail::WRITE:
                    EXIT_AT(CoreStop::WRITE_FAULT);
                case Fail::UNALIGNED:
                    EXIT_AT(CoreStop::UNALIGNED);
                default:
                    EXIT_AT(CoreStop::ABORTED);
                }
            }
        }
    block_done:
        r[15] = pc;
        // Counts the whole block, including instructions skipped by a failed IT condition. pc is
        // already the next address to run, whether by a branch or by running on, and the outer
        // loop looks it up.
        k.instructions_ = running_base + uint64_t(end - first);
        running = nullptr;
        continue;

    exit_after:
        r[15] = pc;
        // The 1 adds the instruction that has just finished. The advanced IT state is kept, as the
        // instruction has used up its place in the IT block.
        k.instructions_ = running_base + uint64_t(op - first) + 1;
        running = nullptr;
        return reason;
    exit_at:
        // R15 held pc + 4 while the instruction ran and is set back to its own address. The IT
        // state had been advanced before dispatch, so it too is put back; otherwise the
        // instruction would run under the wrong condition when tried again.
        r[15] = pc;
        it = it_before;
        k.instructions_ = running_base + uint64_t(op - first);
        running = nullptr;
        return reason;
    }
#undef EXIT_AFTER
#undef EXIT_AT
#undef NEXT
#undef STEP
#undef SETNZ
#undef BX_WRITE_PC
#undef CASE
}

} // namespace qxsim
