// Wide paths reach the file system as UTF-8; a path must convert exactly or not at all.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using brellow::platform::Utf16ToUtf8;
using brellow::platform::Utf8ToUtf16;

TEST(Unicode, Utf16ToUtf8ConvertsEveryWidth) {
    struct Row {
        std::u16string wide;
        std::string narrow;
    };
    const Row rows[] = {
        {u"", ""},
        {u"plain/path.wav", "plain/path.wav"},
        {u"\u00FC", "\xC3\xBC"},
        {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
        {u"\uFFFD\uFFFF", "\xEF\xBF\xBD\xEF\xBF\xBF"},
        {u"\U0001F3B5", "\xF0\x9F\x8E\xB5"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {u"\U00010000", "\xF0\x90\x80\x80"},
        // Every width in one text longer than a short string holds: the output is sized
        // before it is written.
        {u"/sounds/\u00FC\u0800\U0001F3B5\u07FF/a-path-longer-than-any-short-string.wav",
         "/sounds/\xC3\xBC\xE0\xA0\x80\xF0\x9F\x8E\xB5\xDF\xBF/a-path-longer-than-any-short-string.wav"},
        // Three bytes for every unit, the most a text can take.
        {u"\u4E2D\u6587\u58F0\u97F3\u6587\u4EF6\u0800\uFFFD",
         "\xE4\xB8\xAD\xE6\x96\x87\xE5\xA3\xB0\xE9\x9F\xB3\xE6\x96\x87\xE4\xBB\xB6\xE0\xA0\x80\xEF\xBF\xBD"},
    };
    for (const Row& row : rows) {
        std::string out = "stale";
        ASSERT_TRUE(Utf16ToUtf8(row.wide.c_str(), out));
        EXPECT_EQ(out, row.narrow);
        EXPECT_EQ(Utf8ToUtf16(row.narrow), row.wide);
    }
}

TEST(Unicode, LoneSurrogatesAreRefused) {
    const char16_t* bad[] = {u"a\xD800", u"\xD800z", u"\xDC00", u"x\xDBFF\xDBFF", u"\xDFFF\xD800"};
    for (const char16_t* text : bad) {
        std::string out;
        EXPECT_FALSE(Utf16ToUtf8(text, out));
    }
    std::string out;
    EXPECT_FALSE(Utf16ToUtf8(nullptr, out));
}

TEST(Unicode, MalformedUtf8BecomesReplacement) {
    const std::u16string replacement(1, u'\uFFFD');
    EXPECT_EQ(Utf8ToUtf16("\xFF"), replacement);
    EXPECT_EQ(Utf8ToUtf16("\xC3"), replacement);                   // cut short
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), replacement);               // overlong
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), replacement);           // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16("\xF4\x90\x80\x80"), replacement);       // past U+10FFFF
    EXPECT_EQ(Utf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
}

}  // namespace
