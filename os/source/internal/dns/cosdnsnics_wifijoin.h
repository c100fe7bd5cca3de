// Joining a Wi-Fi network on the scanner service's request and going back
// to the network the adapter was on, through the Wi-Fi backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os_cosusbfind.h"
#include "osp_wifi.h"

namespace cosdnsnics {

// The label every profile a join stores carries: a profile is ours when its
// label is at least this long and begins with it.
inline constexpr uint8_t kabOwnerLabel[16] = {'t', 'v', 'r', 'k', '.', 'w', 'i', 'f',
                                              'i', '.', 'j', 'o', 'i', 'n', 'e', 'd'};

// What a saving join remembers for the revert. The backend names adapters by
// their interface names, so the adapter's name is kept with every join.
struct OsNicSavedConnection {
  uint8_t bSaved;
  uint8_t bNoPreviousConnection;
  uint8_t abInterfaceGuid[16];
  char szNicFriendlyName[256];
  uint32_t u32PreviousConnectionMode;
  uint32_t u32PreviousBssType;
  uint32_t u32PreviousSsidLength;
  uint8_t abPreviousSsid[32];
  char szPreviousProfile[256];
  uint32_t u32JoinedSsidLength;
  uint8_t abJoinedSsid[32];
  char szJoinedProfile[256];
};

// One per adapter layer: the saved connection, and the lock that keeps a
// join and a revert on two threads from interleaving.
struct WifiJoinState {
  std::mutex mutex;
  OsNicSavedConnection osnicsavedconnection = {};
};

// The Wi-Fi service of the adapter layer; pvWifi NULL without one.
struct WifiService {
  const osp::WifiBackend* pwifibackend;
  void* pvWifi;
};

// A request file may only be one of the lists folder's own files: the
// folder exactly, and a plain file name in it.
bool InListsFolder(const char* a_szPath);

bool NicsSet(const WifiService& a_wifiservice, WifiJoinState* a_pwifijoinstate, const char* a_szPath,
             const char* a_szXml);
bool NicsRevert(const WifiService& a_wifiservice, WifiJoinState* a_pwifijoinstate, const char* a_szPath,
                const char* a_szSecond);

// Reads a profile document (the stored-profile XML a join hands on): its
// name, the network's SSID (the hex text first), the connection mode and
// the personal security settings. False with the reason for a document it
// cannot use; the settings may then hold part of a key, so the caller wipes
// them either way.
bool ProfileFromDocument(const char* a_szDocument, osp::WifiProfileSettings* a_pwifiprofilesettings,
                         const char** a_pszWhy);

}  // namespace cosdnsnics
