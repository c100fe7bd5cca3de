/*
 * Exercises the language table and the locale object: choosing a language, registering languages,
 * fall-back order, and conversion between UTF-8, UTF-16 and code pages. The numbers expected for
 * languages are row indices of s_oslanguagelookup, so 39 is en_usa and 65 is de_deu. The row
 * states, the computed default and the configuration belong to the process rather than to one
 * object. The fixture therefore resets them around each test, and a test that changes the default
 * or the supported list sets it before the call that reads it. Expected log texts are part of the
 * checks, because several calls answer success although they refused a language.
 */
#include "os_coslocale.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The language tables are checked directly.
#include "internal/core/coslocale_cfg.h"
#include "internal/core/coslocale_table.h"
#include "os_cosglobals.h"
#include "test_log.h"

using coslocale::s_au8languagestate;
using coslocale::s_oslanguagelookup;

namespace {

// Saves the locale variables and gives each test a plain "C" locale.
class EnvGuard {
 public:
  // An absent variable is kept as nullopt, not as an empty text, so the destructor can tell "was
  // not set" from "was set to nothing". The value is copied into a std::string before unsetenv,
  // because the pointer from getenv need not stay valid afterwards. LANG gets its "C" after the
  // loop, since the loop clears it as well.
  EnvGuard() {
    for (const char* sz : kNames) {
      const char* szValue = std::getenv(sz);
      m_saved.push_back(szValue ? std::optional<std::string>(szValue) : std::nullopt);
      unsetenv(sz);
    }
    setenv("LANG", "C", 1);
  }
  ~EnvGuard() {
    // m_saved was filled in the order of kNames, so the same index pairs a value with its name.
    for (size_t i = 0; i < m_saved.size(); ++i) {
      if (m_saved[i]) {
        setenv(kNames[i], m_saved[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LC_MEASUREMENT", "LANG"};
  std::vector<std::optional<std::string>> m_saved;
};

// Gives each test its own COsLocale on default configuration and fresh process state. SetUp
// creates the object last, so it starts from state that is already reset. TearDown releases it
// first and then resets again, which keeps a supported list or a registration from reaching the
// next test.
class Locale : public ::testing::Test {
 protected:
  void SetUp() override {
    coslocale::s_cfgstandin = coslocale::CfgStandIn();
    coslocale::ResetProcessState();
    m_plocale = std::make_unique<COsLocale>();
  }
  void TearDown() override {
    m_plocale.reset();
    coslocale::s_cfgstandin = coslocale::CfgStandIn();
    coslocale::ResetProcessState();
  }
  // A fresh object, so the interface language is looked up again.
  void Renew() {
    // Without this reset the assignment would build the new object while the old one still exists,
    // leaving two objects alive around the single g_poslocale.
    m_plocale.reset();
    m_plocale = std::make_unique<COsLocale>();
  }
  COsLocale& L() { return *m_plocale; }

  // Members are built in this order and destroyed in reverse, so the environment is plain before
  // the memory manager and the log start, and it is restored after they are gone.
  EnvGuard m_env;
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  std::unique_ptr<COsLocale> m_plocale;
};

// ---------------------------------------------------------------- the table

void ExpectRow(int a_i, int a_iNeutral, const char* a_szCode, int a_iId, unsigned a_uCodePage, const char* a_szFolder,
               const char* a_szIso, int a_iTwain, int a_iRtl) {
  // Adds the row index to a failure message, which would otherwise show just the two differing
  // values.
  SCOPED_TRACE(a_i);
  const auto& row = s_oslanguagelookup[a_i];
  EXPECT_EQ(a_iNeutral, row.i32Neutral);
  EXPECT_STREQ(a_szCode, row.szCode);
  EXPECT_EQ(a_iId, row.lLanguageId);
  EXPECT_EQ(a_uCodePage, row.uiCodePage);
  EXPECT_STREQ(a_szFolder, row.szFolder);
  EXPECT_STREQ(a_szIso, row.szIso);
  EXPECT_EQ(a_iTwain, row.u16Twain);
  EXPECT_EQ(a_iRtl, row.u8Rtl);
}

TEST(LocaleTable, RowsHoldTheirStoredTexts) {
  // The second argument is the index of the row's neutral. Rows 0, 1 and 2 give their own index
  // and so are neutrals themselves.
  ExpectRow(0, 0, "", 0x0000, 9999, "", "", 16384, 0);
  ExpectRow(1, 1, "auto", 0x0000, 9999, "", "", 65535, 0);
  ExpectRow(2, 2, "af_zaf", 0x0436, 1252, "Afrikaans", "af-ZA", 14, 0);
  // A row that exists for its TWAIN value 28: it has no Windows id, folder or ISO text, but it
  // keeps the code page and the right-to-left flag, and it belongs to the group of row 4.
  ExpectRow(16, 4, "twain_ar_arb", 0x0000, 1256, "", "", 28, 1);
  ExpectRow(39, 39, "en_usa", 0x0409, 1252, "English", "en-US", 2, 0);
  // A variant: row 41 points back to its neutral, row 39.
  ExpectRow(41, 39, "en_blz", 0x2809, 1252, "English_Belize", "en-BZ", 16386, 0);
  // Odd texts are kept as stored.
  ExpectRow(58, 58, "fi_fin", 0x040B, 1252, "Finnish", "fi-FL", 4, 0);
  ExpectRow(91, 91, "ru_rus", 0x0419, 1251, "Russian", "ru_RU", 78, 0);
  // The blank at the end of the ISO text is part of the stored value, and EXPECT_STREQ compares it
  // too.
  ExpectRow(97, 96, "sr_latn_bih", 0x181A, 1250, "Serbian_LatinBosnia", "sr-Latn-BA ", 16463, 0);
  ExpectRow(127, 127, "uk_ukr", 0x0422, 1251, "Ukranian", "uk-UA", 86, 0);
  ExpectRow(130, 130, "vi_vnm", 0x042A, 1258, "Vietnamese", "vi-VN", 113, 0);
  ExpectRow(131, 131, "", 0x0000, 9999, "", "", 16384, 0);
}

// Scans the table once, with iNeutral holding the latest row that names itself. Each row after it
// must point back to it, so a group is one unbroken run. With 65 as neutral, rows 66 to 69 must
// hold 65. The registration and fall-back tests rely on such runs.
TEST(LocaleTable, EveryNeutralIsFollowedByItsVariants) {
  // No row has index -1, so a variant placed before the first neutral would fail the comparison.
  int iNeutral = -1;
  int iRtlRows = 0;
  for (int i = 0; i < coslocale::kLanguageRows; ++i) {
    SCOPED_TRACE(i);
    const auto& row = s_oslanguagelookup[i];
    if (row.i32Neutral == i) {
      iNeutral = i;
    } else {
      EXPECT_EQ(iNeutral, row.i32Neutral);
      EXPECT_EQ(row.i32Neutral, s_oslanguagelookup[row.i32Neutral].i32Neutral) << "a variant's neutral names itself";
    }
    // The 6 is the length of "twain_". These rows have no folder name, which is why registration
    // by folder leaves them out.
    if (std::strncmp(row.szCode, "twain_", 6) == 0) {
      EXPECT_EQ(0, row.lLanguageId);
      EXPECT_STREQ("", row.szFolder);
    }
    // The flag is 0 or 1, so the sum counts right-to-left rows. Arabic gives 17 of them, because
    // rows 4 to 20 are counted with both ends.
    iRtlRows += row.u8Rtl;
  }
  // Arabic 4..20, Hebrew, Persian, Urdu and its variant.
  EXPECT_EQ(17 + 1 + 1 + 2, iRtlRows);
}

// ---------------------------------------------------------------- selection

TEST_F(Locale, DefaultIsEnglishUsaUnlessConfigured) {
  EXPECT_EQ(OS_LANGUAGE_EN_USA, OsLocaleGetDefaultLanguage());
  EXPECT_STREQ("en_usa", L().GetLanguageCode());
  EXPECT_EQ(&L(), g_poslocale);

  // The default is kept once computed, so each new configured value needs this reset before it
  // takes effect. "FR_FRA" finds row 59, which shows that the code is compared without regard to
  // case.
  coslocale::ResetProcessState();
  coslocale::s_cfgstandin.szDefaultLanguageOnNoMatch = "FR_FRA";
  EXPECT_EQ(59, OsLocaleGetDefaultLanguage());
  // Computed once: a later change is not seen.
  coslocale::s_cfgstandin.szDefaultLanguageOnNoMatch = "de_deu";
  EXPECT_EQ(59, OsLocaleGetDefaultLanguage());

  coslocale::ResetProcessState();
  // An unknown configured code is logged and replaced by en_usa, so the caller still gets a usable
  // row.
  coslocale::s_cfgstandin.szDefaultLanguageOnNoMatch = "xx_yyy";
  EXPECT_EQ(OS_LANGUAGE_EN_USA, OsLocaleGetDefaultLanguage());
  EXPECT_TRUE(m_log.Has("GetLanguageId: not found (xx_yyy)..."));
}

TEST_F(Locale, SetLanguageByCode) {
  struct Case {
    const char* szCode;
    int iExpected;
  };
  const Case acase[] = {{"de_deu", 65}, {"DE_AUT", 66}, {"pt_prt", 89}, {"he_isr", 71}, {"vi_vnm", 130}};
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szCode);
    EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage(c.szCode));
    // With null, GetLanguageId answers the selected row; with a code, it looks that code up. After
    // a successful selection both must agree, as with "DE_AUT", which gives 66 either way.
    EXPECT_EQ(c.iExpected, L().GetLanguageId(nullptr));
    EXPECT_EQ(c.iExpected, L().GetLanguageId(c.szCode));
  }
  // Both an unknown code and a null one fail. Row 130, selected by the last case of the loop,
  // stays in force.
  EXPECT_EQ(OS_STS_FAIL, L().SetLanguage("xx_yyy"));
  EXPECT_EQ(OS_STS_FAIL, L().SetLanguage(nullptr));
  EXPECT_TRUE(m_log.Has("SetLanguage could not find language xx_yyy"));
  EXPECT_EQ(130, L().GetLanguageId(nullptr)) << "a failed selection keeps the language";
  EXPECT_EQ(OS_LANGUAGE_NONE, L().GetLanguageId("nope"));
  EXPECT_TRUE(m_log.Has("GetLanguageId: not found (nope)..."));
}

TEST_F(Locale, SetLanguageFromTwain) {
  // The argument is searched in the TWAIN column: 2 belongs to row 39 and 16386 to row 41.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageFromTwain(2));
  EXPECT_EQ(39, L().GetLanguageId(nullptr));
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageFromTwain(16386));
  EXPECT_EQ(41, L().GetLanguageId(nullptr));
  EXPECT_STREQ("en_blz", L().GetLanguageCode());
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageFromTwain(28));  // the TWAIN-only Arabic row
  EXPECT_EQ(16, L().GetLanguageId(nullptr));
  // No row has this TWAIN value. Rows such as 0 and 1 hold 9999 as their code page, but that
  // column is not searched.
  EXPECT_EQ(OS_STS_FAIL, L().SetLanguageFromTwain(9999));
  EXPECT_TRUE(m_log.Has("SetLanguageFromTwain could not find TWAIN language 9999"));
}

TEST_F(Locale, SetLanguageByIndexBounds) {
  // OS_LANGUAGE_LAST can still be selected, while OS_LANGUAGE_END and negative values are refused.
  // Both refusals log the same text, hence the count of two.
  EXPECT_EQ(OS_STS_BADARG, L().SetLanguageByIndex(OS_LANGUAGE_END));
  EXPECT_EQ(OS_STS_BADARG, L().SetLanguageByIndex(static_cast<EOSLANGUAGE>(-1)));
  EXPECT_EQ(2, m_log.Count("SetLanguage bad arg..."));
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageByIndex(OS_LANGUAGE_LAST));
  EXPECT_EQ(OS_LANGUAGE_LAST, L().GetLanguageId(nullptr));
  // Selecting the current row again is a success that leaves just a log line, here with row 130.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageByIndex(OS_LANGUAGE_LAST));
  EXPECT_TRUE(m_log.Has("SetLanguage already 130"));
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageByIndex(static_cast<EOSLANGUAGE>(2)));
  EXPECT_STREQ("af_zaf", L().GetLanguageCode());
  // 0 means the interface language, which the plain locale leaves at the default.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguageByIndex(OS_LANGUAGE_NONE));
  EXPECT_EQ(OS_LANGUAGE_EN_USA, L().GetLanguageId(nullptr));
}

