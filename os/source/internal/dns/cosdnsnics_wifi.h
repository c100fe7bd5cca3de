// The Wi-Fi backend the adapter layer uses: NetworkManager unless start-up
// (or a test) chose another record of the same calls.
#pragma once

#include "osp_wifi.h"

namespace cosdnsnics {

// For adapter layers made from now on; NULL puts NetworkManager back.
void SetWifiBackend(const osp::WifiBackend* a_pwifibackend);
const osp::WifiBackend* GetWifiBackend();

}  // namespace cosdnsnics
