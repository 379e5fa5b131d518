// The network library's calls as the fuzz programs define them: one session whose replies come
// from a script, with no socket, thread or wait. Linked into a fuzz program, these definitions
// take the place of libwinwkz64.so's (the program's own symbols are found first), so every byte
// the driver receives is the fuzz input's.
//
// The script is a sequence of records, read by one bounded reader:
//
//   kind   1 byte    a reply class (qualifier byte 0), or one of the events below
//   pos    1 byte    qualifier byte 2: where the host error number starts (classes 1 and 2)
//   length 2 bytes   little-endian; cut to what the input still holds
//   data   length bytes
//
// Events take no further bytes: kNothingYet makes the next non-waiting receive find no reply
// yet, kLinkLost and kProtocolError end the link as a hung-up or garbling host does. Once the
// script is used up the link is lost: the receive waiting for a reply gets WKZ_LINK_LOST, and
// so does every later send, so each session ends.
//
// A reply longer than the receive's buffer is handed out in blocks (WKZ_MORE_DATA with the
// total), as the real library does. Requests are accepted and checked for a well-formed control
// block; a malformed one aborts the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scripted {

constexpr uint8_t kNothingYet = 0xF0;
constexpr uint8_t kLinkLost = 0xF1;
constexpr uint8_t kProtocolError = 0xF2;
constexpr size_t kRecordHeader = 4;

// Starts a fresh script: no session open, nothing queued, the input's records to serve.
void Begin(const uint8_t* data, size_t size);
// A reply served before the input's records (a canned login handshake), in queue order.
void Queue(uint8_t replyClass, std::string_view data);
// Forgets the script; the input's bytes are no longer referred to.
void End();

// Whether the link was lost (the script ran out or said so).
bool LinkLost();
// How many requests the driver sent since Begin.
uint32_t RequestCount();

// With VELM_FUZZ_SHOW set, each request and each reply is written to stderr: how a seed's
// records meet the driver's requests.
void ShowExchanges(bool on);

}  // namespace scripted
