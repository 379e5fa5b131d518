/*
 * Serves the driver downloader's two requests: OfferedVersion answers the session's offered
 * version as plain text, and ImageBlock answers the driver image's size or one block of it.
 * ImageBlock parses VERSION FE SIZE FE BLOCK FF and rereads the whole image file on each call. It
 * then slices the file by 1-based block number, and block -1 asks for the total size in bytes. A
 * missing image is reported in DownloadError's layout, while a body that does not parse gets the
 * shared MalformedRequest reply.
 */
#include "host/download_requests.h"

#include "host/requests.h"

#include <fstream>
#include <iterator>
#include <string>

namespace velmhost {

namespace {

constexpr uint32_t kHostErrorNoImage = 1996;
constexpr uint32_t kMaxBlockSize = 65536;

// The downloader reads the message from the position byte 2 gives, counted from 0.
HostReply DownloadError(uint32_t hostError, std::string_view message) {
    HostReply reply;
    std::string number = std::to_string(hostError);
    reply.data.assign(number.begin(), number.end());
    reply.data.push_back(kFieldEnd);
    // The position is taken before the message is appended: for 1996 it is 4 digits plus FE, that
    // is 5.
    reply.qualifier = StatusArea(ReplyClass::kError, static_cast<uint8_t>(reply.data.size()));
    reply.data.insert(reply.data.end(), message.begin(), message.end());
    reply.data.push_back(0);
    return reply;
}

HostReply Text(std::string_view text) {
    return SuccessReply(std::vector<uint8_t>(text.begin(), text.end()));
}

// A block number: -1 asks for the size, 1, 2, ... for the blocks.
std::optional<int64_t> ReadBlockNumber(Bytes field) {
    if (AsText(field) == "-1") return -1;
    auto number = ParseDecimal(field);
    // Block 0 is refused, since blocks count from 1 and block 0 would make (number - 1) below
    // negative.
    if (!number || *number == 0) return std::nullopt;
    return *number;
}

}  // namespace

HostReply OfferedVersion(SessionContext& session, Bytes body) {
    if (!body.empty()) return MalformedRequest(HostFn::kOfferedVersion, "expected no data");
    return Text(session.offerVersion);
}

HostReply ImageBlock(SessionContext& session, Bytes body) {
    ByteReader reader(body);
    auto version = reader.Field(kFieldEnd);
    // Each field is read only if the one before it parsed, so the single check below covers every
    // earlier failure.
    auto size = version ? reader.Field(kFieldEnd) : std::nullopt;
    auto block = size ? reader.Field(0xFF) : std::nullopt;
    auto blockSize = size ? ParseDecimal(*size, kMaxBlockSize) : std::nullopt;
    auto number = block ? ReadBlockNumber(*block) : std::nullopt;
    if (!number || !blockSize || *blockSize == 0 || version->empty() || !reader.AtEnd())
        return MalformedRequest(HostFn::kImageBlock, "expected VERSION FE SIZE FE BLOCK FF");

    // Read at each request, so a test may put the image in place after the host started.
    std::ifstream file(session.driverImage, std::ios::binary);
    if (session.driverImage.empty() || !file)
        return DownloadError(kHostErrorNoImage, "No driver image for " + ToString(*version));
    const std::string image((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());

    if (*number < 0) return Text(std::to_string(image.size()));
    // For example, block 3 with size 1000 starts at byte 2000; the last block may be shorter, as
    // substr stops at the image's end.
    const uint64_t at = static_cast<uint64_t>(*number - 1) * *blockSize;
    // A block past the end gets class no-data with empty data, which ends the download.
    if (at >= image.size()) return {StatusArea(ReplyClass::kNoData, 0), {}};
    return Text(std::string_view(image).substr(at, *blockSize));
}

}  // namespace velmhost
