#include <algorithm>
#include <cstring>
#include <string_view>

#include "vlkcommon/regex.h"

// The engine compiles a pattern into a tree, copies the operand of every bounded repetition
// once per count (so nested counts multiply), numbers one node per atom and operator, and
// then stores for every node the set of nodes it reaches without reading a character (its
// epsilon closure). Those sets are what grows fastest: a run of k optional or alternative
// parts gives closures of up to k entries each, k * k in all, and loops of parts that can
// match empty make the engine compute them over and over. The estimate below follows that
// shape through the pattern: nodes, closure entries, and for a concatenation how many
// entries the end of its left part reaches into its right part. The search then adds a state
// (with its table of 256 transitions) for each position in a match it walks through, kept
// with the compiled pattern: a long count (a{10000}) grows so by 2.3 KB per position.

namespace {

// Measured on both engines (the C library's and gnulib's, 64-bit) with patterns of each shape:
// about 130 bytes per node of a long concatenation, 8 to 20 bytes per closure entry. The
// constants stay above every measurement.
constexpr double BYTES_PER_NODE = 160;
constexpr double BYTES_PER_CLOSURE_ENTRY = 24;
// The engine recomputes closures inside loops whose body can match empty ((a*)*): time and
// memory there grew up to 30 times faster per entry than in loops without them.
constexpr double LOOP_OVER_EMPTY_FACTOR = 32;
// A state of the search, with its transition table (measured: 2.3 KB per position of a{n}
// and of [a-z]{n} after a search through a matching text).
constexpr double BYTES_PER_SEARCH_STATE = 2560;
// A bracket expression: a node and its 256-bit set (more with classes and ranges).
constexpr double BRACKET_NODES = 2;
// Above the engine's largest count (RE_DUP_MAX, 32767): such a pattern does not compile anyway.
constexpr long MAX_COUNT = 32768;
constexpr double SATURATED = 1e18;
// Groups nested deeper than this are not read (the reading recurses once per group): such a
// pattern is estimated at the most.
constexpr int MAX_DEPTH = 200;

struct cost_t {
    double nodes = 0;   // nodes of the compiled form
    double entries = 0; // epsilon-closure entries among them
    double reach = 0;   // nodes reached from the start without reading a character
    double tail = 0;    // nodes from which the end is reached without reading a character
    double length = 0;  // the characters a match reads at most (a loop counted once)
    bool nullable = true;
    bool loop_over_empty = false;
};

double cap(double value)
{
    return std::min(value, SATURATED);
}

cost_t atom(double nodes, bool nullable = false)
{
    cost_t c;
    c.nodes = nodes;
    c.entries = 1;
    c.reach = 1;
    c.tail = 1;
    c.length = nullable ? 0 : 1;
    c.nullable = nullable;
    return c;
}

cost_t concat(const cost_t& a, const cost_t& b)
{
    cost_t c;
    c.nodes = cap(a.nodes + b.nodes + 1);
    c.entries = cap(a.entries + b.entries + a.tail * b.reach);
    c.reach = cap(a.reach + (a.nullable ? b.reach : 0));
    c.tail = cap(b.tail + (b.nullable ? a.tail : 0));
    c.length = cap(a.length + b.length);
    c.nullable = a.nullable && b.nullable;
    c.loop_over_empty = a.loop_over_empty || b.loop_over_empty;
    return c;
}

// The engine chains alternatives pairwise: each new one adds a node whose closure holds the
// starts of all before it.
cost_t alternative(const cost_t& a, const cost_t& b)
{
    cost_t c;
    c.nodes = cap(a.nodes + b.nodes + 1);
    c.reach = cap(a.reach + b.reach + 1);
    c.tail = cap(a.tail + b.tail + 1);
    c.entries = cap(a.entries + b.entries + c.reach);
    c.length = std::max(a.length, b.length);
    c.nullable = a.nullable || b.nullable;
    c.loop_over_empty = a.loop_over_empty || b.loop_over_empty;
    return c;
}

cost_t group(const cost_t& x)
{
    cost_t c = x;
    c.nodes = cap(x.nodes + 2);
    c.reach = cap(x.reach + 1);
    c.tail = cap(x.tail + 1);
    c.entries = cap(x.entries + 2 * (x.reach + 1));
    return c;
}

cost_t optional(const cost_t& x)
{
    cost_t c = x;
    c.nodes = cap(x.nodes + 1);
    c.reach = cap(x.reach + 1);
    c.tail = cap(x.tail + 1);
    c.entries = cap(x.entries + c.reach);
    c.nullable = true;
    return c;
}

// x* : the end of x leads back to the loop node, whose closure holds the start of x.
cost_t star(const cost_t& x)
{
    cost_t c = optional(x);
    c.entries = cap(c.entries + x.tail * c.reach);
    c.loop_over_empty = x.loop_over_empty || x.nullable;
    return c;
}

// c followed by k copies of x: concat applied k times, in closed form so that a count costs
// the estimate no time.
cost_t concat_copies(cost_t c, const cost_t& x, long k)
{
    if (k <= 0)
        return c;
    const auto n = static_cast<double>(k);
    if (!x.nullable) {
        // After the first copy the end is reached only from the last one.
        c = concat(c, x);
        const double rest = n - 1;
        c.nodes = cap(c.nodes + rest * (x.nodes + 1));
        c.entries = cap(c.entries + rest * (x.entries + x.tail * x.reach));
        c.length = cap(c.length + rest * x.length);
        c.tail = x.tail;
        c.loop_over_empty = c.loop_over_empty || x.loop_over_empty;
        return c;
    }
    // Every copy can match empty: the closures run on through all of them.
    cost_t r;
    r.nodes = cap(c.nodes + n * (x.nodes + 1));
    r.entries = cap(c.entries + n * x.entries + x.reach * (n * c.tail + x.tail * n * (n - 1) / 2));
    r.reach = cap(c.reach + (c.nullable ? n * x.reach : 0));
    r.tail = cap(c.tail + n * x.tail);
    r.length = cap(c.length + n * x.length);
    r.nullable = c.nullable;
    r.loop_over_empty = c.loop_over_empty || x.loop_over_empty;
    return r;
}

// x{least,most}; most < 0 for no upper bound. The engine writes it out as least copies of x
// followed by most - least optional copies (or by x* without a bound).
cost_t repeat(const cost_t& x, long least, long most)
{
    least = std::min(least, MAX_COUNT);
    if (most >= 0)
        most = std::min(std::max(most, least), MAX_COUNT);
    cost_t c = concat_copies(cost_t{}, x, least);
    if (most < 0)
        return concat(c, star(x));
    return concat_copies(c, optional(x), most - least);
}

struct parser_t {
    std::string_view pattern;
    bool extended = true;
    size_t at = 0;
    int depth = 0;
    bool too_deep = false;

