// Terminal bytes are outside input: arbitrary bytes through the key decoder, with the
// fallback table and sequences taken from the input itself, as a terminal description could
// give them. Every key takes at least one byte and no more than there are, an incomplete key
// becomes a whole one once no more bytes may come, and the PC key codes are one normal byte
// or an extended key's two.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "console/key_decoder.h"

namespace {

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

// The first bytes up to a zero byte (at most 15) become one more sequence of the table.
size_t AddSequenceFrom(KeyTable& table, const uint8_t* data, size_t size) {
    char bytes[16] = {};
    size_t n = 0;
    while (n < size && n < sizeof bytes - 1 && data[n] != 0) {
        bytes[n] = static_cast<char>(data[n]);
        ++n;
    }
    AddKeySequence(table, bytes, n < size ? data[n] : scan::kUnknown);
    return n < size ? n + 1 : n;
}

void DecodeAll(const uint8_t* data, size_t size, const KeyTable& table, bool utf8) {
    size_t at = 0;
    while (at < size) {
        const size_t left = size - at;
        DecodedKey key = DecodeKey(data + at, left, true, table, utf8);
        if (key.status == DecodeStatus::kIncomplete)
            key = DecodeKey(data + at, left, false, table, utf8);
        Check(key.status == DecodeStatus::kKey);
        Check(key.consumed >= 1 && key.consumed <= left);
        Check(key.count == 1 || (key.count == 2 && key.codes[0] == key::kExtended));
        if (key.count == 1) Check(key.codes[0] != key::kExtended);
        at += key.consumed;
    }
    Check(DecodeKey(data, 0, false, table, utf8).status == DecodeStatus::kNothing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    ++data;
    --size;
    KeyTable table = {};
    // Flag bits 0 and 1: up to three sequences of the input's own come first, as a
    // terminal description's would.
    for (int i = 0; i < (flags & 3) && size > 0; ++i) {
        const size_t used = AddSequenceFrom(table, data, size);
        data += used;
        size -= used;
    }
    AddFallbackKeySequences(table);
    Check(table.count <= sizeof table.entries / sizeof table.entries[0]);
    DecodeAll(data, size, table, (flags & 4) != 0);
    return 0;
}
