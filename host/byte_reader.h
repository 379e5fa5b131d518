// The one way the emulator reads bytes it did not make: frames from a client, request bodies,
// control lines and command-line values. A reader over (pointer, length) that never looks past
// its length. A read either succeeds whole and moves on, or reports malformed input and leaves
// the position where it was, so a caller can try another form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmhost {

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(Bytes bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string ToString(Bytes bytes) { return std::string(AsText(bytes)); }

class ByteReader {
public:
    explicit ByteReader(Bytes bytes) : bytes_(bytes) {}
    explicit ByteReader(std::string_view text) : bytes_(AsBytes(text)) {}

    size_t Remaining() const { return bytes_.size() - pos_; }
    bool AtEnd() const { return pos_ == bytes_.size(); }

    std::optional<uint8_t> U8() {
        if (Remaining() < 1) return std::nullopt;
        return bytes_[pos_++];
    }
    // Integers on the wire are little-endian.
    std::optional<uint16_t> U16() {
        auto raw = Take(2);
        if (!raw) return std::nullopt;
        return static_cast<uint16_t>((*raw)[0] | ((*raw)[1] << 8));
    }
    std::optional<uint32_t> U32() {
        auto raw = Take(4);
        if (!raw) return std::nullopt;
        return static_cast<uint32_t>((*raw)[0]) | (static_cast<uint32_t>((*raw)[1]) << 8) |
               (static_cast<uint32_t>((*raw)[2]) << 16) | (static_cast<uint32_t>((*raw)[3]) << 24);
    }
    std::optional<Bytes> Take(size_t count) {
        if (Remaining() < count) return std::nullopt;
        Bytes out = bytes_.subspan(pos_, count);
        pos_ += count;
        return out;
    }
    Bytes Rest() {
        Bytes out = bytes_.subspan(pos_);
        pos_ = bytes_.size();
        return out;
    }
    // A u16 length and that many bytes.
    std::optional<Bytes> Counted16() {
        size_t start = pos_;
        auto length = U16();
        if (!length) return std::nullopt;
        auto out = Take(*length);
        if (!out) pos_ = start;
        return out;
    }
    // The bytes before `terminator`; the terminator is consumed. Malformed when it never comes.
    std::optional<Bytes> Field(uint8_t terminator) {
        for (size_t i = pos_; i < bytes_.size(); ++i) {
            if (bytes_[i] == terminator) {
                Bytes out = bytes_.subspan(pos_, i - pos_);
                pos_ = i + 1;
                return out;
            }
        }
        return std::nullopt;
    }
    // A decimal number closed by `terminator`, as the host's request bodies carry them.
    std::optional<uint32_t> DecimalField(uint8_t terminator);
    // The next word: separators before it are skipped, the one after it stays. Empty at the end.
    Bytes Word(uint8_t separator) {
        while (pos_ < bytes_.size() && bytes_[pos_] == separator) ++pos_;
        size_t start = pos_;
        while (pos_ < bytes_.size() && bytes_[pos_] != separator) ++pos_;
        return bytes_.subspan(start, pos_ - start);
    }

private:
    Bytes bytes_;
    size_t pos_ = 0;
};

// Plain decimal digits, at least one, no sign or blanks, at most `max`.
std::optional<uint32_t> ParseDecimal(Bytes digits, uint32_t max = UINT32_MAX);
// Pairs of hex digits in either case; empty text is no bytes.
std::optional<std::vector<uint8_t>> ParseHex(Bytes text);
// Uppercase pairs, no separators.
std::string HexText(Bytes bytes);
// The same digits written at `out`, which has room for 2 * bytes.size(); returns their end.
char* PutHexText(Bytes bytes, char* out);

}  // namespace velmhost