    bool done() const { return at >= pattern.size(); }

    // True at a "\x" pair of the basic syntax or a bare x of the extended one.
    bool is_operator(char op) const
    {
        if (done())
            return false;
        if (extended)
            return pattern[at] == op;
        return pattern[at] == '\\' && at + 1 < pattern.size() && pattern[at + 1] == op;
    }

    void skip_operator() { at += extended ? 1 : 2; }

    cost_t alternatives()
    {
        cost_t c = sequence();
        while (is_operator('|')) {
            skip_operator();
            c = alternative(c, sequence());
        }
        return c;
    }

    cost_t sequence()
    {
        cost_t c;
        while (!done() && !is_operator('|') && !(depth > 0 && is_operator(')')))
            c = concat(c, repeated(single()));
        return c;
    }

    // Reads "{m}", "{m,}", "{m,n}" or "{,n}" (the closing brace escaped in the basic syntax);
    // false, with nothing read, when what follows is no interval.
    bool interval(long* least, long* most)
    {
        size_t j = at + (extended ? 1 : 2);
        auto number = [&](long* value) {
            const size_t from = j;
            long n = 0;
            while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') {
                n = std::min(n * 10 + (pattern[j] - '0'), MAX_COUNT);
                j++;
            }
            *value = n;
            return j > from;
        };
        const bool has_least = number(least);
        *most = *least;
        if (j < pattern.size() && pattern[j] == ',') {
            j++;
            if (!number(most))
                *most = -1;
        } else if (!has_least) {
            return false;
        }
        if (!extended) {
            if (j + 1 >= pattern.size() || pattern[j] != '\\' || pattern[j + 1] != '}')
                return false;
            at = j + 2;
        } else {
            if (j >= pattern.size() || pattern[j] != '}')
                return false;
            at = j + 1;
        }
        return true;
    }

