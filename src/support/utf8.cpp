/*
 * Checks, cuts and encodes UTF-8 on top of the inline byte rules in utf8.hpp. A sequence is
 * validated by its lead byte's length and the allowed range at each continuation offset. Whole
 * texts are checked by stepping from sequence to sequence, and cut positions are moved back to a
 * character start before shortening.
 */
#include "support/utf8.hpp"

namespace vexa {

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return 0;
    const unsigned char lead = byte_at(text, pos);
    const std::size_t length = utf8_lead_length(lead);
    // The subtraction cannot underflow because pos < size was checked above. A sequence cut short
    // by the end, such as E2 82 as the last two bytes, gives 0.
    if (length == 0 || text.size() - pos < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (!utf8_continuation_ok(lead, k, byte_at(text, pos + k))) return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are the common case: skip them without the full check.
        if (byte_at(text, i) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::size_t utf8_cut_position(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return text.size();
    std::size_t p = pos;
    // Walks back over at most three continuation bytes, the most one character carries. Example:
    // "a€" is 61 E2 82 AC; pos 3 lands on AC, steps back over AC and 82 to E2, and returns 1.
    for (int step = 0; step < 3 && p > 0 && utf8_is_continuation(byte_at(text, p)); ++step) --p;
    if (p > 0 && utf8_is_continuation(byte_at(text, p))) return pos;
    return p;
}

std::string shorten_utf8(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    // The result can be up to three bytes longer than max_bytes, because the ellipsis is appended
    // after a prefix of at most max_bytes.
    std::string out(text.substr(0, utf8_cut_position(text, max_bytes)));
    out += "...";
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Example: U+00E9 gives 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace vexa
