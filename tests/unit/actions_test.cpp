/*
 * Checks how quorvex_global_actions splits an action string into bodies and repetition counts and
 * hands them to a handler. The tests pass record as that handler; it logs its arguments in the
 * global calls and returns false for the body held in rejected_body. The fixture clears both
 * globals before each test, because a plain function pointer leaves the handler no other place for
 * its state. The parser writes into the string it is given, so the tests pass writable buffers,
 * and two of them also check the bytes left behind.
 */
#include "lib/quorvex_global.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct call_t {
    std::string body;
    uint32_t repetition;
    bool perform;
    // Memberwise equality lets whole call lists be compared at once, order and perform flag
    // included.
    bool operator==(const call_t&) const = default;
};

// Found by GoogleTest when a comparison fails, so the lists print as readable calls instead of raw
// bytes.
std::ostream& operator<<(std::ostream& os, const call_t& call) {
    return os << "{\"" << call.body << "\", " << call.repetition << ", " << call.perform << "}";
}

std::vector<call_t> calls;
std::string rejected_body; // the handler refuses this body; empty refuses nothing

// The call is logged before the verdict, so a refused action still appears in calls. The body is
// copied into a string and outlives the caller's buffer.
bool record(const char* action, uint32_t repetition, bool perform) {
    calls.push_back({action, repetition, perform});
    return rejected_body.empty() || rejected_body != action;
}

// The expected calls leave out perform, since each case runs with both values and the test fills
// the flag in.
struct action_case_t {
    const char* actions;
    bool result;
    std::vector<std::pair<std::string, uint32_t>> calls;
};

std::ostream& operator<<(std::ostream& os, const action_case_t& c) {
    return os << '"' << c.actions << '"';
}

class ActionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        rejected_body.clear();
    }
};

class ActionString : public ActionTest, public ::testing::WithParamInterface<action_case_t> {};

TEST_P(ActionString, PassesBodiesAndRepetitionsInOrder) {
    const action_case_t& c = GetParam();
    for (bool perform : {false, true}) {
        calls.clear();
        // A fresh copy for each pass: the first one cuts its buffer up, and a second parse of it
        // would end at the first NUL.
        std::string buffer = c.actions;
        EXPECT_EQ(qx::quorvex_global_actions(buffer.data(), perform, record), c.result)
            << "perform " << perform;
        std::vector<call_t> expected;
        for (const auto& [body, repetition] : c.calls) {
            expected.push_back({body, repetition, perform});
        }
        EXPECT_EQ(calls, expected) << "perform " << perform;
    }
}

// Quotes stay part of the body and shield separators and colons inside them. One space or comma
// ends an action, and a further one starts the next body, so "r  r" gives "r" and " r". A count is
// decimal, defaults to 1 and is held at 2147483647; an empty, signed or non-numeric one makes the
// whole call return false.
INSTANTIATE_TEST_SUITE_P(
    ActionParsing, ActionString,
    ::testing::Values(
        action_case_t{"", true, {}}, action_case_t{"r", true, {{"r", 1}}},
        action_case_t{"r:3", true, {{"r", 3}}}, action_case_t{"r:0", true, {{"r", 0}}},
        action_case_t{"r:007", true, {{"r", 7}}},
        action_case_t{"0x10,0x20 r:2", true, {{"0x10", 1}, {"0x20", 1}, {"r", 2}}},
        action_case_t{"\"ab c\":2", true, {{"\"ab c\"", 2}}}, action_case_t{"'x'", true, {{"'x'", 1}}},
        action_case_t{"\"a,b:c 'd\" 'e\"f':4,g", true, {{"\"a,b:c 'd\"", 1}, {"'e\"f'", 4}, {"g", 1}}},
        action_case_t{"\"\"", true, {{"\"\"", 1}}},
        // The interpreter knows no value syntax: the handler judges the whole body.
        action_case_t{"0x10x", true, {{"0x10x", 1}}}, action_case_t{"r ", true, {{"r", 1}}},
        action_case_t{"r,", true, {{"r", 1}}}, action_case_t{"r  r", true, {{"r", 1}, {" r", 1}}},
        action_case_t{"r, r", true, {{"r", 1}, {" r", 1}}},
        action_case_t{"a,,b", true, {{"a", 1}, {",b", 1}}}, action_case_t{":5", true, {{":5", 1}}},
        action_case_t{"r:2147483647", true, {{"r", 2147483647}}},
        action_case_t{"r:2147483648", true, {{"r", 2147483647}}},
        action_case_t{"r:99999999999999999999999", true, {{"r", 2147483647}}},
        action_case_t{"\"abc", false, {}}, action_case_t{"'abc\"", false, {}}, action_case_t{"r:", false, {}},
        action_case_t{"r:3x", false, {}}, action_case_t{"r:3:4", false, {}}, action_case_t{"r:-3", false, {}},
        action_case_t{"r: 3", false, {}}, action_case_t{"'a'b", false, {}},
        action_case_t{"\"x\"y z", false, {}},
        // Actions before a malformed one have already been handed over.
        action_case_t{"a 'b':2 c:x d", false, {{"a", 1}, {"'b'", 2}}},
        action_case_t{"w r \"open", false, {{"w", 1}, {"r", 1}}}));

// The malformed "c:x" would also give false, so the call list and the untouched tail are what show
// that the refusal of "b" ended the parse.
TEST_F(ActionTest, HandlerRefusalStopsAtOnce) {
    rejected_body = "b";
    char buffer[] = "a b c:x d";
    EXPECT_FALSE(qx::quorvex_global_actions(buffer, true, record));
    const std::vector<call_t> expected = {{"a", 1, true}, {"b", 1, true}};
    EXPECT_EQ(calls, expected);
    // Nothing after the refused action was parsed, so its text is still whole.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("a\0b\0c:x d\0", sizeof(buffer)));
}

TEST_F(ActionTest, CutsTheStringInPlace) {
    char buffer[] = "ab:2,'c d' e";
    EXPECT_TRUE(qx::quorvex_global_actions(buffer, false, record));
    // The colon, the comma and the space outside the quotes each become a NUL, while the space
    // inside 'c d' stays. The literal is split after the first NUL because "\02" would be read as
    // a single octal escape.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string("ab\0"
                                                               "2\0'c d'\0e\0",
                                                               sizeof(buffer)));
}

TEST_F(ActionTest, RejectsMissingStringOrHandler) {
    char buffer[] = "r";
    EXPECT_FALSE(qx::quorvex_global_actions(nullptr, true, record));
    // The string "r" is valid by itself, so false here can only come from the null handler.
    EXPECT_FALSE(qx::quorvex_global_actions(buffer, true, nullptr));
    EXPECT_TRUE(calls.empty());
}

} // namespace
