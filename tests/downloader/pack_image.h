// Driver images built byte by byte, as the host would send them: the records appended, the
// running checksum kept as the format defines it (bytes as signed 8-bit values), the trailer
// added by Finish().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testsupport {

inline std::string Bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out += static_cast<char>(b);
    return out;
}

class ImageWriter {
public:
    ImageWriter() { Raw("PACK"), U16(0), U16(1), U16(4096); }
    ImageWriter& Raw(const std::string& bytes) {
        for (char c : bytes) {
            out_ += c;
            sum_ += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
        }
        return *this;
    }
    ImageWriter& U16(unsigned v) { return Raw(Bytes({int(v & 0xFF), int((v >> 8) & 0xFF)})); }
    ImageWriter& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
    ImageWriter& Name(const std::string& name) {
        return U16(static_cast<unsigned>(name.size())).Raw(name);
    }
    ImageWriter& Dir(const std::string& name) { return U16(2).Name(name); }
    ImageWriter& DirEnd() { return U16(3); }
    ImageWriter& End() { return U16(1); }
    // A file whose data is given as records of the listed lengths, its size stated apart.
    ImageWriter& File(const std::string& name, const std::string& data, int64_t time = 0,
                      int32_t size = -1) {
        U16(4).Name(name).U32(static_cast<uint32_t>(size < 0 ? int32_t(data.size()) : size));
        U32(static_cast<uint32_t>(time)).U32(static_cast<uint32_t>(time >> 32));
        for (size_t at = 0; at < data.size(); at += 4096) {
            const std::string block = data.substr(at, 4096);
            U16(6).U16(static_cast<unsigned>(block.size())).Raw(block);
        }
        return U16(5).U32(sum_);
    }
    std::string Finish() {
        U32(sum_);
        U32(static_cast<uint32_t>(out_.size() + 4));
        return out_;
    }
    uint32_t Sum() const { return sum_; }

private:
    std::string out_;
    uint32_t sum_ = 0;
};

}  // namespace testsupport
