/*
 * Decodes and encodes UTF-8 one sequence at a time and, from these two steps, rebuilds a text with
 * its invalid parts replaced. The decoder classifies the lead byte, then folds in continuation
 * bytes until the sequence is complete or breaks; the length it reports tells the caller how far
 * to advance. No state is kept between calls.
 */
#include "vlkcommon/utf8.h"

namespace {

bool in_range(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

}  // namespace

bool utf8_decode(std::string_view text, size_t* length, char32_t* cp)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        *length = 1;
        *cp = lead;
        return true;
    }

    size_t size;
    char32_t value;
    // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80.
    if (in_range(lead, 0xC2, 0xDF)) {
        size = 2;
        value = lead & 0x1F;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        size = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            second_low = 0xA0;
        else if (lead == 0xED)
            second_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        size = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            second_low = 0x90;
        else if (lead == 0xF4)
            second_high = 0x8F;
    } else {
        // A continuation byte without a lead, or a byte that never occurs in UTF-8.
        *length = 1;
        *cp = UNICODE_REPLACEMENT;
        return false;
    }

    size_t taken = 1;
    // Stops before the first byte that does not fit, so that byte starts the next sequence: E2 82
    // 41 gives length 2 and leaves 41 to decode as "A".
    for (; taken < size && taken < text.size(); taken++) {
        const auto c = static_cast<unsigned char>(text[taken]);
        if (!(taken == 1 ? in_range(c, second_low, second_high) : in_range(c, 0x80, 0xBF)))
            break;
        // A continuation byte adds six bits: for E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (c & 0x3F);
    }
    *length = taken;
    if (taken < size) {
        *cp = UNICODE_REPLACEMENT;
        return false;
    }
    *cp = value;
    return true;
}

size_t utf8_encode(char32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

std::string utf8_replace_invalid(std::string_view text)
{
    std::string out;
    // A first estimate: one invalid byte becomes three bytes, so the result can outgrow it.
    out.reserve(text.size());
    while (!text.empty()) {
        size_t length;
        char32_t cp;
        if (utf8_decode(text, &length, &cp)) {
            out.append(text.substr(0, length));
        } else {
            char replacement[UTF8_MAX_SEQUENCE];
            out.append(replacement, utf8_encode(UNICODE_REPLACEMENT, replacement));
        }
        // The length is at least 1 even for invalid input, so the loop ends.
        text.remove_prefix(length);
    }
    return out;
}