TEST_F(Locale, AutomaticFromTheUserLocale) {
  struct Case {
    const char* szLcAll;
    const char* szLcMessages;
    const char* szLang;
    int iExpected;
  };
  // A null entry means that the variable is unset. The encoding after the dot does not change the
  // row, but a modifier can: sr_RS gives row 95 without "@latin" and row 99 with it.
  const Case acase[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 65},
      {nullptr, "fr_CA.UTF-8", "de_DE.UTF-8", 61},  // LC_MESSAGES before LANG
      {"it_CH.UTF-8", "fr_CA.UTF-8", "de_DE", 77},  // LC_ALL before both
      {nullptr, nullptr, "es_CU.UTF-8", 102},       // no such row: primary language only
      {nullptr, nullptr, "ja_JP.eucJP", 78},
      {nullptr, nullptr, "zh_TW.UTF-8", 30},
      {nullptr, nullptr, "sr_RS.UTF-8@latin", 99},
      {nullptr, nullptr, "sr_RS.UTF-8", 95},
      {nullptr, nullptr, "ru_RU.UTF-8", 91},
      {nullptr, nullptr, "C.UTF-8", 39},
      {nullptr, nullptr, "tlh_XX", 39},  // unknown language: the default
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szLang);
    // A null has to unset the variable. Otherwise LC_ALL=it_CH from the third case would stay in
    // force and win over LANG in the cases after it.
    auto put = [](const char* szName, const char* szValue) {
      if (szValue) {
        setenv(szName, szValue, 1);
      } else {
        unsetenv(szName);
      }
    };
    put("LC_ALL", c.szLcAll);
    put("LC_MESSAGES", c.szLcMessages);
    put("LANG", c.szLang);
    // The object keeps the interface language it found first, so without a new one the later cases
    // would still answer 65 from the first case.
    Renew();
    // "auto" has its own row 1, but selecting it yields the row of the interface language, so
    // GetLanguageId answers 65 and not 1.
    EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("auto"));
    EXPECT_EQ(c.iExpected, L().GetLanguageId(nullptr));
  }
  // The interface language is looked up once per object.
  setenv("LANG", "de_DE.UTF-8", 1);
  Renew();
  EXPECT_EQ(65, L().GetCurrentLanguage());
  // A changed variable is not noticed by an object that has already looked: it still answers 65
  // and logs that the language is set.
  setenv("LANG", "fr_FR.UTF-8", 1);
  EXPECT_EQ(65, L().GetCurrentLanguage());
  EXPECT_TRUE(m_log.Has("GetCurrentLanguage: already set to 65"));
}

