// The one reader of host reply bytes and the one writer of request bodies. The reader never
// reads past its length and says when the input is malformed; the writer never writes past
// its capacity and says when the body did not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

constexpr unsigned char kFieldEnd = 0xFE;    // closes each text field
constexpr unsigned char kRequestEnd = 0xFF;  // closes a request with a variable field count
constexpr unsigned char kCatalogField = 0xFD;
constexpr unsigned char kCatalogItem = 0xFC;

class ReplyReader {
public:
    ReplyReader(const unsigned char* data, size_t length)
        : data_(data), length_(data ? length : 0) {}

    // The readers are inline: the fetch reads every byte of every row through them.
    size_t Position() const { return pos_; }
    size_t Remaining() const { return length_ - pos_; }
    bool AtEnd() const { return pos_ >= length_; }
    // The bytes not read yet, for a caller that scans them itself and then moves with Skip.
    std::string_view Rest() const {
        return std::string_view(reinterpret_cast<const char*>(data_ + pos_), length_ - pos_);
    }
    // Moves `count` bytes on; false (and no move) beyond the end.
    bool Skip(size_t count) {
        if (count > Remaining()) return false;
        pos_ += count;
        return true;
    }
    // Moves to an absolute position; false (and no move) beyond the end.
    bool Seek(size_t position) {
        if (position > length_) return false;
        pos_ = position;
        return true;
    }

    bool Byte(unsigned char* out) {
        if (pos_ >= length_) return false;
        *out = data_[pos_++];
        return true;
    }
    bool Bytes(size_t count, std::string_view* out) {
        if (count > Remaining()) return false;
        *out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), count);
        pos_ += count;
        return true;
    }
    // The bytes up to `separator`, which is consumed; false when none comes before the end.
    bool Field(unsigned char separator, std::string_view* out) {
        const void* hit = std::memchr(data_ + pos_, separator, Remaining());
        if (!hit) return false;
        size_t end = static_cast<size_t>(static_cast<const unsigned char*>(hit) - data_);
        *out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
        pos_ = end + 1;
        return true;
    }
    // The bytes up to the first of the given stop bytes or the end, not consuming the stop.
    // One pass over the bytes, each compared with the few stops.
    std::string_view Until(std::string_view stops) {
        size_t end = pos_;
        if (stops.size() == 1 && end < length_) {
            const void* hit =
                std::memchr(data_ + pos_, static_cast<unsigned char>(stops[0]), Remaining());
            end =
                hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - data_) : length_;
        } else {
            while (end < length_ && !IsStop(data_[end], stops)) ++end;
        }
        std::string_view out(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
        pos_ = end;
        return out;
    }

private:
    static bool IsStop(unsigned char byte, std::string_view stops) {
        for (char stop : stops)
            if (byte == static_cast<unsigned char>(stop)) return true;
        return false;
    }

    const unsigned char* data_;
    size_t length_;
    size_t pos_ = 0;
};

// An optional sign and the leading digits of `text` (after leading blanks); 0 without
// digits; saturated to the int32 range.
int32_t LeadingInt(std::string_view text);

// The hexadecimal digits of `text` from *pos up to the first other character, saturated to
// 32 bits; *pos moves past them. 0 when there are none.
uint32_t HexDigits(std::string_view text, size_t* pos);

class RequestWriter {
public:
    RequestWriter(unsigned char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    RequestWriter& Raw(std::string_view bytes);
    RequestWriter& Byte(unsigned char byte);
    // A text field and its closing separator.
    RequestWriter& Field(std::string_view text, unsigned char separator = kFieldEnd);
    // A signed decimal field and its closing separator.
    RequestWriter& Number(int32_t value, unsigned char separator = kFieldEnd);

    bool Ok() const { return ok_; }
    uint32_t Length() const { return static_cast<uint32_t>(length_); }

private:
    unsigned char* buffer_;
    size_t capacity_;
    size_t length_ = 0;
    bool ok_ = true;
};
