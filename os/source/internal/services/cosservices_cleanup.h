// What start-up and shut-down of the services call in other components:
// the sockets, the files-in-use workers and the sound library.
#pragma once

namespace cosservices {

// The socket library's address conversions.
void ResolveInetFunctions();
// The sockets' static clean-up, with certificates and the HTTP session.
void StaticCleanupSockets();
// The files-in-use workers.
void FilesInUseStop();
// The sound library.
void SoundStop();

}  // namespace cosservices
