/*
 * Returns one command-line option per call and keeps its place in option_state_t between calls.
 * Each call first finishes a group of short options if next_char still points into one; otherwise
 * it skips operands, then handles "--", a long option or a new short group. Skipped operands form
 * the block argv[first_operand..last_operand), which is rotated behind the options on a later
 * call, so argv is reordered while the scan runs. At the end index is set back to the first
 * operand.
 */
#include "vlkcommon/option_parse.h"

#include <algorithm>
#include <cstring>

#include "vlkcommon/console.h"

namespace {

// A lone "-" is an operand, as is anything that does not start with "-".
bool is_option_argument(const char* text)
{
    return text[0] == '-' && text[1] != '\0';
}

// Moves the block of operands skipped earlier behind the options scanned since, keeping the
// order within both blocks.
void move_operands_behind(char** argv, option_state_t* state)
{
    // For "prog x -a y" with -a just scanned, first_operand is 1, last_operand 2 and index 3. The
    // result is "prog -a x y" with the block at 2..3.
    std::rotate(argv + state->first_operand, argv + state->last_operand, argv + state->index);
    state->first_operand += state->index - state->last_operand;
    state->last_operand = state->index;
}

int parse_long_option(int argc, char** argv, const long_option_t* long_options, int* long_index,
                      option_state_t* state)
{
    const char* typed = argv[state->index];
    const char* name = typed + 2;
    const std::size_t name_len = std::strcspn(name, "=#");
    const bool has_separator = name[name_len] != '\0';
    const char* value = has_separator ? name + name_len + 1 : nullptr;

    // Moved on before any check, so that after an error the next call continues with the following
    // argument.
    state->index++;
    state->next_char = nullptr;

    const long_option_t* found = nullptr;
    int found_index = -1;
    int prefix_matches = 0;
    bool exact = false;
    for (int i = 0; long_options != nullptr && long_options[i].name != nullptr && long_options[i].name[0] != '\0';
         i++) {
        const long_option_t& row = long_options[i];
        if (std::strncmp(row.name, name, name_len) != 0)
            continue;
        // An exact name wins at once, even when longer names sharing the prefix were counted
        // before it.
        if (std::strlen(row.name) == name_len) {
            found = &row;
            found_index = i;
            exact = true;
            break;
        }
        if (found == nullptr) {
            found = &row;
            found_index = i;
        }
        prefix_matches++;
    }

    if (!exact && prefix_matches > 1) {
        state->letter = 0;
        console_error("vlk_option `%s' is ambiguous", typed);
        return OPTION_ERROR;
    }
    if (found == nullptr) {
        state->letter = 0;
        console_error("unrecognized vlk_option `--%s'", name);
        return OPTION_ERROR;
    }

    if (has_separator) {
        if (found->has_arg != OPTION_REQUIRED_ARGUMENT) {
            state->letter = found->val;
            console_error("vlk_option `--%s' doesn't allow an argument", found->name);
            return OPTION_ERROR;
        }
        // With nothing after the separator arg stays null, and the next argument is taken as the
        // value below.
        if (*value != '\0')
            state->arg = value;
    }
    if (found->has_arg == OPTION_REQUIRED_ARGUMENT && state->arg == nullptr) {
        if (state->index >= argc) {
            state->letter = found->val;
            console_error("vlk_option `--%s%s' requires an argument", found->name, "");
            return OPTION_ERROR;
        }
        state->arg = argv[state->index++];
    }

    if (long_index != nullptr)
        *long_index = found_index;
    if (found->flag != nullptr) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
}

}  // namespace

int vlk_option_parse(int argc, char** argv, const char* short_options, const long_option_t* long_options,
                     int* long_index, option_state_t* state)
{
    state->arg = nullptr;

    if (state->next_char == nullptr || *state->next_char == '\0') {
        // The caller may have moved the index back; keep the operand block inside what was scanned.
        state->last_operand = std::min(state->last_operand, state->index);
        state->first_operand = std::min(state->first_operand, state->index);

        // Options were scanned since the last operands were skipped, so the block moves up to
        // index and operands skipped next extend it without a gap.
        if (state->first_operand != state->last_operand && state->last_operand != state->index)
            move_operands_behind(argv, state);
        else if (state->last_operand != state->index)
            state->first_operand = state->index;

        while (state->index < argc && !is_option_argument(argv[state->index]))
            state->index++;
        state->last_operand = state->index;

        if (state->index < argc && std::strcmp(argv[state->index], "--") == 0) {
            // Stepping over "--" before the rotation counts it among the options. "prog x -- y"
            // becomes "prog -- x y", and the operands start at 2.
            state->index++;
            if (state->first_operand != state->last_operand && state->last_operand != state->index)
                move_operands_behind(argv, state);
            else if (state->first_operand == state->last_operand)
                state->first_operand = state->index;
            // Everything after "--" is an operand.
            state->last_operand = argc;
            state->index = argc;
        }

        if (state->index >= argc) {
            // Points the caller at the first operand. With no operands index stays at argc.
            if (state->first_operand != state->last_operand)
                state->index = state->first_operand;
            state->next_char = nullptr;
            return OPTION_END;
        }

        if (argv[state->index][1] == '-')
            return parse_long_option(argc, argv, long_options, long_index, state);
        state->next_char = argv[state->index] + 1;
    }

    // next_char is advanced first, so group_done tells whether this was the argument's last
    // letter; index moves on only then.
    const char letter = *state->next_char++;
    const bool group_done = *state->next_char == '\0';
    // A colon marks an argument in short_options and must not match as an option letter itself.
    const char* entry = letter != ':' ? std::strchr(short_options, letter) : nullptr;

    if (entry == nullptr) {
        if (group_done)
            state->index++;
        state->letter = static_cast<unsigned char>(letter);
        console_error("illegal vlk_option -- %c", letter);
        return OPTION_ERROR;
    }

    if (entry[1] == ':') {
        if (!group_done) {
            // -cFILE: the rest of this argument is the value.
            state->arg = state->next_char;
            state->index++;
        } else if (state->index + 1 < argc) {
            // The next argument is taken as the value even if it starts with "-".
            state->arg = argv[state->index + 1];
            state->index += 2;
        } else {
            state->index++;
            state->next_char = nullptr;
            state->letter = static_cast<unsigned char>(letter);
            console_error("vlk_option requires an argument -- %c", letter);
            return OPTION_ERROR;
        }
        state->next_char = nullptr;
        return static_cast<unsigned char>(letter);
    }

    if (group_done)
        state->index++;
    // Without the unsigned cast, a byte of 0xFF could come back as -1 and be taken for OPTION_END
    // where char is signed.
    return static_cast<unsigned char>(letter);
}
