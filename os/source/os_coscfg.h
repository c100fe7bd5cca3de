// The configuration: every setting as a text tag in a section, with its
// default; the system information; the profiles (const.ini files).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os_coscfginfo.h"
#include "os_cosstring.h"

class COsCfgImpl;

class COsCfg {
 public:
  // System information, answered from one process-wide block filled on first
  // use; with the report flag an unsupported id or processor index is logged.
  static bool InfoGetBool(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  static int32_t InfoGetLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  static int64_t InfoGetLongLong(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);
  // A text owned by the block, valid until OsServicesStop; "(nodata)" when unsupported.
  static const char* InfoGetString(EOSCFGINFO a_eoscfginfo, int32_t a_i32Processor, bool a_bReport);

  // The profile operations through the configuration object.
  EOSSTS ProfileGetString(const char* a_szFile, const char* a_szSection, const char* a_szKey, char* a_szValue,
                          size_t a_sizeValue, bool a_bLock);
  EOSSTS ProfileWriteString(const char* a_szFile, const char* a_szSection, const char* a_szKey,
                            const char* a_szValue);
  EOSSTS ProfileDeleteKey(const char* a_szFile, const char* a_szSection, const char* a_szKey);
  EOSSTS ProfileFlush(const char* a_szFile);

  COsCfgImpl* GetImpl() const { return m_poscfgimpl; }

 private:
  COsCfgImpl* m_poscfgimpl = nullptr;
};
