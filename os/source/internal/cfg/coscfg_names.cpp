#include <strings.h>

#include "internal/cfg/coscfg_tags.h"

namespace coscfg {

int32_t CfgNamedIdFind(const OsCfgNamedId* a_posnamedid, const char* a_szName) {
  if (a_posnamedid == nullptr || a_szName == nullptr) {
    return 0;
  }
  for (const OsCfgNamedId* p = a_posnamedid; p->szName != nullptr; ++p) {
    if (strcasecmp(p->szName, a_szName) == 0) {
      return p->i32Id;
    }
  }
  return 0;
}

const char* CfgNamedIdName(const OsCfgNamedId* a_posnamedid, int32_t a_i32Id) {
  for (const OsCfgNamedId* p = a_posnamedid; p->szName != nullptr; ++p) {
    if (p->i32Id == a_i32Id) {
      return p->szName;
    }
  }
  return nullptr;
}

bool CfgIsSecretTag(int32_t a_i32Tag) {
  return a_i32Tag >= OS_CFGTAG_PDFRASTERPFXPASSWORD00 && a_i32Tag <= OS_CFGTAG_PDFRASTERPFXPASSWORD03;
}

const char* CfgValueForLog(int32_t a_i32Tag, const char* a_szValue) {
  if (a_szValue == nullptr) {
    return "";
  }
  if (CfgIsSecretTag(a_i32Tag) && a_szValue[0] != 0) {
    return "****";
  }
  return a_szValue;
}

}  // namespace coscfg
