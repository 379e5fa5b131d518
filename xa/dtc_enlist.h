// Enlistment of a driver connection in a transaction of the distributed transaction
// coordinator (connection option 1207): the connection acts as a single-pipe XA resource
// manager over its own session, and answers the coordinator's callbacks on worker threads.
#pragma once

#include "driver/handles.h"

// Enlists `dbc` in the coordinator transaction `transaction`, with a callback object of its
// own: 0, or -1 with S1000 stored. Refused while the branch of the connection's current
// enlistment waits for its outcome; an enlistment the driver gave up on (a commit or abort
// that failed) ends first, as a release would end it. Called under the connection's lock.
int32_t DtcEnlistRM(DbcRecord* dbc, void* transaction);
// Ends the connection's enlistment (closes its resource manager on the host even when none
// was opened) and detaches its callback object, whose later callbacks report only what their
// own branch's outcome was: 0, or -1 when the host refused the close (08S01 stored when the
// link failed under it, nothing else). While the branch is started, ended or prepared and
// the registration is held, the coordinator's outcome is still to come: the release is
// refused with S1010 and nothing is sent or changed. Once the driver gave up on that outcome
// the release goes ahead: a prepared branch is left to the coordinator's recovery, and one
// never prepared is ended and rolled back first (S1000, nothing else changed, when the host
// does not roll it back).
int32_t DtcReleaseRM(DbcRecord* dbc);
// Ends the enlistment of a connection whose session is ending (SQLDisconnect, or
// SQLFreeConnect of one closed by other means), whatever its branch's state: closes the
// resource manager while there is a session and one is open (its answer is not used), releases
// the registration and detaches the callback object, whose later callbacks find no connection.
// The host rolls back an unprepared branch with the session and keeps a prepared one for the
// coordinator's recovery. Nothing for a connection that is not enlisted.
void DtcDisconnectRM(DbcRecord* dbc);
