// This program carries the BRAND and VERSION resources of tools/resources in
// its ELF section (attached after link by os_attach_resources).
#include "os_coscfgbrand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

// The brand members of the store's data are read directly.
#include "internal/cfg/coscfg_impl.h"
#include "os_coscfg.h"
#include "os_coscfgenv.h"
#include "os_cosfileops.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"

namespace {

// Holds an environment variable at a value, or unset when the value is null, for the life of the
// object. Nested objects for the same name unwind in reverse order, each putting back what it
// found.
class ScopedEnv {
 public:
  ScopedEnv(const char* a_szName, const char* a_szValue) : m_name(a_szName) {
    const char* sz = std::getenv(a_szName);
    // Unset and empty are kept apart, so that a variable that was missing is removed again instead
    // of being left empty.
    m_bHad = sz != nullptr;
    // The text is copied because the pointer from getenv may not survive a change of the
    // environment.
    if (m_bHad) m_old = sz;
    SetEnv(a_szName, a_szValue);
  }
  ~ScopedEnv() { SetEnv(m_name.c_str(), m_bHad ? m_old.c_str() : nullptr); }

 private:
  std::string m_name;
  std::string m_old;
  bool m_bHad = false;
};

// The first four fields are the parts of the dotted version that the last test of this file
// expects.
const char kVersion[7][16] = {"3", "7", "1", "42", "15", "6", "2024"};

// Offers two ways to test: a complete store from Make(), or a bare data block from Blank() on
// which the brand functions are called alone.
class BrandFixture : public ::testing::Test {
 protected:
  // QXR_COMPANYNAMESHORT would replace the whole brand resource, so it is unset here and set again
  // just in the test that needs it.
  BrandFixture()
      : m_envRoot("QXR_SHGETFOLDERPATH", m_dir.Path().c_str()), m_envShort("QXR_COMPANYNAMESHORT", nullptr) {}
  ~BrandFixture() override { delete m_poscfg; }

  COsCfg* Make() {
    delete m_poscfg;
    m_poscfg = new COsCfg("brandtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
    return m_poscfg;
  }
  // The shared const.ini where the store's folders put it.
  void WriteConstIni(const std::string& a_text) {
    // The probe store takes over g_poscfg, so the pointer is put back once the path is copied.
    COsCfg* pSaved = g_poscfg;
    std::string strPath;
    {
      COsCfg oscfgProbe("brandtest", OS_CFGENTITY_APPUTILITY, nullptr, kVersion, false, "");
      strPath = oscfgProbe.Get(OS_CFGSECTION_MAIN, OS_CFGTAG_CONST_INI_SHARED);
    }
    g_poscfg = pSaved;
    OsFileCreateDirectory(strPath.substr(0, strPath.rfind('/')).c_str(), nullptr);
    std::ofstream(strPath, std::ios::binary) << a_text;
  }
  // A zeroed store block, as a new store starts.
  static std::unique_ptr<OsCfgData> Blank() {
    auto p = std::make_unique<OsCfgData>();
    std::memset(p.get(), 0, sizeof(OsCfgData));
    return p;
  }
  // Does not clear the block first, so a second call shows what an earlier brand text leaves
  // behind.
  static void Apply(OsCfgData* a_p, const std::string& a_text) {
    SStrCpy(a_p->m_szBrand, sizeof(a_p->m_szBrand), a_text.c_str());
    OsCfgBrandApply(a_p);
  }

  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  ScopedEnv m_envRoot;
  ScopedEnv m_envShort;
  COsCfg* m_poscfg = nullptr;
};

TEST_F(BrandFixture, StoreTakesTheBrandSectionFromTheProgramsBrandResource) {
  COsCfg* poscfg = Make();
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAME), "Vorel Imaging Company");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COMPANYNAMESHORT), "Vorel");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_COPYRIGHT),
               "Copyright (c) Vorel Imaging Company. All rights reserved.");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_PRODUCTFAMILY), "Vorel Scan");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_URLSUPPORTMODEL), "https://support.vorel.example/models/");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SERVICENAME), "vorelimagingcompanyscanner");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_DEFAULTLANGUAGEONNOMATCH), "en_usa");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_SUPPORTEDLANGUAGES), "en_usa,de_deu,fr_fra,ja_jpn");
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_BRAND, OS_CFGTAG_QIMTITLE), "Vorel Imaging Tool");
  // The main section repeats the company name as the manufacturer.
  EXPECT_STREQ(poscfg->Get(OS_CFGSECTION_MAIN, OS_CFGTAG_MANUFACTURER), "Vorel Imaging Company");
  EXPECT_NE(std::strstr(poscfg->GetBrandText(0), "<brand>"), nullptr);
  // The text has 57 characters and so fits with its terminator.
  char szCopyright[64];
  EXPECT_TRUE(OsCfgBrandGetCopyright(ostest::Impl(*poscfg)->Data(), szCopyright, sizeof(szCopyright)));
  EXPECT_STREQ(szCopyright, "Copyright (c) Vorel Imaging Company. All rights reserved.");
}

