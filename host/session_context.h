// What a request handler works on: the session's logon, its host level, its SQLite connection
// and its access plans.
#pragma once

#include "host/database.h"
#include "host/info_requests.h"
#include "host/plans.h"
#include "protocol/host_protocol.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmhost {

struct SessionContext {
    uint32_t number = 0;  // 1, 2, ... in logon order; the control port's session=N
    uint16_t level = 0;   // the host level at logon
    std::string system;
    std::string server;
    std::string user;      // the name only; the password is not kept
    bool oldHost = false;  // refuses the new login form
    bool loggedIn = false;
    // The host-logging request: option bits, file and item.
    uint8_t logOption = 0;
    std::string logFile;
    std::string logItem;
    std::string databasePath;  // where an XA branch opens its own connection
    SqliteConnection db;       // an XA branch's connection between its start and end
    std::string xaBranch;      // the XID text of that branch; empty outside one
    PlanTable plans;
    std::vector<InfoValue> info;  // --info answers, before the built-in ones
    // --offer-version and --driver-image (download_requests.cpp).
    std::string offerVersion;
    std::string driverImage;
    // Connection options and SQL.SETBUF (option_requests.cpp): autocommit off keeps a SQLite
    // transaction open.
    bool autocommit = true;
    int32_t isolation = 8;  // serializable: what SQLite gives, and SQL_DEFAULT_TXN_ISOLATION
    int32_t packetSize = 4096;
    // Statement options and cursor names by access plan (option_requests.cpp,
    // cursor_requests.cpp).
    std::map<uint32_t, std::map<uint32_t, int32_t>> planOptions;
    std::map<uint32_t, std::string> cursorNames;
    // The rows of the last fetch reply: the next one is written over them, in room already
    // allocated (fetch_requests.cpp).
    std::vector<uint8_t> rowBuffer;
    // The plan whose single-row fetch reply has rows still to come, and whether it used the
    // counted form: its next rows are read ahead before the next request is read (ReadAhead in
    // fetch_requests.cpp). 0 when there is none; every request clears it.
    uint8_t readAheadPlan = 0;
    bool readAheadCounted = false;
};

}  // namespace velmhost
