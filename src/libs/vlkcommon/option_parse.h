#pragma once

// Command-line option parser with GNU long-option conventions: grouped short options,
// "--name", "--name=value" and "--name#value", unambiguous prefixes of long names, "--" to end
// scanning, and operands moved behind the options.

constexpr int OPTION_NO_ARGUMENT = 0;
constexpr int OPTION_REQUIRED_ARGUMENT = 1;

// One row of the long-option table; the table ends with a row whose name is null or empty.
struct long_option_t {
    const char* name;
    int has_arg;
    int* flag;  // when set, a match stores val here and the parser returns 0
    int val;    // the equivalent short option letter
};

// What the parser returns for an unknown option or a missing or unwanted argument.
constexpr int OPTION_ERROR = '?';
// What it returns when the options are exhausted.
constexpr int OPTION_END = -1;

// Scanning state. A fresh value starts a scan at argv[1]; after OPTION_END, `index` is the
// first operand and argv[index..argc) are the operands in their original order.
struct option_state_t {
    int index = 1;                  // next argument to look at
    const char* arg = nullptr;      // argument of the option just returned
    int letter = 0;                 // option letter that caused the last error
    const char* next_char = nullptr;  // rest of a group of short options
    int first_operand = 1;          // operands skipped so far: argv[first_operand..last_operand)
    int last_operand = 1;
};

// Returns the next option letter (or 0 for a row with `flag`), OPTION_ERROR after reporting the
// error with console_error, or OPTION_END. `long_index`, when given, receives the matched row.
// Reorders argv so that the operands end up behind the options.
int vlk_option_parse(int argc, char** argv, const char* short_options, const long_option_t* long_options,
                     int* long_index, option_state_t* state);
