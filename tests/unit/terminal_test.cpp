/*
 * These tests drive the terminal one byte at a time through terminal_send and compare the result
 * with three kinds of evidence: the terminal's global state, the lines handed to the callback, and
 * the bytes written to the console. The buffer holds the lines one after another, each closed by a
 * 0 byte, with the line being composed last and terminal_line, terminal_pos and terminal_end as
 * indices into it. Because that state is global and outlives a test, the fixture resets it and
 * discards earlier output before a test body runs. Parameterized tables cover editing, recall,
 * line ends and cancelling, while the later tests fill the buffer to its 1023-character limit to
 * see which lines are evicted or moved.
 */
#include "lib/terminal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/unit/console.hpp"

namespace {

using namespace std::string_literals;

// ESC has to stay first: the strings below are built from it when the program starts, in the order
// they are defined here.
const std::string ESC = "\x1b";
const std::string UP = ESC + "[A";
const std::string DOWN = ESC + "[B";
const std::string RIGHT = ESC + "[C";
const std::string LEFT = ESC + "[D";
const std::string INSERT = ESC + "[2~";
const std::string DELETE = ESC + "[3~";
const std::string PAGE_UP = ESC + "[5~";
const std::string PAGE_DOWN = ESC + "[6~";
const std::string HOME = ESC + "[7~";
const std::string END = ESC + "[8~";
const std::string CTRL_C = "\x03";
// This single byte erases the character before the cursor, while the DELETE sequence above erases
// the one under it.
const std::string DEL = "\x7f";

// Marks a cursor left at the end of the line. It cannot clash with a real column, since a line
// holds at most 1023 characters.
constexpr size_t AT_END = SIZE_MAX;

// The terminal keeps a pointer to this text, so it has static storage and stays valid between
// tests. The display adds ": " after it.
char prompt[] = "QX";
std::vector<std::string> processed;

// The text is copied at once, because line points into the terminal buffer, where later keys can
// move or evict it.
void record_line(char* line) {
    processed.emplace_back(line);
}

// The string's length decides how many bytes go out, so a 0 byte inside it is sent too; the case
// nul_ends_sequence depends on that.
void type(const std::string& keys) {
    for (char c : keys) {
        qx::terminal_send(c);
    }
}

// Reads from terminal_line up to the next 0 byte, which gives the shown line alone even when other
// lines follow it in the buffer.
std::string displayed() {
    return &qx::terminal_buffer[qx::terminal_line];
}
// terminal_pos counts from the start of the buffer, not of the line, hence the subtraction.
size_t column() {
    return qx::terminal_pos - qx::terminal_line;
}
// The used part of the buffer, every 0 byte included.
std::string used() {
    // terminal_end is the index of the last 0 byte, so an empty buffer gives one 0 byte. After
    // "one" and Enter the result is "one\0\0": the entry with its 0 byte, then the 0 byte of the
    // new empty line.
    return std::string(qx::terminal_buffer, qx::terminal_end + 1);
}

// n printable characters that differ between neighbours and between seeds, so that a byte
// moved to a wrong place shows.
std::string pattern(size_t n, size_t seed) {
    static const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // Each seed moves the starting letter by 17 places in the 62-character alphabet: seed 0
        // starts at 'a', seed 1 at 'r'.
        s += alphabet[(seed * 17 + i) % alphabet.size()];
    }
    return s;
}

class TerminalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qx::terminal_prefix = prompt;
        qx::terminal_process = record_line;
        // terminal_setup keeps the insert mode, so a test that ended in overwrite mode would pass
        // it on to the next one without this line.
        qx::terminal_insert = true;
        qx::terminal_setup();
        // The last CR or LF outlives terminal_setup; after an LF it is LF whatever came before.
        type("\n");
        // If the LF above did not follow a CR, it ended an empty line and called record_line.
        // Clearing must therefore come after it, as must dropping the console output of the setup
        // and of the LF.
        processed.clear();
        qx_test::take_console();
    }
};

