// The task texts a button cache sends to its model's library. Each builder
// writes one whole task (envelope with its bytes, id and reply placeholders
// still zero; SendTask fills them) and answers false, the buffer emptied,
// when the text does not fit.
#pragma once

#include <cstddef>

namespace cosmonitorcache {

// The envelope's opening line, placeholders included.
inline constexpr char kszTaskOpen[] =
    "<task bytes='00000000000000000000' id='00000000000000000000' reply='00000000000000000000'>\n";
inline constexpr char kszTaskClose[] = "\n</task>";
inline constexpr char kszBytesPlaceholder[] = "bytes='00000000000000000000'";
inline constexpr char kszIdPlaceholder[] = "id='00000000000000000000'";

// The replies the cache relies on.
inline constexpr char kszStatusSuccess[] = "<status>success</status>";
inline constexpr char kszStatusBusy[] = "<status>busy</status>";

// Buffer sizes and attempts of the session's tasks.
constexpr size_t kOpenTaskSize = 2048;
constexpr size_t kUserChangedTaskSize = 512;
constexpr size_t kCloseTaskSize = 1024;
constexpr int kOpenAttempts = 5;
constexpr int kOpenDelayMs = 1000;

// "ScannerEntry" form: the caller, its version and the device file name.
bool TaskInterfaceOpenDevice(char* a_szTask, size_t a_sizeTask, const char* a_szCallerName, const char* a_szVersion,
                             const char* a_szDeviceFileName);
// "DeviceEventHttp" form.
bool TaskInterfaceOpenEvent(char* a_szTask, size_t a_sizeTask);
bool TaskResourceLock(char* a_szTask, size_t a_sizeTask);
bool TaskResourceUnlock(char* a_szTask, size_t a_sizeTask);
bool TaskSessionBegin(char* a_szTask, size_t a_sizeTask, const char* a_szLanguage);
// a_szCallbackName is "buttonevent" or "connectionchange".
bool TaskRegisterCallback(char* a_szTask, size_t a_sizeTask, const char* a_szCallbackName, const void* a_pvFunction,
                          const void* a_pvUser);
// The text between "<device>" and "</device>" of the device text.
bool TaskMonitorBegin(char* a_szTask, size_t a_sizeTask, const char* a_szDeviceInner);
// a_szLoggedIn other than "true" is sent as "false".
bool TaskUserChanged(char* a_szTask, size_t a_sizeTask, const char* a_szLoggedIn, const char* a_szSessionId,
                     const char* a_szUserName);
bool TaskMonitorEnd(char* a_szTask, size_t a_sizeTask);
bool TaskSessionEnd(char* a_szTask, size_t a_sizeTask);
bool TaskInterfaceClose(char* a_szTask, size_t a_sizeTask);
// The model's button table, its element names already changed.
bool TaskSetOcpButtons(char* a_szTask, size_t a_sizeTask, const char* a_szButtons);

}  // namespace cosmonitorcache
