#include "vlkcommon/literal_search.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool same_bytes(const char* a, const char* b, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// The byte loop, for the tail that has no sixteen candidate positions left and for targets
// without SSE2.
const char* find_bytewise(const char* text, size_t from, size_t last_start, const char* literal,
                          size_t literal_length)
{
    const char first = literal[0];
    const char final = literal[literal_length - 1];
    for (size_t at = from; at <= last_start; at++) {
        if (text[at] == first && text[at + literal_length - 1] == final &&
            same_bytes(text + at + 1, literal + 1, literal_length - 1))
            return text + at;
    }
    return nullptr;
}

} // namespace

const char* literal_find(const char* text, size_t length, const char* literal, size_t literal_length)
{
    if (literal_length == 0)
        return text;
    if (literal_length > length)
        return nullptr;
    // The last position a whole literal can start at.
    const size_t last_start = length - literal_length;
    size_t at = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(literal[0]);
    const __m128i final = _mm_set1_epi8(literal[literal_length - 1]);
    const auto candidates = [&](size_t from) {
        const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from));
        const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from + literal_length - 1));
        return _mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, final));
    };
    // The sixteen start positions from `from`: where the literal is, or null.
    const auto in_block = [&](size_t from) -> const char* {
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(candidates(from)));
        while (mask != 0) {
            const auto bit = static_cast<size_t>(__builtin_ctz(mask));
            if (same_bytes(text + from + bit + 1, literal + 1, literal_length - 1))
                return text + from + bit;
            mask &= mask - 1;
        }
        return nullptr;
    };
    // Sixty-four start positions at a time, looked at one block of sixteen at a time only
    // where one has a candidate; then sixteen, while the last byte of the last position fits.
    for (; at + 63 <= last_start; at += 64) {
        const __m128i any = _mm_or_si128(_mm_or_si128(candidates(at), candidates(at + 16)),
                                         _mm_or_si128(candidates(at + 32), candidates(at + 48)));
        if (_mm_movemask_epi8(any) == 0)
            continue;
        for (size_t block = at; block < at + 64; block += 16) {
            if (const char* found = in_block(block))
                return found;
        }
    }
    for (; at + 15 <= last_start; at += 16) {
        if (const char* found = in_block(at))
            return found;
    }
#endif
    return find_bytewise(text, at, last_start, literal, literal_length);
}

void literal_copy(char* target, const char* source, size_t length)
{
    size_t at = 0;
#if defined(__SSE2__)
    for (; at + 16 <= length; at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at)));
#endif
    for (; at < length; at++)
        target[at] = source[at];
}