TEST_F(Locale, SupportedLanguagesAllowANeutralWithItsVariants) {
  // Listing pt_bra also lets in pt_prt, row 89, because the list works on whole groups. Rows 87
  // and 90 show that the permission stops at the group's ends.
  coslocale::s_cfgstandin.szSupportedLanguages = "pt_bra";
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("pt_prt"));
  EXPECT_EQ(89, L().GetLanguageId(nullptr));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTALLOWED, s_au8languagestate[87]);
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTALLOWED, s_au8languagestate[90]);

  // The earlier list has already been turned into row states, so the process state must be reset
  // before another list can apply.
  coslocale::ResetProcessState();
  coslocale::s_cfgstandin.szSupportedLanguages = "de_deu,xx_yyy";
  Renew();
  // A language that is not allowed gives no error. The call succeeds and the selection lands on
  // the default, so a caller has to read the language back to see what it got.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("pt_prt"));
  EXPECT_EQ(OS_LANGUAGE_EN_USA, L().GetLanguageId(nullptr)) << "the default, although not listed";
  EXPECT_TRUE(m_log.Has("LanguageTableReset: no neutral langauge for xx_yyy"));
  // de_deu is listed, so its variant in row 69 can be selected; the unknown xx_yyy beside it was
  // logged and did no harm to the rest.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_che"));
  EXPECT_EQ(69, L().GetLanguageId(nullptr));
}

