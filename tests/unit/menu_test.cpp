/*
 * Feeds command lines to menu_handle_command and tables to menu_print_commands, then checks which
 * row ran, what argument it got and what was printed. The handler in a table row is an
 * instantiation of record, which copies its argument into the shared vector calls, and the test
 * reads that vector back after the call. The fixture empties both calls and the console before a
 * test and expects an empty console after it, so a test that prints has to take the output itself.
 * Row order and table length matter, since several tests depend on which row is met first.
 */
#include "lib/menu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/console.hpp"

namespace {

using qx::menu_argument_t;
using qx::menu_command_t;

// What one handler call received, copied while the argument is still alive.
struct call_t {
    // The Row template argument of the handler, a value of the enum below and not an index into a
    // table.
    int row;
    // Tells a null argument from one that converts to zero: "s" records false and 0, while "s abc"
    // records true and 0.
    bool has_argument;
    std::string text;
    // Of the three numbers, the one that belongs to the handler's Kind is filled and the others
    // stay 0, so a test can compare all three and notice a value of the wrong type.
    int32_t signed_value;
    uint32_t unsigned_value;
    double float_value;
};

// Shared by every record instantiation and filled in call order, so calls[1] is the second handler
// run of a test.
std::vector<call_t> calls;

// A handler receives nothing but a void pointer, so the row and the kind are template arguments
// and each row gets its own function. Kind has to agree with what the menu passes for that row,
// because it selects the type the pointer is cast to.
template <int Row, menu_argument_t Kind> void record(void* argument) {
    call_t call{Row, argument != nullptr, "", 0, 0, 0.0};
    if (argument != nullptr) {
        switch (Kind) {
        case qx::MENU_ARGUMENT_SIGNED:
            call.signed_value = *static_cast<int32_t*>(argument);
            break;
        case qx::MENU_ARGUMENT_UNSIGNED:
            call.unsigned_value = *static_cast<uint32_t*>(argument);
            break;
        case qx::MENU_ARGUMENT_FLOAT:
            call.float_value = *static_cast<double*>(argument);
            break;
        // A row of kind NONE is expected to get null. Should a pointer arrive anyway, its text is
        // recorded and the has_argument check of the test fails with it.
        case qx::MENU_ARGUMENT_STRING:
        case qx::MENU_ARGUMENT_NONE:
            call.text = static_cast<char*>(argument);
            break;
        }
    }
    calls.push_back(call);
}

// Unscoped, so the names convert to the int template argument and to the row fields without a
// cast. MODE is 0, which is also the filler row of cases that are not taken; those return before
// the row is compared.
enum : int { MODE, QUIT, RESET, HELP, SIGNED, UNSIGNED, FLOAT, ACTIONS, NAMELESS, ALPHA, SHADOWED, DEFAULT };

// The order is relied on: the help test expects these four lines in sequence, and a search limited
// to length 3 must leave out "help".
constexpr menu_command_t top_level[] = {
    {'m', "mode", "select mode", qx::MENU_ARGUMENT_STRING, "[mode]", record<MODE, qx::MENU_ARGUMENT_STRING>},
    {'q', "quit", "quit current mode", qx::MENU_ARGUMENT_NONE, nullptr, record<QUIT, qx::MENU_ARGUMENT_NONE>},
    {'R', "reset", "reset board", qx::MENU_ARGUMENT_NONE, nullptr, record<RESET, qx::MENU_ARGUMENT_NONE>},
    {'h', "help", "display help", qx::MENU_ARGUMENT_NONE, nullptr, record<HELP, qx::MENU_ARGUMENT_NONE>},
};

// One row for each argument kind, followed by the special rows: one with no handler, one with no
// name, and a pair in which "y" is the shortcut of one row and the name of the next.
constexpr menu_command_t kinds[] = {
    {'s', "signed", "signed", qx::MENU_ARGUMENT_SIGNED, "[n]", record<SIGNED, qx::MENU_ARGUMENT_SIGNED>},
    {'u', "unsigned", "unsigned", qx::MENU_ARGUMENT_UNSIGNED, "[n]",
     record<UNSIGNED, qx::MENU_ARGUMENT_UNSIGNED>},
    {'f', "float", "float", qx::MENU_ARGUMENT_FLOAT, "[voltage]", record<FLOAT, qx::MENU_ARGUMENT_FLOAT>},
    {'a', "actions", "actions", qx::MENU_ARGUMENT_STRING, "[actions]",
     record<ACTIONS, qx::MENU_ARGUMENT_STRING>},
    {'n', "nop", "does nothing", qx::MENU_ARGUMENT_SIGNED, "[n]", nullptr},
    {'x', nullptr, "shortcut only", qx::MENU_ARGUMENT_NONE, nullptr,
     record<NAMELESS, qx::MENU_ARGUMENT_NONE>},
    // Matched by its shortcut before the next row can match by name.
    {'y', "alpha", "alpha", qx::MENU_ARGUMENT_NONE, nullptr, record<ALPHA, qx::MENU_ARGUMENT_NONE>},
    {'z', "y", "never reached by y", qx::MENU_ARGUMENT_NONE, nullptr,
     record<SHADOWED, qx::MENU_ARGUMENT_NONE>},
};

class MenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The vector outlives a test, so rows left by an earlier one would otherwise shift the
        // indices and sizes checked here.
        calls.clear();
        // The returned text is dropped; the call is made to discard whatever was printed before
        // the test.
        qx_test::take_console();
    }
    void TearDown() override { EXPECT_EQ(qx_test::take_console(), ""); }
};

