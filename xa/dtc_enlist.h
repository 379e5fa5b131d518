// Enlistment of a driver connection in a transaction of the distributed transaction
// coordinator (connection option 1207): the connection acts as a single-pipe XA resource
// manager over its own session, and answers the coordinator's callbacks on worker threads.
#pragma once

#include "driver/handles.h"

// Enlists `dbc` in the coordinator transaction `transaction`: 0, or -1 with S1000 stored.
// Called under the connection's lock.
int32_t DtcEnlistRM(DbcRecord* dbc, void* transaction);
// Ends the connection's enlistment (closes its resource manager on the host even when none
// was opened): 0, or -1 when the host refused the close (no diagnostic is stored). While the
// branch is started, ended or prepared the coordinator's outcome is still to come: the
// release is refused with S1010 and nothing is sent or changed. The callback object stays
// with the connection, so that a callback still to come reaches it.
int32_t DtcReleaseRM(DbcRecord* dbc);
// Ends the enlistment of a connection whose session is ending (SQLDisconnect, or
// SQLFreeConnect of one closed by other means), whatever its branch's state: closes the
// resource manager while there is a session and one is open (its answer is not used), releases
// the registration and detaches the callback object, whose later callbacks find no connection.
// The host rolls back an unprepared branch with the session and keeps a prepared one for the
// coordinator's recovery. Nothing for a connection that never enlisted.
void DtcDisconnectRM(DbcRecord* dbc);
