// Enlistment of a driver connection in a transaction of the distributed transaction
// coordinator (connection option 1207): the connection acts as a single-pipe XA resource
// manager over its own session, and answers the coordinator's callbacks on worker threads.
#pragma once

#include "driver/handles.h"

// Enlists `dbc` in the coordinator transaction `transaction`: 0, or -1 with S1000 stored.
// Called under the connection's lock.
int32_t DtcEnlistRM(DbcRecord* dbc, void* transaction);
// Ends the connection's enlistment (closes its resource manager on the host even when none
// was opened): 0, or -1 when the host refused the close. No diagnostic is stored.
int32_t DtcReleaseRM(DbcRecord* dbc);