// When taken is false the test checks that no handler ran and ignores row, has_argument and text.
struct match_case_t {
    const char* line;
    bool taken;
    int row;
    bool has_argument;
    const char* text;
};

// GoogleTest prints a parameter through this operator, so a failure shows the quoted command line,
// with its spaces visible, and not the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const match_case_t& c) {
    return os << '"' << c.line << '"';
}

class MenuMatch : public MenuTest, public ::testing::WithParamInterface<match_case_t> {};

TEST_P(MenuMatch, RunsTheMatchingRow) {
    const match_case_t& c = GetParam();
    EXPECT_EQ(qx::menu_handle_command(c.line, top_level, std::size(top_level)), c.taken);
    if (!c.taken) {
        EXPECT_TRUE(calls.empty());
        return;
    }
    // An assertion that ends the test, because calls[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].row, c.row);
    EXPECT_EQ(calls[0].has_argument, c.has_argument);
    // Compares contents with a std::string, so a case without an argument must give "" as text and
    // not a null pointer.
    EXPECT_EQ(calls[0].text, c.text);
}

// Matching is by case and by whole word: "M", "mo" and "modes" all fail. Leading spaces are
// skipped and a space ends the command word, but a tab does not, so "q\t" is a different word from
// "q". "help me now" still runs the help row, whose kind is NONE, and its handler gets null.
INSTANTIATE_TEST_SUITE_P(
    MenuTopLevel, MenuMatch,
    ::testing::Values(
        match_case_t{"m", true, MODE, false, ""}, match_case_t{"mode", true, MODE, false, ""},
        match_case_t{"M", false, 0, false, ""}, match_case_t{"mo", false, 0, false, ""},
        match_case_t{"Mode", false, 0, false, ""}, match_case_t{"modes", false, 0, false, ""},
        match_case_t{"  mode uart", true, MODE, true, "uart"}, match_case_t{"m spi", true, MODE, true, "spi"},
        match_case_t{"R", true, RESET, false, ""}, match_case_t{"r", false, 0, false, ""},
        match_case_t{"reset", true, RESET, false, ""}, match_case_t{"help me now", true, HELP, false, ""},
        match_case_t{"  h  ", true, HELP, false, ""}, match_case_t{"q\t", false, 0, false, ""},
        match_case_t{"mode\tuart", false, 0, false, ""}, match_case_t{"quit", true, QUIT, false, ""}));

// Searching for "y" or "z" passes the row with the null name first, so the search must cope with a
// missing name on its way to a later row.
TEST_F(MenuTest, FirstMatchingRowWinsAndNamelessRowsMatchByShortcut) {
    EXPECT_TRUE(qx::menu_handle_command("y", kinds, std::size(kinds)));
    EXPECT_TRUE(qx::menu_handle_command("x", kinds, std::size(kinds)));
    EXPECT_TRUE(qx::menu_handle_command("z", kinds, std::size(kinds)));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].row, ALPHA);
    EXPECT_EQ(calls[1].row, NAMELESS);
    EXPECT_EQ(calls[2].row, SHADOWED);
}

