// Messages to standard output: printf formatting, then code page 437 to the terminal's
// character set, every byte but line break and tab shown as a glyph.
#include "config/text_output.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <initializer_list>

#include "console/cp437.h"

namespace {

constexpr size_t kMessageSize = 4096;
// The longest a character becomes in any terminal codeset.
constexpr size_t kCharBytes = 8;

bool ContainsUtf8(const char* text) {
    if (text == nullptr) return false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, "UTF-8", 5) == 0 || strncasecmp(p, "UTF8", 4) == 0) return true;
    }
    return false;
}

bool IsUtf8(const char* codeset) {
    return strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0;
}

bool IsAscii(const char* codeset) {
    return strcasecmp(codeset, "ANSI_X3.4-1968") == 0 || strcasecmp(codeset, "ASCII") == 0 ||
           strcasecmp(codeset, "US-ASCII") == 0 || strcasecmp(codeset, "646") == 0;
}

size_t EncodeUtf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
}

// iconv_open's answer when it has no converter, which stands for none here too.
// NOLINTNEXTLINE(performance-no-int-to-ptr): the value iconv itself defines as (iconv_t)-1
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// One converter, kept for the last codeset asked for.
struct Converter {
    char codeset[64];
    iconv_t handle = kNoConverter;
};
Converter converter;

iconv_t ConverterFor(const char* codeset) {
    if (strcmp(converter.codeset, codeset) != 0) {
        if (converter.handle != kNoConverter) iconv_close(converter.handle);
        snprintf(converter.codeset, sizeof converter.codeset, "%s", codeset);
        converter.handle = iconv_open(codeset, "UTF-8");
    }
    return converter.handle;
}

// The terminal form of one byte; returns its length (at most kCharBytes).
size_t ConvertByte(uint8_t byte, bool utf8, iconv_t handle, char* out) {
    if (byte == '\n' || byte == '\t') {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    char unicode[4];
    const size_t unicodeLength = EncodeUtf8(Cp437ToUnicode(byte), unicode);
    if (utf8) {
        memcpy(out, unicode, unicodeLength);
        return unicodeLength;
    }
    if (handle != kNoConverter) {
        char* in = unicode;
        size_t inLeft = unicodeLength;
        char* to = out;
        size_t toLeft = kCharBytes;
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        if (iconv(handle, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1) && inLeft == 0) {
            // Flush any shift state so the character stands on its own.
            iconv(handle, nullptr, nullptr, &to, &toLeft);
            return kCharBytes - toLeft;
        }
    }
    out[0] = Cp437ToAscii(byte);
    return 1;
}

// The variable that names the character set, in the order the C library asks them.
const char* CharsetVariable() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

// The terminal's codeset, found once.
const char* TerminalCodeset() {
    static const char* codeset = nullptr;
    if (codeset == nullptr) {
        setlocale(LC_ALL, "");
        codeset = nl_langinfo(CODESET);
        if (!IsUtf8(codeset) && ContainsUtf8(CharsetVariable())) {
            // The locale asked for is not installed; the terminal still speaks UTF-8.
            if (setlocale(LC_CTYPE, "C.UTF-8") != nullptr) codeset = nl_langinfo(CODESET);
        }
        static char kept[64];
        snprintf(kept, sizeof kept, "%s", codeset);
        codeset = kept;
    }
    return codeset;
}

}  // namespace

size_t ConvertCp437Text(const char* text, size_t length, const char* codeset, char* out,
                        size_t outSize) {
    const bool utf8 = IsUtf8(codeset);
    const iconv_t handle = utf8 || IsAscii(codeset) ? kNoConverter : ConverterFor(codeset);
    size_t written = 0;
    for (size_t i = 0; i < length; ++i) {
        char one[kCharBytes];
        const size_t n = ConvertByte(static_cast<uint8_t>(text[i]), utf8, handle, one);
        if (written + n > outSize) break;
        memcpy(out + written, one, n);
        written += n;
    }
    return written;
}

int PrintMessage(const char* format, ...) {
    static char text[kMessageSize];
    static char converted[kMessageSize * kCharBytes];
    va_list arguments;
    va_start(arguments, format);
    const int result = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    if (result < 0) return result;
    // A longer message is cut; the formatted text may hold zero bytes from %c.
    const size_t length =
        static_cast<size_t>(result) < sizeof text ? static_cast<size_t>(result) : sizeof text - 1;
    const size_t n = ConvertCp437Text(text, length, TerminalCodeset(), converted, sizeof converted);
    fwrite(converted, 1, n, stdout);
    return result;
}

void FlushMessages() {
    fflush(stdout);
}