// ---------------------------------------------------------------- registration

TEST_F(Locale, RegisterANeutralWithItsVariants) {
  // True as the last argument starts a registration, after which rows left out are NOTREGISTERED.
  // A later call with false adds to it, as FallbacksSkipUnregisteredVariants does with fr_che.
  EXPECT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("de_deu", OS_LOCALE_REGISTER_SUBLANGS, true));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_REGISTERED, s_au8languagestate[65]);
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTREGISTERED, s_au8languagestate[59]);
  std::vector<int> registered;
  // OS_LANGUAGE_NONE both starts the walk and ends it. Each answer is passed back in to get the
  // next registered row, in ascending order.
  for (EOSLANGUAGE e = GetRegisteredLanguage(OS_LANGUAGE_NONE); e != OS_LANGUAGE_NONE; e = GetRegisteredLanguage(e)) {
    registered.push_back(e);
  }
  EXPECT_EQ((std::vector<int>{65, 66, 67, 68, 69}), registered);
  EXPECT_TRUE(m_log.Has("RegisterLanguage: include sublang at 66 (de_aut)"));
  EXPECT_EQ(OS_LANGUAGE_NONE, GetRegisteredLanguage(static_cast<EOSLANGUAGE>(131)));
  EXPECT_TRUE(m_log.Has("GetRegisteredLanguage bad arg (131)..."));

  // A variant included with its neutral answers the neutral's code.
  EXPECT_STREQ("de_deu", L().GetLanguageGlossan(static_cast<EOSLANGUAGE>(66)));
  // Row 60 is a variant of row 59, and neither is registered. The log names the neutral that was
  // tried, and the answer is the default's code.
  EXPECT_STREQ("en_usa", L().GetLanguageGlossan(static_cast<EOSLANGUAGE>(60)));
  EXPECT_TRUE(m_log.Has("GetLanguageGlossan: language not supported 59"));
  // The first selection's reset does not undo the registration.
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("fr_bel"));
  // fr_bel and its neutral are both unregistered, so the default is taken, although row 39 is not
  // registered either.
  EXPECT_EQ(OS_LANGUAGE_EN_USA, L().GetLanguageId(nullptr));
  EXPECT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_lie"));
  EXPECT_EQ(67, L().GetLanguageId(nullptr));
}

TEST_F(Locale, RegisterChecksCodePageAndFolder) {
  // A row that fails the code page check does not make the call fail. Just the row's state and the
  // log show that as_ind was left out.
  EXPECT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("as_ind", OS_LOCALE_REGISTER_CODEPAGE, true));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTREGISTERED, s_au8languagestate[21]);
  EXPECT_TRUE(m_log.Has("RegisterLanguage: not a valid code page"));
  // By folder name; the TWAIN-only row has none and is left out.
  EXPECT_EQ(OS_STS_SUCCESS,
            L().RegisterLanguage("korean", OS_LOCALE_REGISTER_FOLDER | OS_LOCALE_REGISTER_SUBLANGS, false));
  // Row 80 lies in the group of row 79, but it has no folder name to register, so it is passed
  // over while its neutral is accepted.
  EXPECT_EQ(coslocale::LANGUAGE_STATE_REGISTERED, s_au8languagestate[79]);
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTREGISTERED, s_au8languagestate[80]);
  EXPECT_TRUE(m_log.Has("RegisterLanguage: sublang 79's documentation name is blank"));
  // A variant alone does not pull in its neighbours.
  EXPECT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("es_mex", OS_LOCALE_REGISTER_SUBLANGS, false));
  // OS_LOCALE_REGISTER_SUBLANGS takes in a whole group only when it starts from the neutral.
  // es_mex is a variant, so row 112 stays as it was.
  EXPECT_TRUE(m_log.Has("RegisterLanguage: at sublangs, so we are done"));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTREGISTERED, s_au8languagestate[112]);

  // An unknown code is a bad argument here, whereas SetLanguage answers OS_STS_FAIL for one.
  EXPECT_EQ(OS_STS_BADARG, L().RegisterLanguage("xx_yyy", 0, false));
  EXPECT_TRUE(m_log.Has("RegisterLanguage not found (xx_yyy)..."));
  EXPECT_EQ(OS_STS_BADARG, L().RegisterLanguageByIndex(static_cast<EOSLANGUAGE>(132), 0, false));
  EXPECT_TRUE(m_log.Has("RegisterLanguage bad arg (132)..."));
}

TEST_F(Locale, RegisterRespectsTheSupportedList) {
  coslocale::s_cfgstandin.szSupportedLanguages = "fr_fra";
  // Registering cannot lift the supported list: the call succeeds, but row 65 stays NOTALLOWED.
  EXPECT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("de_deu", 0, true));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTALLOWED, s_au8languagestate[65]);
  EXPECT_TRUE(m_log.Has("RegisterLanguage: not allowed"));
  EXPECT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("fr_fra", 0, false));
  EXPECT_EQ(coslocale::LANGUAGE_STATE_REGISTERED, s_au8languagestate[59]);
  // The list allows the whole French group, so row 60 is NOTREGISTERED and not NOTALLOWED. It is
  // unregistered because the call named the neutral without the flag for its variants.
  EXPECT_EQ(coslocale::LANGUAGE_STATE_NOTREGISTERED, s_au8languagestate[60]);
}

