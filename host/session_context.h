// What a request handler works on: the session's logon, its host level, its SQLite connection
// and its access plans.
#pragma once

#include "host/database.h"
#include "host/plans.h"

#include <cstdint>
#include <string>

namespace velmhost {

struct SessionContext {
    uint32_t number = 0;  // 1, 2, ... in logon order; the control port's session=N
    uint16_t level = 0;   // the host level at logon
    std::string system;
    std::string server;
    std::string user;  // the name only; the password is not kept
    SqliteConnection db;
    PlanTable plans;
};

}  // namespace velmhost
