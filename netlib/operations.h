// The library's operations in ordinary C++, one per exported call; winwkz_api.cpp only
// guards them. The rules each follows are the ones winwkz.h states.
#pragma once

#include "netlib/winwkz.h"

#include <chrono>
#include <cstdint>

namespace netlib {

// Time to get the TCP connection up, and then to get the CONNECT_ACK. The host checks the
// logon before it answers, so that wait is the longer one.
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kAckTimeout = std::chrono::seconds(30);

uint16_t Connect(uint16_t* session, const char* system, const char* user, const char* account,
                 const char* server);
uint16_t Disconnect(uint16_t session);
uint16_t SendMessage(uint16_t session, const MCB* mcb);
uint16_t ReceiveMessage(uint16_t session, MCB* mcb, bool wait);
uint16_t WaitEvent(uint16_t session, uint32_t milliseconds);
void CopyErrorText(uint16_t status, char* text, uint16_t capacity);
uint16_t CopySystemNames(char* buffer, uint16_t* size);
uint16_t SendFlat(uint16_t session, uint16_t function, uint8_t flag, uint8_t qualLength,
                  uint32_t dataLength, const char* qual, const void* data);
uint16_t ReceiveFlat(uint16_t session, uint32_t* function, uint8_t* flag, uint8_t* qualLength,
                     uint32_t* received, unsigned char* qualBuffer, void* dataBuffer,
                     uint8_t qualCapacity, uint32_t* dataCapacity);

}  // namespace netlib