TEST_F(MenuTest, RejectsMissingInput) {
    EXPECT_FALSE(qx::menu_handle_command(nullptr, top_level, std::size(top_level)));
    EXPECT_FALSE(qx::menu_handle_command("", top_level, std::size(top_level)));
    // The length is 4 here, so the null table has to be recognised by its pointer and not by an
    // empty length.
    EXPECT_FALSE(qx::menu_handle_command("m", nullptr, 4));
    EXPECT_FALSE(qx::menu_handle_command("m", top_level, 0));
    EXPECT_TRUE(calls.empty());
}

TEST_F(MenuTest, OnlyTheGivenLengthIsSearched) {
    // The first three rows are m, q and R; "h" sits at index 3, just past the given length, while
    // "R" at index 2 is the last one reached.
    EXPECT_FALSE(qx::menu_handle_command("h", top_level, 3));
    EXPECT_TRUE(qx::menu_handle_command("R", top_level, 3));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].row, RESET);
}

TEST_F(MenuTest, LineOfSpacesIsNotTaken) {
    for (const char* line : {" ", "   "}) {
        EXPECT_FALSE(qx::menu_handle_command(line, top_level, std::size(top_level))) << '"' << line << '"';
        EXPECT_FALSE(qx::menu_handle_command(line, kinds, std::size(kinds))) << '"' << line << '"';
    }
    EXPECT_TRUE(calls.empty());
}

// A match counts as taken even when there is nothing to call, with or without an argument on the
// line.
TEST_F(MenuTest, RowWithoutHandlerTakesTheLine) {
    EXPECT_TRUE(qx::menu_handle_command("n 5", kinds, std::size(kinds)));
    EXPECT_TRUE(qx::menu_handle_command("nop", kinds, std::size(kinds)));
    EXPECT_TRUE(calls.empty());
}

// Values of the kinds a case does not exercise are written as 0 and are checked too.
struct number_case_t {
    const char* line;
    int row;
    bool has_argument;
    int32_t signed_value;
    uint32_t unsigned_value;
    double float_value;
};

std::ostream& operator<<(std::ostream& os, const number_case_t& c) {
    return os << '"' << c.line << '"';
}

class MenuNumber : public MenuTest, public ::testing::WithParamInterface<number_case_t> {};

TEST_P(MenuNumber, ConvertsTheFirstWord) {
    const number_case_t& c = GetParam();
    EXPECT_TRUE(qx::menu_handle_command(c.line, kinds, std::size(kinds)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].row, c.row);
    ASSERT_EQ(calls[0].has_argument, c.has_argument);
    EXPECT_EQ(calls[0].signed_value, c.signed_value);
    EXPECT_EQ(calls[0].unsigned_value, c.unsigned_value);
    // Tolerates a difference of a few units in the last place, which suits decimal values such as
    // 3.3 that have no exact binary form.
    EXPECT_DOUBLE_EQ(calls[0].float_value, c.float_value);
}

// Conversion stops at the first character that does not fit, so "12abc" gives 12 and "0x10" read
// as decimal gives 0. A word with no number gives 0 but still counts as an argument, whereas
// trailing spaces alone do not. "u -1" wraps to 4294967295, that is 2^32 - 1, and "-2.5e1" is -25.
INSTANTIATE_TEST_SUITE_P(MenuKinds, MenuNumber,
                         ::testing::Values(number_case_t{"s 42", SIGNED, true, 42, 0, 0.0},
                                           number_case_t{"signed -17", SIGNED, true, -17, 0, 0.0},
                                           number_case_t{"s +8", SIGNED, true, 8, 0, 0.0},
                                           number_case_t{"s   12abc 99", SIGNED, true, 12, 0, 0.0},
                                           number_case_t{"s abc", SIGNED, true, 0, 0, 0.0},
                                           number_case_t{"s", SIGNED, false, 0, 0, 0.0},
                                           number_case_t{"s ", SIGNED, false, 0, 0, 0.0},
                                           number_case_t{"u -1", UNSIGNED, true, 0, 4294967295u, 0.0},
                                           number_case_t{"unsigned 100000", UNSIGNED, true, 0, 100000, 0.0},
                                           number_case_t{"u 0x10", UNSIGNED, true, 0, 0, 0.0},
                                           number_case_t{"u", UNSIGNED, false, 0, 0, 0.0},
                                           number_case_t{"f 3.3V", FLOAT, true, 0, 0, 3.3},
                                           number_case_t{"f abc", FLOAT, true, 0, 0, 0.0},
                                           number_case_t{"float -2.5e1 7", FLOAT, true, 0, 0, -25.0},
                                           number_case_t{"f", FLOAT, false, 0, 0, 0.0}));

