// What the host search keeps for the process.
#pragma once

class COsDnsResolver;

namespace cosusbhost {

// The shared resolver, made on first use (NULL when it cannot be made).
COsDnsResolver* SharedResolver();
// For library stop: deletes the shared resolver and forgets the
// scanner-not-found times.
void Terminate();

}  // namespace cosusbhost
