// Whether a firmware update over CAN 2.0 or CAN FD is running somewhere in the
// process. Adapter receives read it once per call and wait longer while it is
// set. It counts the running CAN updates, so the end of one update cannot
// shorten another's receive time-out.
#pragma once

namespace torva {

bool dfu_in_progress();
void dfu_can_update_started();
// Each call must match one earlier dfu_can_update_started(); the count never
// goes below zero.
void dfu_can_update_ended();

// How many read windows an adapter's CAN FD receive polls before it reports
// no reply: a device busy with an update answers late.
inline int canfd_receive_attempts(bool dfu) { return dfu ? 200 : 20; }

} // namespace torva