TEST_F(Locale, CheckLanguageAndNeutral) {
  ASSERT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("de_deu", 0, true));
  const char* sz = "";
  EXPECT_EQ(65, CheckLanguageAndNeutral("de_deu", false, &sz));
  EXPECT_STREQ("de_deu", sz);
  sz = "";
  // de_aut itself is not registered. With true as second argument the check goes on to its neutral
  // and answers row 65 with that row's code; with false, as further down, it stops at
  // OS_LANGUAGE_NONE.
  EXPECT_EQ(65, CheckLanguageAndNeutral("de_aut", true, &sz));
  EXPECT_STREQ("de_deu", sz);
  EXPECT_TRUE(m_log.Has("CheckLanguageAndNeutral: neutral is supported (65)"));
  EXPECT_EQ(OS_LANGUAGE_NONE, CheckLanguageAndNeutral("de_aut", false, nullptr));
  EXPECT_EQ(OS_LANGUAGE_NONE, CheckLanguageAndNeutral("fr_fra", true, nullptr));
  EXPECT_TRUE(m_log.Has("CheckLanguageAndNeutral: at neutral and it is not supported"));
  EXPECT_EQ(OS_LANGUAGE_NONE, CheckLanguageAndNeutral("xx", true, nullptr));
  EXPECT_TRUE(m_log.Has("CheckLanguageAndNeutral not found (xx)..."));
  // A pointer to a null text is a bad argument even for the registered row 65, so callers must
  // preset the text, as the "" above does. A null pointer in its place is accepted. Row 131 is
  // refused for its index, which makes two log lines.
  sz = nullptr;
  EXPECT_EQ(OS_LANGUAGE_NONE, CheckLanguageAndNeutralByIndex(static_cast<EOSLANGUAGE>(65), true, &sz));
  EXPECT_EQ(OS_LANGUAGE_NONE, CheckLanguageAndNeutralByIndex(static_cast<EOSLANGUAGE>(131), true, nullptr));
  EXPECT_EQ(2, m_log.Count("CheckLanguageAndNeutral bad arg ("));
}

// ---------------------------------------------------------------- fall-backs

std::vector<int> Fallbacks(COsLocale& a_locale, int a_iMode) {
  // Collects the list by asking for entry 0, 1, 2 and so on until OS_LANGUAGE_NONE. The limit of
  // 140 is above the highest row, so a list that did not end would fail the comparison and not
  // hang the test.
  std::vector<int> v;
  for (int i = 0; i < 140; ++i) {
    EOSLANGUAGE e = a_locale.GetFallbackLanguage(i, a_iMode);
    if (e == OS_LANGUAGE_NONE) break;
    v.push_back(e);
  }
  return v;
}

TEST_F(Locale, FallbacksOfAVariant) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_aut"));
  // The modes build on each other: 0 gives the selected row and its neutral, 1 adds the other
  // variants of the group, and 2 adds the default, row 39. A row already given is not repeated, so
  // 66 does not come again after 65.
  EXPECT_EQ((std::vector<int>{66, 65}), Fallbacks(L(), 0));
  EXPECT_EQ((std::vector<int>{66, 65, 67, 68, 69}), Fallbacks(L(), 1));
  EXPECT_EQ((std::vector<int>{66, 65, 67, 68, 69, 39}), Fallbacks(L(), 2));
  // The first argument is the position in the list of the given mode: position 1 is row 65,
  // position 2 is row 67, and position 5 of mode 2 is row 39. Positions outside the list give
  // null.
  EXPECT_STREQ("German", L().GetFallbackFolder(1, 0));
  EXPECT_STREQ("de-LI", L().GetFallbackIso(2, 2));
  EXPECT_STREQ("en_usa", L().GetFallbackCode(5, 2));
  EXPECT_EQ(nullptr, L().GetFallbackCode(6, 2));
  EXPECT_EQ(nullptr, L().GetFallbackFolder(-1, 2));
}

TEST_F(Locale, FallbacksOfANeutralAndOfTheDefaultGroup) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("it_ita"));
  // A selected neutral is its own neutral and appears once.
  EXPECT_EQ((std::vector<int>{76}), Fallbacks(L(), 0));
  EXPECT_EQ((std::vector<int>{76, 77, 39}), Fallbacks(L(), 2));
  // The neutral is the default: it is not repeated at the end.
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("en_gbr"));
  std::vector<int> v = Fallbacks(L(), 2);
  // The English group runs from row 39 to row 55, which makes 17 rows. en_gbr, row 53, moves to
  // the front and its neutral follows. The ASSERT protects the indexing below.
  ASSERT_EQ(17u, v.size());
  EXPECT_EQ(53, v[0]);
  EXPECT_EQ(39, v[1]);
  EXPECT_EQ(40, v[2]);
  EXPECT_EQ(55, v.back());
}

TEST_F(Locale, FallbacksSkipUnregisteredVariants) {
  ASSERT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("fr_fra", 0, true));
  ASSERT_EQ(OS_STS_SUCCESS, L().RegisterLanguage("fr_che", 0, false));
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("fr_che"));
  // The variants between 59 and 64 are unregistered and drop out. The default still closes the
  // list, although it was not registered.
  EXPECT_EQ((std::vector<int>{64, 59, 39}), Fallbacks(L(), 2));
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("fr_can"));  // not registered: its neutral
  EXPECT_EQ(59, L().GetLanguageId(nullptr));
  EXPECT_EQ((std::vector<int>{59, 64, 39}), Fallbacks(L(), 2));
}

// ---------------------------------------------------------------- queries