// NaN compares unequal to everything, itself included, so these inputs cannot go through the
// equality checks of the parameterised test.
TEST_F(MenuTest, FloatTakesInfinityAndNan) {
    EXPECT_TRUE(qx::menu_handle_command("f inf", kinds, std::size(kinds)));
    EXPECT_TRUE(qx::menu_handle_command("f nan", kinds, std::size(kinds)));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(std::isinf(calls[0].float_value));
    EXPECT_TRUE(std::isnan(calls[1].float_value));
}

struct string_case_t {
    const char* line;
    bool has_argument;
    const char* text;
};

std::ostream& operator<<(std::ostream& os, const string_case_t& c) {
    return os << '"' << c.line << '"';
}

class MenuString : public MenuTest, public ::testing::WithParamInterface<string_case_t> {};

TEST_P(MenuString, PassesTheRestOfTheLine) {
    const string_case_t& c = GetParam();
    EXPECT_TRUE(qx::menu_handle_command(c.line, kinds, std::size(kinds)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].row, ACTIONS);
    EXPECT_EQ(calls[0].has_argument, c.has_argument);
    EXPECT_EQ(calls[0].text, c.text);
}

// In "a 0x42 r:2" index 6 is the space after the word and the whole rest of the line is expected.
// One more space before the word puts its last digit at index 6, and then just "0x42" is expected.
// Tabs do not split words, so "x\ty z" arrives unchanged.
INSTANTIATE_TEST_SUITE_P(
    MenuKinds, MenuString,
    ::testing::Values(string_case_t{"a 0x42 r:2", true, "0x42 r:2"},
                      // The character after "0x42" is then looked for at index 6, a digit.
                      string_case_t{"a  0x42 r:2", true, "0x42"}, string_case_t{"a 0x42", true, "0x42"},
                      string_case_t{"actions r  w:3 ", true, "r  w:3 "}, string_case_t{"a x ", true, "x "},
                      string_case_t{"a x\ty z", true, "x\ty z"}, string_case_t{"a", false, ""},
                      string_case_t{"a   ", false, ""},
                      // An argument that ends the line keeps its terminator whatever precedes it.
                      string_case_t{"a   x", true, "x"}, string_case_t{"a    xy", true, "xy"}));

// Trailing spaces are part of a string argument, so a handler that compares it with a fixed word
// has to allow for them.
TEST_F(MenuTest, ModeArgumentKeepsItsTrailingSpace) {
    EXPECT_TRUE(qx::menu_handle_command("mode uart ", top_level, std::size(top_level)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].text, "uart ");
}

// A row with shortcut 0 and a null name is the default row. It stands first to show that the rows
// after it are still searched before it is used. Its handler reads text although its kind is NONE,
// because it is given the command word. The last row has shortcut 0 too, but its name makes it an
// ordinary row.
constexpr menu_command_t with_default[] = {
    {0, nullptr, "catch all", qx::MENU_ARGUMENT_NONE, nullptr, record<DEFAULT, qx::MENU_ARGUMENT_STRING>},
    {'y', "alpha", "alpha", qx::MENU_ARGUMENT_NONE, nullptr, record<ALPHA, qx::MENU_ARGUMENT_NONE>},
    {0, "scan", "no shortcut", qx::MENU_ARGUMENT_NONE, nullptr, record<SHADOWED, qx::MENU_ARGUMENT_NONE>},
};

