// The built-in language table and its process-wide registration states.
#pragma once

#include <cstdint>

namespace coslocale {

constexpr int32_t kLanguageRows = 132;  // 0 none, 1 auto, 2..130 languages, 131 the end row
constexpr int32_t kLanguageLast = 130;
constexpr int32_t kLanguageEnd = 131;
constexpr uint32_t kCodePageNone = 9999;

// One row; every neutral row is followed directly by its variants.
struct OsLanguageLookup {
  int32_t i32Neutral;
  const char* szCode;
  int32_t lLanguageId;
  uint32_t uiCodePage;
  const char* szFolder;
  const char* szIso;
  uint16_t u16Twain;
  uint8_t u8Rtl;
};

extern const OsLanguageLookup s_oslanguagelookup[kLanguageRows];

// Registration states, one per row.
enum : uint8_t {
  LANGUAGE_STATE_USABLE = 0,
  LANGUAGE_STATE_VARIANT = 1,
  LANGUAGE_STATE_REGISTERED = 2,
  LANGUAGE_STATE_NOTREGISTERED = 3,
  LANGUAGE_STATE_NOTALLOWED = 4,
};
extern uint8_t s_au8languagestate[kLanguageRows];

}  // namespace coslocale