// The one value serves as company name, short name and root folder, without the "qxr_" prefix that
// Vorel gets. The brand text stays empty, as do members such as the title that would come from it.
TEST_F(BrandFixture, CompanyNameShortFromTheEnvironmentReplacesTheResource) {
  ScopedEnv env("QXR_COMPANYNAMESHORT", "Zed");
  auto p = Blank();
  OsCfgBrandSet(p.get());
  EXPECT_STREQ(p->m_szCompanyName, "Zed");
  EXPECT_STREQ(p->m_szCompanyNameShort, "Zed");
  EXPECT_STREQ(p->m_szRootDirectory, "Zed");
  // The value table has to be filled along with the members, since it is what Get answers from.
  EXPECT_STREQ(p->OsCfgValueTable[OS_CFGSECTION_BRAND][OS_CFGTAG_COMPANYNAME], "Zed");
  EXPECT_STREQ(p->m_szBrand, "");
  EXPECT_STREQ(p->m_szQimTitle, "");
}

TEST_F(BrandFixture, ResourceRunSetsTheCompanyFolder) {
  auto p = Blank();
  OsCfgBrandSet(p.get());
  EXPECT_STREQ(p->m_szRootDirectory, "qxr_vorel");
  EXPECT_STREQ(p->m_szCompanyName, "Vorel Imaging Company");
}

TEST_F(BrandFixture, ElementsOfABrandText) {
  auto p = Blank();
  Apply(p.get(),
        "<brand><companyname>Zed Corp., Ltd.</companyname><companynameshort>VOREL</companynameshort>"
        "<qimtitle><![CDATA[A <b>bold</b> </qimtitle> title]]></qimtitle></brand>");
  // Derived from the company name: "Zed Corp., Ltd." in lower case without blanks and punctuation
  // is "zedcorpltd", and "scanner" is appended.
  EXPECT_STREQ(p->m_szServiceName, "zedcorpltdscanner");
  // "VOREL" is recognised in capitals too and gets the folder "qxr_vorel"; the "Acme" below is
  // taken as it stands.
  EXPECT_STREQ(p->m_szRootDirectory, "qxr_vorel");
  // Inside CDATA the text is literal, so the closing tag within it does not end the element.
  EXPECT_STREQ(p->m_szQimTitle, "A <b>bold</b> </qimtitle> title");

  Apply(p.get(),
        "<brand><companynameshort>Acme</companynameshort><productname></productname>"
        "<copyright>" +
            std::string(255, 'c') + "</copyright></brand>");
  EXPECT_STREQ(p->m_szRootDirectory, "Acme");
  // Missing, empty and over-long elements keep what the earlier run set.
  EXPECT_STREQ(p->m_szCompanyName, "Zed Corp., Ltd.");
  EXPECT_STREQ(p->m_szQimTitle, "A <b>bold</b> </qimtitle> title");
  EXPECT_STREQ(p->m_szCopyright, "");
  EXPECT_STREQ(p->m_szProductName, "");
}

