// The interface-open reconfiguration: a fresh session for the caller that
// opened a driver's interface.
#pragma once

namespace cosservices {

// Turns an interface-open task into a new session (see
// OsServicesInterfaceOpen); a_pbRepublishPending is start-up's flag that
// asks OsServicesStart to republish the settings for children.
void InterfaceOpen(const char* a_szTask, bool a_bFlag, bool* a_pbRepublishPending);

}  // namespace cosservices