TEST_F(Locale, LanguageInfoXml) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("he_isr"));
  EXPECT_STREQ(
      "\t\t<languageinfo>\n\t\t\t<language>he_isr</language>\n\t\t\t<languagefolder><![CDATA[Hebrew]]></"
      "languagefolder>\n"
      "\t\t\t<languageiso>he-IL</languageiso>\n\t\t\t<languageneutral>he_isr</languageneutral>\n"
      "\t\t\t<languagertl>true</languagertl>\n\t\t</languageinfo>\n",
      L().LanguageInfoXml());
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("ru_rus"));
  std::string str = L().LanguageInfoXml();
  // The ISO text goes out exactly as the table stores it, here with an underscore.
  EXPECT_NE(std::string::npos, str.find("<languageiso>ru_RU</languageiso>"));
  EXPECT_NE(std::string::npos, str.find("<languagertl>false</languagertl>"));
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_che"));
  str = L().LanguageInfoXml();
  // For a variant, code and folder are its own, and just languageneutral names the group's
  // neutral.
  EXPECT_NE(std::string::npos, str.find("<language>de_che</language>"));
  EXPECT_NE(std::string::npos, str.find("<languagefolder><![CDATA[German_Switzerland]]></languagefolder>"));
  EXPECT_NE(std::string::npos, str.find("<languageneutral>de_deu</languageneutral>"));
}

TEST_F(Locale, RtlWindowsIdsAndListMatch) {
  EXPECT_EQ(1, L().GetLanguageRtl("ar_egy"));
  EXPECT_EQ(1, L().GetLanguageRtl("UR_IND"));
  EXPECT_EQ(0, L().GetLanguageRtl("de_deu"));
  // Null asks about the current language. It answers 0 here and 1 once fa_irn is selected below.
  // An unknown code also gives 0, so that result alone does not prove a left-to-right language.
  EXPECT_EQ(0, L().GetLanguageRtl(nullptr));
  EXPECT_EQ(0, L().GetLanguageRtl("xx"));
  EXPECT_TRUE(m_log.Has("GetLanguageRtl: language not found xx"));
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("fa_irn"));
  EXPECT_EQ(1, L().GetLanguageRtl(nullptr));

  // With false the row's own id is returned, with true that of its neutral: 0x0C07 against 0x0407
  // for row 66. OS_LANGUAGE_NONE stands for the current language, which is fa_irn at this point.
  EXPECT_EQ(0x0C07, L().GetWindowsLanguageId(false, static_cast<EOSLANGUAGE>(66)));
  EXPECT_EQ(0x0407, L().GetWindowsLanguageId(true, static_cast<EOSLANGUAGE>(66)));
  EXPECT_EQ(0x0429, L().GetWindowsLanguageId(false, OS_LANGUAGE_NONE));

  // Entries are separated by semicolons and compared, without regard to case, with the start of
  // the code, so "DE_" matches "de_aut".
  EXPECT_TRUE(OsLocaleListMatch("fr;;DE_", "de_aut"));
  EXPECT_TRUE(OsLocaleListMatch("en_usa", "EN_USA_extra"));
  EXPECT_FALSE(OsLocaleListMatch("fr;de_", "it_ita"));
  // Empty entries are skipped; taken as prefixes they would match every code.
  EXPECT_FALSE(OsLocaleListMatch(";;", "anything"));
  EXPECT_FALSE(OsLocaleListMatch("de", "d"));
}

TEST_F(Locale, Measurement) {
  // The variable is read at each call, so the same object follows the change from 2 to 1 without
  // Renew. A forced value then wins over the environment in both directions.
  setenv("LC_MEASUREMENT", "en_US.UTF-8", 1);
  EXPECT_EQ(2, L().GetMeasurement());
  setenv("LC_MEASUREMENT", "de_DE.UTF-8", 1);
  EXPECT_EQ(1, L().GetMeasurement());
  coslocale::s_cfgstandin.lForceMeasurement = 2;
  EXPECT_EQ(2, L().GetMeasurement());
  setenv("LC_MEASUREMENT", "en_US.UTF-8", 1);
  coslocale::s_cfgstandin.lForceMeasurement = 1;
  EXPECT_EQ(1, L().GetMeasurement());
}

// ---------------------------------------------------------------- UTF-8 and UTF-16

const char kUtf8[] = "a\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, euro sign, U+1F600
// The same three characters take 1 + 3 + 4 = 8 bytes in UTF-8 and 1 + 1 + 2 = 4 units in UTF-16.
// The copies below return one more, because they count the terminator.
const char16_t kUtf16[] = u"a\u20AC\U0001F600";

