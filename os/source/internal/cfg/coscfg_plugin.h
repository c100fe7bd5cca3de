// The optional plug-in library that takes part in interface opens.
#pragma once

struct OsCfgData;

namespace coscfg {

// Sends the loaded plug-in its interface-close task and unloads it; forgets
// the kept reply. Nothing when no plug-in was loaded.
void PluginClose(OsCfgData* a_posdata);

}  // namespace coscfg