TEST(BrandTagData, PlainTextReader) {
  // bFound is the expected answer and szValue the text expected in the buffer, which is empty for
  // each failure.
  struct Case {
    const char* szXml;
    bool bFound;
    const char* szValue;
  } acase[] = {
      {"<a><x>one</x><x>two</x></a>", true, "one"},
      {"<x><![CDATA[</x> inside]]></x>", true, "</x> inside"},
      {"<x>\n\t<![CDATA[kept]]></x>", true, "kept"},
      {"<x>no end", false, ""},
      {"<x><![CDATA[no end</x>", false, ""},
      {"<x></x>", false, ""},
      {"<xy>other</xy>", false, ""},
  };
  for (const Case& c : acase) {
    // Left uninitialised on purpose of the check below: a failed search must still leave an empty
    // text here. An empty element counts as not found, and "<xy>" does not pass for "<x>".
    char szValue[300];
    EXPECT_EQ(OsCfgBrandGetTagData(c.szXml, "x", szValue, sizeof(szValue)), c.bFound) << c.szXml;
    EXPECT_STREQ(szValue, c.szValue) << c.szXml;
  }
  // 254 characters are still accepted.
  const std::string str254 = "<x>" + std::string(254, 'v') + "</x>";
  char szValue[300];
  EXPECT_TRUE(OsCfgBrandGetTagData(str254.c_str(), "x", szValue, sizeof(szValue)));
  EXPECT_EQ(std::strlen(szValue), 254u);
}

TEST_F(BrandFixture, BrandTextIndentedLineByLine) {
  COsCfg* poscfg = Make();
  OsCfgData* p = ostest::Impl(*poscfg)->Data();
  SStrCpy(p->m_szBrand, sizeof(p->m_szBrand), "one\r\ntwo\r\n\r\nthree");
  // Line ends become a single "\n", the empty line is dropped and the last line gains a line end.
  EXPECT_STREQ(poscfg->GetBrandText(2), "\t\tone\n\t\ttwo\n\t\tthree\n");
  // Six levels come out as two blanks and four tabs, not as six tabs.
  EXPECT_STREQ(poscfg->GetBrandText(6), "  \t\t\t\tone\n  \t\t\t\ttwo\n  \t\t\t\tthree\n");
  // Without indentation the text is handed back untouched, including "\r\n" and the empty line.
  EXPECT_STREQ(poscfg->GetBrandText(0), "one\r\ntwo\r\n\r\nthree");
  // Only whole lines fit the 2,048-byte buffer.
  std::string strLong;
  // 300 lines of 5 bytes, each with 4 more of indentation, would need 2,700 bytes.
  for (int i = 0; i < 300; ++i) strLong += "line\n";
  SStrCpy(p->m_szBrand, sizeof(p->m_szBrand), strLong.c_str());
  const std::string strText = poscfg->GetBrandText(4);
  EXPECT_LT(strText.size(), 2048u);
  // A line takes 9 bytes with its indentation, so a remainder would reveal a line cut in two. At
  // most 227 lines, 2,043 bytes, fit.
  EXPECT_EQ(strText.size() % 9, 0u);
}

TEST_F(BrandFixture, VersionFromTheResourceUnlessConstIniOverridesIt) {
  // The resource wins over the kVersion that was handed to the store.
  EXPECT_STREQ(Make()->GetVersionResource(), "1.2.3.4");
  WriteConstIni("[dsIdentity]\nVersion.MajorNum=9\n");
  // Once const.ini names a part, the version comes from the store: 9 from the file, and 7, 1 and
  // 42 from kVersion. The file has to be written before this second Make().
  EXPECT_STREQ(Make()->GetVersionResource(), "9.7.1.42");
}

}  // namespace
