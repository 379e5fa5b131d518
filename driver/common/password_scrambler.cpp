#include "driver/common/password_scrambler.h"

namespace {

constexpr int kAlphabet = 26;

// The running key's start. The seed counts as a signed byte and the remainder takes its
// sign, so seeds from 0x80 up start at zero or below; the key is then kept unsigned so that
// masking takes the low bits of its two's-complement form and raising it cannot overflow.
uint32_t StartKey(char seed) {
    int32_t signedSeed = static_cast<signed char>(seed);
    return static_cast<uint32_t>(signedSeed % kScrambleModulus);
}

unsigned char Rotate(unsigned char c, int by) {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>('A' + (c - 'A' + by) % kAlphabet);
    if (c >= 'a' && c <= 'z') return static_cast<unsigned char>('a' + (c - 'a' + by) % kAlphabet);
    return c;
}

}  // namespace

void EncryptPassword(char seed, const char* clear, int32_t* count, char* out) {
    out[0] = kScrambleMarker;
    int32_t n = 1;
    uint32_t key = StartKey(seed);
    for (const char* p = clear; *p; ++p, ++key) {
        auto mixed =
            static_cast<unsigned char>(static_cast<unsigned char>(*p) ^ (key & kScrambleMask));
        out[n++] = static_cast<char>(Rotate(mixed, kScrambleRotation));
    }
    *count = n;
}

void DecryptPassword(char seed, int32_t storedLength, const char* stored, char* out) {
    if (storedLength - 1 < 1) {
        out[0] = '\0';
        return;
    }
    uint32_t key = StartKey(seed);
    for (int32_t i = 1; i < storedLength; ++i, ++key) {
        unsigned char unrotated =
            Rotate(static_cast<unsigned char>(stored[i]), kAlphabet - kScrambleRotation);
        out[i - 1] = static_cast<char>(unrotated ^ (key & kScrambleMask));
    }
    out[storedLength - 1] = '\0';
}

bool StoredPasswordIsSafe(const char* stored, int32_t length) {
    if (!stored || length < 1 || length > kStoredPasswordMax) return false;
    for (int32_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(stored[i]) < 0x20) return false;
    return stored[0] != ' ' && stored[length - 1] != ' ';
}
