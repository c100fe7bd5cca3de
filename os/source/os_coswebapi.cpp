#include "os_coswebapi.h"

bool COsWebApi::Load(const char*, OsWebApiStatus*, bool) { return false; }
OsUsbFind* COsWebApi::BuildOsUsbFindArray(const OsWebApiStatus*, COsDeviceList*, const char*) { return nullptr; }
char* COsWebApi::CreateDeviceList(const OsWebApiStatus*, const OsUsbFind*, COsDeviceList*) { return nullptr; }
