// A connection for the driver's micro benchmarks, opened with the network library and left as a
// finished connect would leave it at `level`: the login handshake is not what is measured. The
// network library finds the host through the ODBC environment the benchmark set up first.
#pragma once

#include "driver/handles.h"
#include "netlib/winwkz.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstring>

class BenchConnection {
public:
    explicit BenchConnection(int level) {
        SQLAllocEnv(&henv_);
        SQLAllocConnect(henv_, &hdbc_);
        dbc_ = static_cast<DbcRecord*>(hdbc_);
        std::strcpy(dbc_->szDSN, "DS1");
        if (MqcConnect(&dbc_->Session, "DEMO", "u,p", "", "SQLSRVR") != 0) return;
        dbc_->ServerVersion = static_cast<int16_t>(level);
        dbc_->DbcState = 3;
        dbc_->PacketSize = -1;
        dbc_->MaxCols = 255;
        open_ = true;
    }
    ~BenchConnection() {
        if (dbc_->Session) MqcDisconnect(dbc_->Session);
        dbc_->Session = 0;
        dbc_->DbcState = 2;
        SQLFreeConnect(hdbc_);
        SQLFreeEnv(henv_);
    }
    BenchConnection(const BenchConnection&) = delete;
    BenchConnection& operator=(const BenchConnection&) = delete;

    // False when the session to the host could not be opened.
    bool open() const { return open_; }
    SQLHDBC hdbc() const { return hdbc_; }

private:
    SQLHENV henv_ = nullptr;
    SQLHDBC hdbc_ = nullptr;
    DbcRecord* dbc_ = nullptr;
    bool open_ = false;
};
