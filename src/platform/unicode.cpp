// UTF-16 <-> UTF-8 for paths and messages. Paths must round-trip exactly, so a lone
// surrogate is refused rather than replaced.
#include "platform/system.h"

namespace brellow::platform {
namespace {

// Writes one code point at `at` and returns the end of what it wrote.
char* EncodeUtf8(char* at, char32_t code) {
    if (code < 0x80) {
        *at++ = static_cast<char>(code);
    } else if (code < 0x800) {
        *at++ = static_cast<char>(0xC0 | (code >> 6));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (code >> 12));
        *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (code >> 18));
        *at++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (code & 0x3F));
    }
    return at;
}

void AppendUtf16(std::u16string& out, char32_t code) {
    if (code < 0x10000) {
        out.push_back(static_cast<char16_t>(code));
    } else {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
    }
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

bool Utf16ToUtf8(const char16_t* text, std::string& out) {
    out.clear();
    if (!text) return false;
    // Sized once for the longest result (3 bytes per unit; a pair's 4 bytes are fewer
    // than 6) and written through a pointer: every load converts its path, and
    // appending a character at a time, growing two or three times, was most of the
    // file layer's own cost per load.
    size_t units = 0;
    while (text[units]) ++units;
    out.resize(3 * units);
    char* const begin = out.data();
    char* at = begin;
    const char16_t* p = text;
    for (; *p; ++p) {
        char32_t code = *p;
        if (code < 0x80) {  // nearly every character of a path
            *at++ = static_cast<char>(code);
            continue;
        }
        if (IsHighSurrogate(code)) {
            if (!IsLowSurrogate(p[1])) break;
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(p[1]) - 0xDC00);
            ++p;
        } else if (IsLowSurrogate(code)) {
            break;
        }
        at = EncodeUtf8(at, code);
    }
    // A lone surrogate stops the loop early; what came before it stays, as it always did.
    const bool whole = *p == 0;
    out.resize(static_cast<size_t>(at - begin));
    return whole;
}

// Malformed input (only ever a message or a test's path) becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        int extra = 0;
        char32_t code = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            AppendUtf16(out, 0xFFFD);
            ++p;
            continue;
        }
        ++p;
        bool good = true;
        for (int i = 0; i < extra; ++i) {
            if (p >= end || (*p & 0xC0) != 0x80) {
                good = false;
                break;
            }
            code = (code << 6) | (*p++ & 0x3F);
        }
        if (!good || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            code = 0xFFFD;
        AppendUtf16(out, code);
    }
    return out;
}

bool StrictUtf8ToUtf16(const char* text, std::u16string& out, size_t& badOffset) {
    out.clear();
    badOffset = 0;
    if (!text) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (p[i]) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        }
        size_t extra;
        char32_t code;
        char32_t lowest;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F, lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F, lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07, lowest = 0x10000;
        } else {
            badOffset = i;
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            // A terminator is no continuation byte, so nothing is read past it.
            if ((p[i + k] & 0xC0) != 0x80) {
                badOffset = i;
                return false;
            }
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            badOffset = i;
            return false;
        }
        AppendUtf16(out, code);
        i += extra + 1;
    }
    return true;
}

}  // namespace brellow::platform