TEST_F(TerminalTest, SetupEmptiesBufferKeepsModesAndDrawsPrompt) {
    // Leaves as much state as possible to reset: a history entry, a composed line "two", and a
    // view that has moved up to "one".
    type("one\rtwo" + UP);
    qx::terminal_insert = false;
    type(ESC);
    qx_test::take_console();

    qx::terminal_setup();
    // A redraw goes back to the left edge, erases to the end of the line and prints the prompt.
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[KQX: ");
    EXPECT_EQ(used(), "\0"s);
    EXPECT_EQ(qx::terminal_line, 0);
    EXPECT_EQ(qx::terminal_pos, 0);
    EXPECT_TRUE(qx::terminal_last);
    EXPECT_FALSE(qx::terminal_insert);

    // The CR typed before the reset still swallows an LF; the pending ESC is gone.
    type("\n[");
    // A second, empty line here would mean that the LF was not swallowed. A displayed line without
    // "[" would mean that the ESC was still pending.
    EXPECT_EQ(processed, std::vector<std::string>{"one"});
    EXPECT_EQ(displayed(), "[");
}

// The keys are typed into an empty terminal in insert mode; the remaining fields are the expected
// state afterwards.
struct edit_case {
    const char* name;
    std::string keys;
    std::string line;
    size_t column;
    bool insert;
};

class TerminalEditTest : public TerminalTest, public ::testing::WithParamInterface<edit_case> {};

TEST_P(TerminalEditTest, GivesLineCursorAndMode) {
    const edit_case& c = GetParam();
    type(c.keys);
    EXPECT_EQ(displayed(), c.line);
    EXPECT_EQ(column(), c.column);
    EXPECT_EQ(qx::terminal_insert, c.insert);
    EXPECT_TRUE(qx::terminal_last);
    // Comparing the whole used part shows that the edit left nothing before or after the line,
    // which displayed() alone would miss.
    EXPECT_EQ(used(), c.line + '\0');
    EXPECT_TRUE(processed.empty());
}

// In overwrite_after_insert_key, two LEFTs put the cursor at column 1, X is inserted to give
// "aXbc", and after INSERT the Y replaces b, giving "aXYc" at column 3. A missing count moves by
// one, but an explicit 0 or "-2" moves nothing. Up to eight bytes after ESC are executed:
// "[000003D" moves left by 3, while the nine bytes of "[0000003D" are dropped whole and the next x
// is plain text. A control or high byte inside a sequence ends it and is inserted itself; a 0 byte
// ends it without being inserted.
INSTANTIATE_TEST_SUITE_P(
    TerminalKeys, TerminalEditTest,
    ::testing::Values(
        edit_case{"insert_after_left", "abc" + LEFT + LEFT + "X", "aXbc", 2, true},
        edit_case{"overwrite_after_insert_key", "abc" + LEFT + LEFT + "X" + INSERT + "Y", "aXYc", 3, false},
        edit_case{"overwrite_past_end_appends", INSERT + "ab" + LEFT + "XYZ", "aXYZ", 4, false},
        edit_case{"insert_key_toggles_back", INSERT + INSERT + "ab" + HOME + "X", "Xab", 1, true},
        edit_case{"left_with_count", "abcdef" + ESC + "[3D", "abcdef", 3, true},
        edit_case{"left_count_zero", "abcdef" + ESC + "[0D", "abcdef", 6, true},
        edit_case{"left_stops_at_start", "abc" + ESC + "[5D", "abc", 0, true},
        edit_case{"left_negative_count", "abc" + ESC + "[-2D", "abc", 3, true},
        edit_case{"right_default_count", "abc" + HOME + RIGHT, "abc", 1, true},
        edit_case{"right_stops_at_end", "abcdef" + HOME + ESC + "[99C", "abcdef", 6, true},
        edit_case{"count_ends_at_non_digit", "abcdef" + HOME + ESC + "[2;5C", "abcdef", 2, true},
        edit_case{"home", "abc" + HOME, "abc", 0, true}, edit_case{"end", "abc" + HOME + END, "abc", 3, true},
        edit_case{"home_csi_h", "abc" + ESC + "[H" + "X", "Xabc", 1, true},
        edit_case{"end_csi_f", "abc" + HOME + ESC + "[F" + "X", "abcX", 4, true},
        edit_case{"home_ss3_h", "abc" + ESC + "OH" + "X", "Xabc", 1, true},
        edit_case{"end_ss3_f", "abc" + HOME + ESC + "OF" + "X", "abcX", 4, true},
        edit_case{"home_vt_1", "abc" + ESC + "[1~" + "X", "Xabc", 1, true},
        edit_case{"end_vt_4", "abc" + HOME + ESC + "[4~" + "X", "abcX", 4, true},
        edit_case{"csi_h_with_parameters_ignored", "abc" + ESC + "[1;5H", "abc", 3, true},
        edit_case{"ss3_after_one_byte_only", "abc" + ESC + "O1H", "abc", 3, true},
        edit_case{"delete_under_cursor", "abc" + HOME + DELETE, "bc", 0, true},
        edit_case{"delete_middle", "abc" + LEFT + LEFT + DELETE, "ac", 1, true},
        edit_case{"delete_at_end", "abc" + DELETE, "abc", 3, true},
        edit_case{"del_before_cursor", "abc" + LEFT + DEL, "ac", 1, true},
        edit_case{"del_at_end", "abc" + DEL + DEL, "a", 1, true},
        edit_case{"del_at_start", "abc" + HOME + DEL, "abc", 0, true},
        edit_case{"backspace_is_a_character", "a\x08"s + "b", "a\x08"s + "b", 3, true},
        edit_case{"tab_is_a_character", "a\tb", "a\tb", 3, true},
        edit_case{"esc_then_letter_inserts_letter", "x" + ESC + "a", "xa", 2, true},
        edit_case{"esc_o_sequence_ignored", "xy" + ESC + "OD", "xy", 2, true},
        edit_case{"eight_bytes_after_esc_executed", "abcdef" + ESC + "[000003D", "abcdef", 3, true},
        edit_case{"nine_bytes_after_esc_discarded", "abcdef" + ESC + "[0000003D" + "x", "abcdefx", 7, true},
        edit_case{"control_byte_ends_sequence", "ab" + ESC + "[2\x01~", "ab\x01~", 4, true},
        edit_case{"nul_ends_sequence", "ab" + ESC + "[" + '\0' + "D", "abD", 3, true},
        edit_case{"high_byte_ends_sequence", "ab" + ESC + "[\xc3", "ab\xc3", 3, true},
        edit_case{"esc_esc_starts_again", "ab" + ESC + ESC + "[D", "ab", 1, true},
        edit_case{"tilde_key_needs_one_parameter", "ab" + ESC + "[21~" + "c", "abc", 3, true},
        edit_case{"unknown_tilde_key_ignored", "ab" + LEFT + ESC + "[9~", "ab", 1, true},
        edit_case{"unknown_final_byte_ignored", "ab" + LEFT + ESC + "[Z", "ab", 1, true}),
    [](const ::testing::TestParamInfo<edit_case>& info) { return std::string(info.param.name); });

TEST_F(TerminalTest, RedrawsPromptLineAfterEveryKey) {
    type("abc");
    // Drops the redraws caused by typing "abc", so that the next comparisons see one key's output.
    qx_test::take_console();

    // ESC and the bytes inside a sequence print nothing; the final byte redraws.
    type(ESC);
    EXPECT_EQ(qx_test::take_console(), "");
    type("[");
    EXPECT_EQ(qx_test::take_console(), "");
    type("D");
    // The whole line is printed first and the cursor is then moved back by the characters to its
    // right: 3 - 2 = 1 here, and 3 after HOME below.
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[KQX: abc\x1b[1D");

    // A 0 byte redraws without touching the buffer, which lets a caller refresh the display.
    qx::terminal_send(0);
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[KQX: abc\x1b[1D");
    EXPECT_EQ(used(), "abc\0"s);

    type(HOME);
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[KQX: abc\x1b[3D");

    // A null prefix leaves just ": " as the prompt. With the cursor at the end, no move back is
    // printed either.
    qx::terminal_prefix = nullptr;
    type(END);
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[K: abc");

    type("\r");
    // Enter first moves the console to a new row, then draws the new empty line there.
    EXPECT_EQ(qx_test::take_console(), "\r\n\r\x1b[K: ");
}

// Holds the offset of the line in the buffer and a copy of its text, both taken during the
// callback.
std::vector<std::pair<ptrdiff_t, std::string>> redraw_calls;
char mode_prompt[] = "HiZ";

// Calls terminal_send from inside the callback that terminal_send itself is running, as a command
// that changes the prompt might do. The 0 byte redraws without editing.
void switch_prompt(char* line) {
    redraw_calls.emplace_back(line - qx::terminal_buffer, line);
    qx::terminal_prefix = mode_prompt;
    qx::terminal_send(0);
}

TEST_F(TerminalTest, CallbackGetsLineInBufferAndMayRedraw) {
    type("one\r");
    // The vector is global, so entries from an earlier run of this test in the same process must
    // go.
    redraw_calls.clear();
    qx::terminal_process = switch_prompt;
    type("abc");
    qx_test::take_console();

    type("\r");
    ASSERT_EQ(redraw_calls.size(), 1u);
    // "one" and its 0 byte take up offsets 0 to 3, so "abc" starts at 4. The callback gets the
    // line in place, not a copy.
    EXPECT_EQ(redraw_calls[0].first, 4);
    EXPECT_EQ(redraw_calls[0].second, "abc");
    // The output has three parts: the new row for Enter, the redraw made by the callback while
    // "abc" is still the current line, and the redraw of the new empty line. Both redraws show the
    // new prompt, so the prefix is read at drawing time.
    EXPECT_EQ(qx_test::take_console(), "\r\n\r\x1b[KHiZ: abc\r\x1b[KHiZ: ");
    EXPECT_EQ(used(), "one\0abc\0\0"s);
}

TEST_F(TerminalTest, WithoutCallbackLinesAreKept) {
    // A null callback is allowed: Enter still ends the line and keeps it in the history.
    qx::terminal_process = nullptr;
    type("one\r" + UP);
    EXPECT_EQ(displayed(), "one");
    EXPECT_EQ(used(), "one\0\0"s);
}

// One stage of a longer key sequence, with the state expected right after it.
struct step_t {
    std::string keys;
    std::string line;
    size_t column;
    bool last;
};

// State carries over from step to step, so the order of the list matters and one wrong step can
// make later ones fail. The trace gives the index of the step that failed.
void run_steps(const std::vector<step_t>& steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        SCOPED_TRACE("step " + std::to_string(i));
        type(steps[i].keys);
        EXPECT_EQ(displayed(), steps[i].line);
        EXPECT_EQ(column(), steps[i].column);
        EXPECT_EQ(qx::terminal_last, steps[i].last);
    }
}

TEST_F(TerminalTest, HistoryKeysWalkTheLines) {
    type("one\rtwo\r");
    // Movement stops at both ends: UP on the oldest line and DOWN on the composed line change
    // nothing, and a count of 9 stops at the last line. A count of 2 goes from the empty line to
    // "one", and a count of 0 stays put.
    run_steps({
        {UP, "two", 3, false},
        {UP, "one", 3, false},
        {UP, "one", 3, false},
        {DOWN, "two", 3, false},
        {DOWN, "", 0, true},
        {DOWN, "", 0, true},
        {PAGE_UP, "one", 3, false},
        {PAGE_UP, "one", 3, false},
        {PAGE_DOWN, "", 0, true},
        {PAGE_DOWN, "", 0, true},
        {ESC + "[2A", "one", 3, false},
        {ESC + "[9B", "", 0, true},
        {ESC + "[0A", "", 0, true},
    });
    // Walking through the history leaves the buffer as it was; a copy is made by editing or
    // entering, not by looking.
    EXPECT_EQ(used(), "one\0two\0\0"s);
    EXPECT_EQ(processed, (std::vector<std::string>{"one", "two"}));
}

TEST_F(TerminalTest, CursorKeepsEndOrColumnAcrossLines) {
    type("abcdef\rxy\rabcd" + HOME + RIGHT);
    // A cursor at the end of a line goes to the end of the next one, whatever the lengths;
    // otherwise the column is kept and clipped. In the sixth step the cursor is at column 5 of
    // "abcdef". DOWN clips it to 2 on "xy", which is that line's end, so the next DOWN lands at 4,
    // the end of "abcd": the earlier 5 is not remembered.
    run_steps({
        {UP, "xy", 1, false},
        {UP, "abcdef", 1, false},
        {END, "abcdef", 6, false},
        {DOWN, "xy", 2, false},
        {DOWN, "abcd", 4, true},
        {PAGE_UP + HOME + ESC + "[5C", "abcdef", 5, false},
        {DOWN, "xy", 2, false},
        {DOWN, "abcd", 4, true},
    });
}

TEST_F(TerminalTest, CursorKeysLeaveRecalledLineInPlace) {
    // The two INSERTs cancel out, and neither they nor the cursor keys may turn the recalled line
    // into a copy.
    type("one\r" + UP + LEFT + HOME + RIGHT + END + INSERT + INSERT);
    EXPECT_FALSE(qx::terminal_last);
    EXPECT_EQ(qx::terminal_line, 0);
    EXPECT_EQ(used(), "one\0\0"s);
}

struct recall_case {
    const char* name;
    std::string keys;
    // The expected bytes need the s suffix, because a plain literal would be cut at its first 0
    // byte.
    std::string used;
    std::string line;
    size_t column;
    std::vector<std::string> processed;
};

class TerminalRecallTest : public TerminalTest, public ::testing::WithParamInterface<recall_case> {};

// A recalled line is edited or entered as a copy at the end; the history entry stays as it was.
TEST_P(TerminalRecallTest, EditsACopy) {
    const recall_case& c = GetParam();
    type(c.keys);
    EXPECT_EQ(used(), c.used);
    EXPECT_EQ(displayed(), c.line);
    EXPECT_EQ(column(), c.column);
    // After the edit the copy is the last line, so the terminal no longer counts as showing
    // history.
    EXPECT_TRUE(qx::terminal_last);
    EXPECT_EQ(processed, c.processed);
}

// In typing, "one\0two\0" is the history, the next 0 byte is the empty line that was being
// composed, and "oneX" is the edited copy after it. In over_composed_text the unfinished "ab"
// likewise stays in the buffer before the copy. DELETE at the end of a recalled line has nothing
// to remove but still makes the copy, whereas entering a recalled line passes the copy to the
// callback and adds it to the history.
INSTANTIATE_TEST_SUITE_P(
    TerminalLines, TerminalRecallTest,
    ::testing::Values(
        recall_case{"typing", "one\rtwo\r" + UP + UP + "X", "one\0two\0\0oneX\0"s, "oneX", 4, {"one", "two"}},
        recall_case{"column_kept", "abc\r" + UP + HOME + RIGHT + "X", "abc\0\0aXbc\0"s, "aXbc", 2, {"abc"}},
        recall_case{"del", "abc\r" + UP + DEL, "abc\0\0ab\0"s, "ab", 2, {"abc"}},
        recall_case{"delete_key", "abc\r" + UP + HOME + DELETE, "abc\0\0bc\0"s, "bc", 0, {"abc"}},
        recall_case{"delete_key_at_end", "abc\r" + UP + DELETE, "abc\0\0abc\0"s, "abc", 3, {"abc"}},
        recall_case{
            "entering", "one\rtwo\r" + UP + "\r", "one\0two\0\0two\0\0"s, "", 0, {"one", "two", "two"}},
        recall_case{"entering_edited", "one\r" + UP + "X\r", "one\0\0oneX\0\0"s, "", 0, {"one", "oneX"}},
        recall_case{"over_composed_text", "one\rab" + UP + "X", "one\0ab\0oneX\0"s, "oneX", 4, {"one"}}),
    [](const ::testing::TestParamInfo<recall_case>& info) { return std::string(info.param.name); });

// Compares the lines handed to the callback with the bytes kept, because an empty line reaches the
// first but not the second.
struct newline_case {
    const char* name;
    std::string keys;
    std::vector<std::string> processed;
    std::string used;
};

class TerminalNewlineTest : public TerminalTest, public ::testing::WithParamInterface<newline_case> {};

TEST_P(TerminalNewlineTest, EndsLines) {
    const newline_case& c = GetParam();
    type(c.keys);
    EXPECT_EQ(processed, c.processed);
    EXPECT_EQ(used(), c.used);
}

// An LF is ignored when the last line-end byte was a CR, even with text in between: "ab\rcd\n"
// leaves "cd" still being composed. The ignored LF then counts as the last one, so in "ab\r\n\n"
// the second LF ends an empty line. In "\r\r\n\nab\r" the two CRs and the second LF give three
// empty lines, the first LF gives none, and the buffer keeps "ab" alone.
INSTANTIATE_TEST_SUITE_P(
    TerminalKeys, TerminalNewlineTest,
    ::testing::Values(newline_case{"cr_lf_is_one_line", "ab\r\ncd\r\n", {"ab", "cd"}, "ab\0cd\0\0"s},
                      newline_case{"cr_cr_is_two_lines", "ab\r\r", {"ab", ""}, "ab\0\0"s},
                      newline_case{"lf_alone_ends_line", "ab\ncd\n", {"ab", "cd"}, "ab\0cd\0\0"s},
                      newline_case{"lf_cr_is_two_lines", "ab\n\r", {"ab", ""}, "ab\0\0"s},
                      newline_case{"lf_after_cr_and_text_ignored", "ab\rcd\n", {"ab"}, "ab\0cd\0"s},
                      newline_case{"lf_after_cr_lf_ends_line", "ab\r\n\n", {"ab", ""}, "ab\0\0"s},
                      newline_case{"empty_lines_not_kept", "\r\r\n\nab\r", {"", "", "", "ab"}, "ab\0\0"s}),
    [](const ::testing::TestParamInfo<newline_case>& info) { return std::string(info.param.name); });

// The expected state after Ctrl-C has been pressed following these keys; processed lists just the
// lines entered before it.
struct cancel_case {
    const char* name;
    std::string keys;
    std::string used;
    std::vector<std::string> processed;
};

class TerminalCancelTest : public TerminalTest, public ::testing::WithParamInterface<cancel_case> {};

TEST_P(TerminalCancelTest, StartsEmptyLineWithoutRunning) {
    const cancel_case& c = GetParam();
    type(c.keys);
    // The typed keys have redrawn the line already; dropping that leaves the output of Ctrl-C.
    qx_test::take_console();
    type(CTRL_C);
    EXPECT_EQ(qx_test::take_console(), "\r\n\r\x1b[KQX: ");
    EXPECT_EQ(used(), c.used);
    EXPECT_EQ(displayed(), "");
    EXPECT_EQ(qx::terminal_pos, qx::terminal_end);
    EXPECT_TRUE(qx::terminal_last);
    EXPECT_EQ(processed, c.processed);
}

// Ctrl-C ends the composed line, not the one on display. In from_history_keeps_composed_line, "ab"
// becomes a history entry although "one" was shown, and "one" is not copied. With an empty
// composed line, nothing is added.
INSTANTIATE_TEST_SUITE_P(
    TerminalKeys, TerminalCancelTest,
    ::testing::Values(cancel_case{"typed_line_kept", "abc" + LEFT, "abc\0\0"s, {}},
                      cancel_case{"empty_line_unchanged", "", "\0"s, {}},
                      cancel_case{
                          "from_history_keeps_composed_line", "one\rab" + UP, "one\0ab\0\0"s, {"one"}},
                      cancel_case{"from_history_no_copy", "one\r" + UP, "one\0\0"s, {"one"}}),
    [](const ::testing::TestParamInfo<cancel_case>& info) { return std::string(info.param.name); });

TEST_F(TerminalTest, CancelledLineCanBeRecalled) {
    type("abc" + CTRL_C + UP);
    // The cancelled text went into the history without passing through the callback.
    EXPECT_EQ(displayed(), "abc");
    EXPECT_TRUE(processed.empty());
}

TEST_F(TerminalTest, FullLineAcceptsNoMoreCharacters) {
    const std::string full = pattern(1023, 0);
    type(full);
    // 1023 characters and their 0 byte use 1024 bytes. The line starts at offset 0, so there is no
    // older line to evict for more room.
    ASSERT_EQ(qx::terminal_end, 1023);
    qx_test::take_console();

    type("x");
    EXPECT_EQ(used(), full + '\0');
    // The refused character still causes a redraw.
    EXPECT_EQ(qx_test::take_console(), "\r\x1b[KQX: " + full);

    // In overwrite mode a character typed at the end is an append, so it needs a free byte as well
    // and is refused.
    type(INSERT + "y");
    EXPECT_EQ(used(), full + '\0');
    EXPECT_EQ(column(), 1023u);

    // Overwriting inside the line needs no room.
    type(HOME + "Z");
    std::string overwritten = full + '\0';
    overwritten[0] = 'Z';
    EXPECT_EQ(used(), overwritten);
    EXPECT_EQ(column(), 1u);
}

TEST_F(TerminalTest, InsertEvictsOldestLinesFirst) {
    const std::string text = pattern(1015, 1);
    type("one\rtwo\r" + text);
    // 8 bytes of history and 1015 characters put terminal_end at 1023, so the next insertion must
    // evict.
    ASSERT_EQ(used(), "one\0two\0"s + text + '\0');

    type("X");
    EXPECT_EQ(used(), "two\0"s + text + "X\0"s);
    // Evicting "one" and its 0 byte frees 4 bytes, which moves the current line from offset 8 to 4
    // and terminal_end to 1019. The X then brings it to 1020, and the column counts it: 1016.
    EXPECT_EQ(qx::terminal_line, 4);
    EXPECT_EQ(column(), 1016u);

    // Three more characters use up the freed space, so the Y has to evict "two".
    type("ABC");
    EXPECT_EQ(qx::terminal_end, 1023);
    type("Y");
    EXPECT_EQ(used(), text + "XABCY\0"s);
    EXPECT_EQ(qx::terminal_line, 0);

    type("DEF");
    EXPECT_EQ(qx::terminal_end, 1023);
    type("Z");
    // With the line at offset 0 nothing older is left, so the Z is dropped.
    EXPECT_EQ(used(), text + "XABCYDEF\0"s);
}

TEST_F(TerminalTest, OverwriteAtEndEvictsOldestLine) {
    const std::string text = pattern(1019, 2);
    // 4 bytes for "one" and 1019 characters fill the buffer to 1023. Appending in overwrite mode
    // then has to evict just as inserting does.
    type("one\r" + INSERT + text);
    ASSERT_EQ(qx::terminal_end, 1023);

    type("X");
    EXPECT_EQ(used(), text + "X\0"s);
    EXPECT_EQ(qx::terminal_line, 0);
    EXPECT_EQ(column(), 1020u);
}

TEST_F(TerminalTest, EndingFullLineDiscardsBuffer) {
    const std::string full = pattern(1023, 3);
    // The second pass starts from what the first one left, so it also shows that the terminal is
    // usable after the discard.
    for (const std::string& key : {"\r"s, CTRL_C}) {
        SCOPED_TRACE(key == CTRL_C ? "ctrl-c" : "enter");
        processed.clear();
        type(full + key);
        // The callback receives the complete line although the buffer ends up empty; Ctrl-C
        // discards it without a call.
        EXPECT_EQ(processed, key == CTRL_C ? std::vector<std::string>{} : std::vector<std::string>{full});
        // Ending a line needs one more byte for the 0 of the next line. A 1023-character line
        // leaves none and has no older line to evict, so the line itself goes and cannot be
        // recalled.
        EXPECT_EQ(used(), "\0"s);
        EXPECT_EQ(qx::terminal_line, 0);
        EXPECT_EQ(qx::terminal_pos, 0);
        type(UP);
        EXPECT_EQ(displayed(), "");
        EXPECT_TRUE(qx::terminal_last);
    }
}

TEST_F(TerminalTest, EndingLineInFullBufferEvictsHistory) {
    const std::string text = pattern(1019, 4);
    type("one\r" + text + "\r");
    EXPECT_EQ(processed, (std::vector<std::string>{"one", text}));
    EXPECT_EQ(used(), text + "\0\0"s);
    // The new line needs one byte beyond 1023, so "one" is evicted. The text then lies at offsets
    // 0 to 1018 with its 0 byte at 1019, and the empty line starts at 1020.
    EXPECT_EQ(qx::terminal_line, 1020);
    type(UP);
    EXPECT_EQ(displayed(), text);
}

TEST_F(TerminalTest, CopyOfRecalledLineEvictsOlderLinesWhenItDoesNotFit) {
    // "three" with its 0 byte needs 6 bytes after terminal_end: 1017 leaves them, 1018 does not.
    for (const size_t composing : {1003u, 1004u}) {
        SCOPED_TRACE(composing);
        // The second length needs an empty buffer again, or the offsets below would not hold.
        qx::terminal_setup();
        const std::string text = pattern(composing, 5);
        type("one\rtwo\rthree\r" + text);
        // The three entries take 4 + 4 + 6 = 14 bytes.
        ASSERT_EQ(qx::terminal_end, 14 + composing);
        // DELETE at column 1 first copies "three" to the end and then removes the h from the copy.
        type(UP + HOME + RIGHT + DELETE);
        // For 1004 the copy would end at 1018 + 6 = 1024, one past the limit. Evicting "one" gives
        // 4 bytes back, so "two" and the recalled line stay.
        const std::string kept = composing == 1003 ? "one\0two\0three\0"s : "two\0three\0"s;
        EXPECT_EQ(used(), kept + text + "\0tree\0"s);
        EXPECT_EQ(displayed(), "tree");
        EXPECT_EQ(column(), 1u);
        EXPECT_TRUE(qx::terminal_last);
    }
}

// The first design moved the line byte by byte in a recursion: each level saves one byte, copies
// the byte L + 1 places ahead down, recurses, and on the way back puts its saved byte L places
// before the end. It holds one line byte per level, so it is a rotation only while the lines after
// the moved one are at least as long as it.
void recursive_shift(std::string& buffer, size_t end, size_t to_copy, size_t nb_copy, size_t to_shift) {
    // Must be read before the next statement overwrites it; the saved bytes live on the call stack
    // until the recursion unwinds.
    const char saved = buffer[to_copy];
    buffer[to_copy] = buffer[to_shift];
    // Stops once the 0 byte at end has been copied down.
    if (to_shift < end) {
        recursive_shift(buffer, end, to_copy + 1, nb_copy > 0 ? nb_copy - 1 : 0, to_shift + 1);
    }
    // nb_copy reaches 0 at the line's own 0 byte, and deeper levels hold bytes of later lines,
    // which are not put back. For "ab\0cde\0" with end 6, the way down gives "cde\0" in front,
    // then b goes to 5 and a to 4: "cde\0ab\0".
    if (nb_copy != 0) {
        buffer[end - nb_copy] = saved;
    }
}

// Describes a buffer too full for a copy of its first line, which is then recalled and edited.
struct rotation_case {
    const char* name;
    size_t first;               // length of the oldest line, the one recalled
    std::vector<size_t> others; // lengths of the lines entered after it
    size_t composing;           // length of the line being typed when it is recalled
    size_t column;              // cursor column on the recalled line, or AT_END
    bool recursion_agrees;      // the byte-by-byte recursion gives the rotation too
};

class TerminalRotationTest : public TerminalTest, public ::testing::WithParamInterface<rotation_case> {};

// With no room for a copy and the recalled line being the first (it cannot be evicted), the line
// moves to the end and every later line moves forward.
TEST_P(TerminalRotationTest, MovesFirstLineToEnd) {
    const rotation_case& c = GetParam();
    type(pattern(c.first, 0) + "\r");
    // Different seeds for the lines make a swap or a wrong offset show in the comparison.
    for (size_t i = 0; i < c.others.size(); i++) {
        type(pattern(c.others[i], i + 1) + "\r");
    }
    const std::string composing = pattern(c.composing, 9);
    type(composing);
    // The cursor is set on the composed line and PAGE_UP carries the column over, so c.column must
    // fit within both lines.
    if (c.column != AT_END) {
        type(HOME + ESC + "[" + std::to_string(c.column) + "C");
    }
    type(PAGE_UP);
    const size_t end = qx::terminal_end;
    ASSERT_EQ(qx::terminal_line, 0);
    // A copy would need c.first + 1 bytes after end, and the last usable offset is 1023. This
    // bound means that it does not fit; otherwise the test would exercise the plain copy instead.
    ASSERT_GE(end, 1023 - c.first);
    ASSERT_EQ(column(), c.column == AT_END ? c.first : c.column);
    const std::string before = used();

    std::string rotated = before;
    // Rotating by the length plus one moves the line together with its 0 byte, so the 0 bytes
    // still separate the lines.
    std::rotate(rotated.begin(), rotated.begin() + static_cast<ptrdiff_t>(c.first + 1), rotated.end());
    std::string recursive = before;
    recursive_shift(recursive, end, 0, c.first, c.first + 1);
    EXPECT_EQ(recursive == rotated, c.recursion_agrees);

    // Delete copies the line, then removes the character under the cursor, if any.
    type(DELETE);
    std::string expected = rotated;
    std::string line = pattern(c.first, 0);
    if (c.column != AT_END) {
        // In the rotated bytes the moved line starts at end - c.first, since it and its 0 byte are
        // the last c.first + 1 of end + 1 bytes.
        expected.erase(end - c.first + c.column, 1);
        line.erase(c.column, 1);
    }
    EXPECT_EQ(used(), expected);
    EXPECT_EQ(qx::terminal_line, end - c.first);
    EXPECT_EQ(displayed(), line);
    EXPECT_EQ(column(), c.column == AT_END ? c.first : c.column);
    EXPECT_TRUE(qx::terminal_last);

    // The composed line now lies directly before the moved one, so a single UP must find it whole.
    type(UP);
    EXPECT_EQ(displayed(), composing);
}

// The recursion has one level per byte after the first line's 0 byte and needs at least c.first of
// them. For 342 and {340} with nothing composed, the rest is 341 + 1 = 342 bytes, just enough. For
// 343 and {339} it is 341 bytes, so some characters of the line are not saved. In
// line_fills_buffer the rest is the single 0 byte of the empty composed line.
INSTANTIATE_TEST_SUITE_P(
    TerminalLines, TerminalRotationTest,
    ::testing::Values(rotation_case{"short_line_long_rest", 100, {400, 400}, 50, AT_END, true},
                      rotation_case{"column_kept", 300, {300}, 200, 7, true},
                      rotation_case{"rest_as_long_as_line", 342, {340}, 0, AT_END, true},
                      rotation_case{"rest_one_byte_shorter", 343, {339}, 0, AT_END, false},
                      rotation_case{"long_line_short_rest", 600, {200}, 100, 50, false},
                      rotation_case{"rest_is_composing_line", 1000, {}, 10, 3, false},
                      rotation_case{"line_fills_buffer", 1022, {}, 0, AT_END, false}),
    [](const ::testing::TestParamInfo<rotation_case>& info) { return std::string(info.param.name); });

} // namespace