TEST_F(Locale, Utf8AndUtf16RoundTrip) {
  char16_t wsz[16];
  ASSERT_EQ(5, CopyStringFromUtf8(wsz, 16, kUtf8));
  EXPECT_EQ(std::u16string(kUtf16), std::u16string(wsz));
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D, and its lower ten,
  // 0x200, give 0xDE00.
  EXPECT_EQ(0xD83D, wsz[2]);
  EXPECT_EQ(0xDE00, wsz[3]);
  char sz[16];
  ASSERT_EQ(9, CopyUtf8FromUnicode(sz, sizeof(sz), wsz, -1));
  EXPECT_STREQ(kUtf8, sz);
  // Counted lengths stop where they say; a pair cut in half is no character.
  EXPECT_EQ(5, CopyUtf8FromUnicode(sz, sizeof(sz), kUtf16, 2));
  EXPECT_STREQ("a\xE2\x82\xAC", sz);
  EXPECT_EQ(8, Utf8LengthFromUnicode(kUtf16, -1));
  // A null destination of size 0 just measures, and the result leaves the terminator out: 8 and
  // not 9.
  EXPECT_EQ(8, CopyUtf8FromUnicode(nullptr, 0, kUtf16, -1));
  EXPECT_EQ(4, Utf8LengthFromUnicode(kUtf16, 2));
  // Three units end in the middle of the pair. The lone half counts as U+FFFD, which takes three
  // bytes: 1 + 3 + 3 = 7.
  EXPECT_EQ(7, Utf8LengthFromUnicode(kUtf16, 3));
  EXPECT_EQ(0, Utf8LengthFromUnicode(u"", -1));
  EXPECT_EQ(0, CopyUtf8FromUnicode(sz, sizeof(sz), u"", -1));
  EXPECT_EQ(0, CopyUtf8FromUnicode(sz, sizeof(sz), kUtf16, 0));
  EXPECT_STREQ("", sz);
  // An empty source gives 1 in this direction, the terminator, but 0 in the other, where 0 also
  // means failure.
  EXPECT_EQ(1, CopyStringFromUtf8(wsz, 16, ""));
  EXPECT_EQ(0, wsz[0]);
}

TEST_F(Locale, Utf8AndUtf16BoundedDestinations) {
  char16_t wsz[8] = u"xxxxxxx";
  EXPECT_EQ(0, CopyStringFromUtf8(wsz, 4, kUtf8));  // needs 5 units
  EXPECT_EQ(0, wsz[0]);
  EXPECT_EQ(u'x', wsz[4]) << "nothing past the given size";
  EXPECT_TRUE(m_log.Has("CopyStringFromUtf8 failed <"));
  EXPECT_EQ(5, CopyStringFromUtf8(wsz, 5, kUtf8));
  // "ab" and the pair need four units plus the terminator, so size 3 fails and the text is
  // emptied, not cut after "ab".
  EXPECT_EQ(0, CopyStringFromUtf8(wsz, 3, "ab\xF0\x9F\x98\x80"));  // the pair does not fit
  EXPECT_EQ(0, wsz[0]);

  char sz[12];
  std::memset(sz, 'x', sizeof(sz));
  // The eight bytes of text would fit exactly, but the terminator would not. The log gives four
  // source units and nine bytes needed.
  EXPECT_EQ(0, CopyUtf8FromUnicode(sz, 8, kUtf16, -1));
  EXPECT_EQ(0, sz[0]);
  EXPECT_EQ('x', sz[8]);
  EXPECT_TRUE(m_log.Has("WideCharToMultiByte failed...s=4 d=9"));
  EXPECT_EQ(9, CopyUtf8FromUnicode(sz, 9, kUtf16, -1));
  EXPECT_STREQ(kUtf8, sz);
}

TEST_F(Locale, Utf8AndUtf16InvalidInput) {
  // In turn: a lead byte without its continuation, an overlong form, an encoded surrogate, a value
  // above U+10FFFF, and a sequence that breaks off. The last one shows that the good "ok" before
  // the error is not kept.
  const char* const aszBad[] = {"\xC3\x28", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82"};
  for (const char* szBad : aszBad) {
    char16_t wsz[16] = u"xx";
    EXPECT_EQ(0, CopyStringFromUtf8(wsz, 16, szBad));
    EXPECT_EQ(0, wsz[0]);
  }
  EXPECT_EQ(0, CopyStringFromUtf8(nullptr, 16, "a"));
  // Lone surrogates become U+FFFD.
  char sz[16];
  const char16_t awsz[] = {0xD800, u'x', 0xDC00, 0};
  // Each lone surrogate becomes three bytes, so 3 + 1 + 3 and the terminator make 8. Bad UTF-16 is
  // thus replaced, while bad UTF-8 is refused as a whole.
  EXPECT_EQ(8, CopyUtf8FromUnicode(sz, sizeof(sz), awsz, -1));
  EXPECT_STREQ("\xEF\xBF\xBDx\xEF\xBF\xBD", sz);
}

// ---------------------------------------------------------------- code pages

TEST_F(Locale, CodePage1252) {
  // The selected language decides the code page of the conversions below: the row of de_deu uses
  // 1252.
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_deu"));
  char sz[16];
  EXPECT_EQ(8, L().CopyStringFromUnicode(sz, sizeof(sz), u"Gr\u00F6\u00DFe \u20AC"));
  // The literal is split because a hex escape takes in every hex digit that follows; "\xDFe" would
  // be read as one value.
  EXPECT_STREQ(
      "Gr\xF6\xDF"
      "e \x80",
      sz);
  char16_t wsz[16];
  EXPECT_EQ(8, L().CopyUnicodeFromString(wsz, 16, sz));
  EXPECT_EQ(std::u16string(u"Gr\u00F6\u00DFe \u20AC"), std::u16string(wsz));
  EXPECT_EQ(8, L().CopyMultibyteFromUnicode(sz, sizeof(sz), wsz));
  EXPECT_EQ(8, L().CopyUnicodeFromMultibyte(wsz, 16, sz));

  // Two source bytes grow to 2 + 3 bytes of UTF-8 plus the terminator, so the destination must be
  // larger than the source.
  EXPECT_EQ(6, L().CopyUtf8FromAnsi(sz, sizeof(sz), "\xE4\x80"));
  EXPECT_STREQ("\xC3\xA4\xE2\x82\xAC", sz);
  EXPECT_EQ(3, L().CopyAnsiFromUtf8(sz, sizeof(sz), "\xC3\xA4\xE2\x82\xAC"));
  EXPECT_STREQ("\xE4\x80", sz);
  // Characters the code page lacks become '?', as the system's conversion does.
  EXPECT_EQ(3, L().CopyStringFromUnicode(sz, sizeof(sz), u"\u65E5\U0001F600"));
  // The emoji is two UTF-16 units but one character, so it gives a single '?'.
  EXPECT_STREQ("??", sz);
}

TEST_F(Locale, CodePage932) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("jp_jpn"));
  char sz[16];
  // Each of the two characters takes two bytes in code page 932, three in UTF-8 and one unit in
  // UTF-16. With the terminator that makes the 5, 7 and 3 expected here.
  EXPECT_EQ(5, L().CopyAnsiFromUtf8(sz, sizeof(sz), "\xE6\x97\xA5\xE6\x9C\xAC"));  // 日本
  EXPECT_STREQ("\x93\xFA\x96\x7B", sz);
  char szBack[16];
  EXPECT_EQ(7, L().CopyUtf8FromAnsi(szBack, sizeof(szBack), sz));
  EXPECT_STREQ("\xE6\x97\xA5\xE6\x9C\xAC", szBack);
  char16_t wsz[8];
  EXPECT_EQ(3, L().CopyUnicodeFromString(wsz, 8, sz));
  EXPECT_EQ(std::u16string(u"\u65E5\u672C"), std::u16string(wsz));
}