    cost_t repeated(cost_t c)
    {
        for (;;) {
            if (done())
                return c;
            const char ch = pattern[at];
            if (ch == '*') {
                at++;
                c = star(c);
            } else if (extended && ch == '+') {
                at++;
                c = concat(c, star(c));
            } else if (extended && ch == '?') {
                at++;
                c = optional(c);
            } else if (!extended && (is_operator('+') || is_operator('?'))) {
                const bool plus = pattern[at + 1] == '+';
                at += 2;
                c = plus ? concat(c, star(c)) : optional(c);
            } else if (is_operator('{')) {
                long least = 0;
                long most = 0;
                if (!interval(&least, &most))
                    return c;
                c = repeat(c, least, most);
            } else {
                return c;
            }
        }
    }

    cost_t bracket()
    {
        size_t j = at + 1;
        if (j < pattern.size() && pattern[j] == '^')
            j++;
        if (j < pattern.size() && pattern[j] == ']')
            j++;
        while (j < pattern.size() && pattern[j] != ']') {
            if (pattern[j] == '[' && j + 1 < pattern.size() && std::strchr(":=.", pattern[j + 1]) != nullptr) {
                const char closing[] = {pattern[j + 1], ']', '\0'};
                const size_t end = pattern.find(closing, j + 2);
                j = end == std::string_view::npos ? pattern.size() : end + 2;
            } else {
                j++;
            }
        }
        const size_t length = std::min(j + 1, pattern.size()) - at;
        at += length;
        // Each class, range or member past the first few adds to the set the engine keeps.
        return atom(BRACKET_NODES + static_cast<double>(length) / 8);
    }

    cost_t single()
    {
        const char ch = pattern[at];
        if (is_operator('(')) {
            if (depth >= MAX_DEPTH) {
                too_deep = true;
                at = pattern.size();
                return cost_t{};
            }
            skip_operator();
            depth++;
            cost_t inner = alternatives();
            depth--;
            if (is_operator(')'))
                skip_operator();
            return group(inner);
        }
        if (is_operator(')')) { // unmatched, a literal at the top level
            skip_operator();
            return atom(1);
        }
        if (ch == '[')
            return bracket();
        if (ch == '^' || ch == '$') {
            at++;
            return atom(1, true);
        }
        if (ch == '\\' && at + 1 < pattern.size()) {
            const char next = pattern[at + 1];
            at += 2;
            // Word edges and buffer anchors match the empty string.
            return atom(1, std::strchr("<>bB`'", next) != nullptr);
        }
        // An operator with nothing before it is read as it comes; the engine decides on it.
        at++;
        return atom(1);
    }
};

} // namespace

size_t regex_compile_estimate(std::string_view pattern, int flags)
{
    parser_t parser;
    parser.pattern = pattern;
    parser.extended = (flags & REGEX_FLAG_EXTENDED) != 0;
    cost_t c;
    while (!parser.done()) {
        c = concat(c, parser.alternatives());
        if (!parser.done()) // a ')' without its '('
            parser.at++;
    }
    if (parser.too_deep)
        return REGEX_ESTIMATE_MAX;
    double bytes = BYTES_PER_NODE * (c.nodes + 1) + BYTES_PER_SEARCH_STATE * c.length +
                   BYTES_PER_CLOSURE_ENTRY * c.entries * (c.loop_over_empty ? LOOP_OVER_EMPTY_FACTOR : 1) +
                   static_cast<double>(pattern.size());
    bytes = std::min(bytes, static_cast<double>(REGEX_ESTIMATE_MAX));
    return static_cast<size_t>(bytes);
}
