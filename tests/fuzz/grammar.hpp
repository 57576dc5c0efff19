#pragma once
// The random console sessions: a weighted table of grammar pieces, each making one stretch of
// typing (a word, a command, an escape sequence, a burst of DELs, a reset, ...). A case is a few
// pieces in a row, ended by CASE_TAIL. The modes' pieces enter a mode through its dialogue and
// run its commands, whose arguments come from a second table (MODE_COMMANDS in grammar.cpp, one
// row per mode and command). A new mode's dialogue and commands are read from the image; its
// arguments add rows to that table, and new kinds of typing add rows to PIECES.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qxfuzz {

// A small, fast generator with a fixed sequence per seed (splitmix64), so that a case is a
// pure function of (seed, index) on every host.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    uint32_t range(uint32_t lo, uint32_t hi) { return lo + uint32_t(next() % (uint64_t(hi) - lo + 1)); }
    bool chance(uint32_t percent) { return range(1, 100) <= percent; }
    template <typename T> const T& pick(std::span<const T> items) {
        return items[range(0, uint32_t(items.size() - 1))];
    }
    template <typename T> const T& pick(const std::vector<T>& items) {
        return pick(std::span<const T>(items));
    }

  private:
    uint64_t state_;
};

// One question of a mode's setup dialogue, as the image asks it ("speed in kHz (1-400) [100]").
struct Question {
    std::string text;
    std::vector<std::string> choices; // a listed set of answers ("(7,10)"), or empty for a range
    long low = 0, high = 0;           // the range ("(1-400)"), when it is one
};

// A command row of a help listing: "a|action [actions]\tperform protocol actions".
struct CommandWords {
    std::string shortcut; // may be empty
    std::string name;
};

// A mode as the image shows it: its dialogue when entered, and the command rows its help adds to
// the ones every mode has.
struct ModeVocabulary {
    std::string name;
    std::vector<Question> dialogue;
    std::vector<CommandWords> commands;
};

// The words the console understands today, learned from the image's own help and mode listings.
struct Vocabulary {
    std::vector<std::string> commands;      // command names and shortcuts, except those that reset
    std::vector<std::string> modes;         // mode names
    std::vector<std::string> resets;        // the words that reset the board
    std::vector<ModeVocabulary> mode_words; // the modes entered once with their default answers
};

// Reads the command words from a help listing ("m|mode [mode]\tselect mode" lines) and the mode
// names from a mode listing ("hiz\tHigh Impedance (Z)" lines). Words that reset the board go to
// `resets`.
Vocabulary learn_vocabulary(const std::string& help_reply, const std::string& modes_reply);

// The command rows of a help listing.
std::vector<CommandWords> learn_commands(const std::string& help_reply);
// A setup question's text (the prompt's prefix) with its choices and default read from it.
Question learn_question(const std::string& text);
// What `mode`, entered and set up with its default answers, showed: the questions asked on the
// way (prompt prefixes) and its help. Its own commands are the rows of its help that the resting
// mode's help (`resting_help`) does not list: every help lists the common rows first, then the
// mode's own.
ModeVocabulary learn_mode(const std::string& mode, const std::vector<std::string>& questions,
                          const std::string& help_reply, const std::string& resting_help);

struct Piece {
    const char* name;
    unsigned weight;
    void (*make)(Rng& rng, const Vocabulary& vocab, std::string& out);
};

// The grammar, as a table.
std::span<const Piece> pieces();

// The case body for (seed, index), without CASE_TAIL.
std::string make_case(uint64_t seed, uint64_t index, const Vocabulary& vocab);

} // namespace qxfuzz
