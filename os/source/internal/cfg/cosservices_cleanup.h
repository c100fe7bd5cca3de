// Calls into components that are not part of this build yet, each one seam
// so that it can be pointed at its real provider.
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