TEST_F(Locale, CodePageBoundsAndEmptySources) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("de_deu"));
  char sz[8];
  std::memset(sz, 'x', sizeof(sz));
  // On failure the first byte is cleared and nothing past the given size is written, as the 'x' at
  // index 5 shows. The log quotes the source as UTF-8.
  EXPECT_EQ(0, L().CopyStringFromUnicode(sz, 5, u"Gr\u00F6\u00DFe"));  // needs 6
  EXPECT_EQ(0, sz[0]);
  EXPECT_EQ('x', sz[5]);
  EXPECT_TRUE(
      m_log.Has("CopyStringFromUnicode failed <Gr\xC3\xB6\xC3\x9F"
                "e>"));
  EXPECT_EQ(6, L().CopyStringFromUnicode(sz, 6, u"Gr\u00F6\u00DFe"));
  char16_t wsz[4];
  EXPECT_EQ(0, L().CopyUnicodeFromString(wsz, 4, "abcd"));
  EXPECT_EQ(0, L().CopyUtf8FromAnsi(sz, 2, "\xE4"));  // two bytes and the terminator
  EXPECT_TRUE(m_log.Has("WideCharToMultiByte overflow...<"));
  EXPECT_EQ(0, L().CopyAnsiFromUtf8(sz, sizeof(sz), "\xC3\x28"));
  EXPECT_TRUE(m_log.Has("MultiByteToWideChar overflow...<"));

  // The two pairs differ on an empty source: the String functions answer 0, the same as a failure,
  // while the Multibyte functions answer 1 for the terminator.
  EXPECT_EQ(0, L().CopyUnicodeFromString(wsz, 4, ""));
  EXPECT_EQ(0, L().CopyStringFromUnicode(sz, sizeof(sz), u""));
  EXPECT_EQ(1, L().CopyUnicodeFromMultibyte(wsz, 4, ""));
  EXPECT_EQ(1, L().CopyMultibyteFromUnicode(sz, sizeof(sz), u""));

  EXPECT_EQ(4, L().CopyString(sz, sizeof(sz), "abc"));
  EXPECT_EQ(0, L().CopyString(sz, 3, "abc"));
}

TEST_F(Locale, LanguageWithoutCodePageFailsEveryConversion) {
  ASSERT_EQ(OS_STS_SUCCESS, L().SetLanguage("as_ind"));
  // Makes sure as_ind was really selected. Had the default been taken instead, its code page 1252
  // would let the conversions below succeed.
  ASSERT_EQ(21, L().GetLanguageId(nullptr));
  char sz[16];
  char16_t wsz[16];
  EXPECT_EQ(0, L().CopyUnicodeFromString(wsz, 16, "a"));
  EXPECT_EQ(0, L().CopyStringFromUnicode(sz, 16, u"a"));
  EXPECT_EQ(0, L().CopyUnicodeFromMultibyte(wsz, 16, "a"));
  EXPECT_EQ(0, L().CopyMultibyteFromUnicode(sz, 16, u"a"));
  EXPECT_EQ(0, L().CopyUtf8FromAnsi(sz, 16, "a"));
  EXPECT_EQ(0, L().CopyAnsiFromUtf8(sz, 16, "a"));
  EXPECT_TRUE(m_log.Has("CopyUnicodeFromString failed <a>"));
  EXPECT_TRUE(m_log.Has("CopyStringFromUnicode failed <a>"));
  EXPECT_TRUE(m_log.Has("CopyUnicodeFromMultibyte failed <a>"));
  EXPECT_TRUE(m_log.Has("CopyMultibyteFromUnicode failed <a>"));
  // CopyUtf8FromAnsi and CopyAnsiFromUtf8 log under the name of a conversion step and not under
  // their own, so a search for their names finds nothing.
  EXPECT_TRUE(m_log.Has("WideCharToMultiByte overflow...<a>"));
  EXPECT_TRUE(m_log.Has("MultiByteToWideChar overflow...<a>"));
  // UTF-8 and UTF-16 need no code page.
  EXPECT_EQ(2, CopyStringFromUtf8(wsz, 16, "a"));
}

}  // namespace