TEST_F(MenuTest, DefaultRowGetsUnmatchedCommandWord) {
    EXPECT_TRUE(qx::menu_handle_command("  zzz more words", with_default, std::size(with_default)));
    EXPECT_TRUE(qx::menu_handle_command("alpha", with_default, std::size(with_default)));
    EXPECT_TRUE(qx::menu_handle_command("y", with_default, std::size(with_default)));
    EXPECT_TRUE(qx::menu_handle_command("scan", with_default, std::size(with_default)));
    // Without a command word even the default row is not run, which is why four calls are expected
    // from five lines.
    EXPECT_FALSE(qx::menu_handle_command("   ", with_default, std::size(with_default)));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].row, DEFAULT);
    EXPECT_EQ(calls[0].text, "zzz");
    EXPECT_EQ(calls[1].row, ALPHA);
    EXPECT_EQ(calls[2].row, ALPHA);
    EXPECT_EQ(calls[3].row, SHADOWED);
}

TEST_F(MenuTest, WithoutDefaultRowUnmatchedWordIsNotTaken) {
    // Skips the default row by starting one row later; the length drops by one as well, or the
    // search would run past the end of the array.
    EXPECT_FALSE(qx::menu_handle_command("zzz", with_default + 1, std::size(with_default) - 1));
    EXPECT_TRUE(calls.empty());
}

TEST_F(MenuTest, DefaultRowWithoutHandlerTakesTheLine) {
    constexpr menu_command_t silent[] = {
        {'q', "quit", "quit", qx::MENU_ARGUMENT_NONE, nullptr, record<QUIT, qx::MENU_ARGUMENT_NONE>},
        {0, nullptr, nullptr, qx::MENU_ARGUMENT_NONE, nullptr, nullptr},
    };
    EXPECT_TRUE(qx::menu_handle_command("anything", silent, std::size(silent)));
    EXPECT_TRUE(calls.empty());
}

// The argument hint follows the name after a space. Where there is none a tab takes its place, so
// "mode [mode]" is followed by one tab and "quit" by two.
TEST_F(MenuTest, HelpListsTheTopLevelTable) {
    qx::menu_print_commands(top_level, std::size(top_level));
    EXPECT_EQ(qx_test::take_console(), "m|mode [mode]\tselect mode\r\n"
                                       "q|quit\t\tquit current mode\r\n"
                                       "R|reset\t\treset board\r\n"
                                       "h|help\t\tdisplay help\r\n");
}

// A row prints its name, then the hint or a tab, then a tab and the description if there is one.
// So "volt" with a hint and no description ends without a tab, and "pins", whose hint is ignored
// because its kind is NONE, ends with one. A zero shortcut drops the "|" prefix, and rows with a
// null name are left out.
TEST_F(MenuTest, HelpFormatsEveryKindOfRow) {
    constexpr menu_command_t rows[] = {
        {'a', "actions", "perform actions", qx::MENU_ARGUMENT_STRING, nullptr, nullptr},
        {0, "scan", "scan the bus", qx::MENU_ARGUMENT_NONE, nullptr, nullptr},
        {'v', "volt", nullptr, qx::MENU_ARGUMENT_FLOAT, "[voltage]", nullptr},
        {'p', "pins", nullptr, qx::MENU_ARGUMENT_NONE, "[ignored]", nullptr},
        {'x', nullptr, "hidden", qx::MENU_ARGUMENT_NONE, nullptr, nullptr},
        {0, nullptr, "default", qx::MENU_ARGUMENT_NONE, nullptr, nullptr},
        {'u', "unsigned", "count", qx::MENU_ARGUMENT_UNSIGNED, "[n]", nullptr},
    };
    qx::menu_print_commands(rows, std::size(rows));
    EXPECT_EQ(qx_test::take_console(), "a|actions\t\tperform actions\r\n"
                                       "scan\t\tscan the bus\r\n"
                                       "v|volt [voltage]\r\n"
                                       "p|pins\t\r\n"
                                       "u|unsigned [n]\tcount\r\n");
}

TEST_F(MenuTest, HelpOfEmptyTablePrintsNothing) {
    qx::menu_print_commands(top_level, 0);
    qx::menu_print_commands(nullptr, 4);
    EXPECT_EQ(qx_test::take_console(), "");
}

} // namespace
