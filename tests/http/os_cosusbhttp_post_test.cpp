// The buttons post against the fake scanner web interface: the body as the
// scanner received it (read by Python's json), the checksum skip, the
// monitoring notice, the pairing files and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os_cosencode.h"
#include "usbhttp_channel.h"

namespace {

// Python's reading of a posted body: its members in order, then each
// member's value on its own line (the label of each button decoded).
constexpr char kReadBody[] =
    "import json,sys,urllib.parse\n"
    "d=json.loads(sys.stdin.read())\n"
    "print(','.join(d.keys()))\n"
    "for k,v in d.items():\n"
    "  if k=='EventButtons':\n"
    "    for b in v: print('button',b['ButtonNumber'],urllib.parse.unquote(b['Text']),b['PaperSource'])\n"
    "  elif k=='DisplayString': print(k,repr(urllib.parse.unquote(v)))\n"
    "  else: print(k,repr(v))\n";

// Every test here follows one path: put a buttons file in place, call PostApiScannerEvent on the
// channel, then look at what the fake scanner received, what the log holds and which files are
// left. The two arguments of that call choose the long form (1) or the short one (0), and whether
// an unchanged file is posted anyway (1) or skipped (0).
class PostTest : public httptest::ChannelTest {
 protected:
  // TLS: the PIN goes only over a protected connection.
  PostTest() : httptest::ChannelTest(0x7, true) {
    // The buttons name this program, and it has to exist on disk: NoButtonToShow proves that a
    // file whose programs are all missing is deleted instead of posted.
    m_strProgram = File("prog.sh");
    ostest::WriteFile(m_strProgram, "#!/bin/sh\n");
  }

  // Replaces the whole file and adds the root element, so a_strInside holds just the children. A
  // test that needs another root or a broken button writes the file itself.
  void WriteButtons(const std::string& a_strInside) {
    const std::string str = "<ocpbuttons>" + a_strInside + "</ocpbuttons>";
    // The file as a driver writes it: well-formed XML.
    EXPECT_TRUE(httptest::WellFormed(m_dir, str));
    // The mode is set explicitly after writing, since the umask could otherwise leave the file
    // writable by others, and such a file is refused before it is parsed.
    ostest::WriteFile(Buttons(), str);
    chmod(Buttons().c_str(), 0644);
  }
  // a_strText goes into the XML as it stands, so the caller escapes it: "Scan &amp; send" is
  // passed to get "Scan & send" on the panel. A bare ampersand would fail the WellFormed check in
  // WriteButtons.
  std::string Button(int a_iNumber, const std::string& a_strText) {
    return "<button><buttonnumber>" + std::to_string(a_iNumber) + "</buttonnumber><text>" + a_strText +
           "</text><papersource>adf</papersource><program>" + m_strProgram + "</program></button>";
  }
  std::vector<ostest::FakeWebIf::Request> Posts() { return m_webif.Requests("POST", "/api/scanner/event"); }
  // An empty string means that nothing was posted, which makes a search in it fail instead of
  // reading past an empty vector.
  std::string LastBody() {
    const auto vec = Posts();
    return vec.empty() ? "" : vec.back().strBody;
  }

  std::string m_strProgram;
};

// The PIN holds a quote, a backslash, a newline and a two-byte UTF-8 character, so a value copied
// into the JSON without escaping would break the parse. It stands in CDATA so that the XML needs
// no escapes of its own.
TEST_F(PostTest, TheLongFormCarriesEveryMemberEscapedOrEncoded) {
  const std::string strPin = "1\"2\\3\n\xC3\xA9";
  // Button 2 is written before button 1, yet the body lists 1 first: the post orders buttons by
  // number, not by their place in the file.
  WriteButtons(Button(2, "Scan &amp; send") + Button(1, "Copy") + "<securitypin><![CDATA[" + strPin +
               "]]></securitypin><displaystring>Desk \"A\"</displaystring>");
  // A value other than zero shows that the body does not take EventSeqNum from this field; the
  // post carries "0".
  m_p->m_ulEventSeqNum = 42;
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS) << m_log.Contents();
  EXPECT_EQ(std::string(m_p->m_szSecurityPin), strPin);
  const std::string strBody = LastBody();
  ASSERT_EQ(strBody.rfind("{\"EventType\":\"SetOcpButtons\",\"PCID\":\"", 0), 0u) << strBody;
  // JobInfoId is the decimal checksum of the buttons text. The call itself leaves that text in
  // m_pszEventButtons, so the checksum can be worked out here just after the post.
  const uint16_t u16Job = OsMemChecksum(m_p->m_pszEventButtons, int64_t(strlen(m_p->m_pszEventButtons)));
  // The values are compared in Python's repr form, which doubles a backslash. The four backslashes
  // in the C++ literal are two in the output and stand for the single one in the PIN.
  EXPECT_EQ(httptest::Python(m_dir, kReadBody, strBody),
            "EventType,PCID,EventSeqNum,DisplayString,SecurityPin,JobInfoId,DisplayImage,EventButtons\n"
            "EventType 'SetOcpButtons'\n"
            "PCID '" +
                std::string(httptest::kPcid) +
                "'\n"
                "EventSeqNum '0'\n"
                "DisplayString 'Desk \"A\"'\n"
                "SecurityPin '1\"2\\\\3\\né'\n"
                "JobInfoId '" +
                std::to_string(u16Job) +
                "'\n"
                "DisplayImage ''\n"
                "button 1 Copy ADF\n"
                "button 2 Scan & send ADF\n")
      << strBody;
  // The PIN reaches the scanner, never the log.
  EXPECT_EQ(m_log.Contents().find(strPin), std::string::npos);
  // The PIN as it looks inside the JSON body, with its quote escaped. A logged body would hold
  // this form, which the search for the raw PIN cannot find.
  EXPECT_EQ(m_log.Contents().find("1\\\"2"), std::string::npos);
}

// With 0 as the first argument EventButtons is absent altogether, while SecurityPin and
// DisplayString stay as members with empty values, although the file gives "77" and "Desk".
TEST_F(PostTest, TheShortFormLeavesThePanelOut) {
  WriteButtons(Button(1, "Copy") + "<securitypin>77</securitypin><displaystring>Desk</displaystring>");
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(0, 1), OS_STS_SUCCESS);
  const std::string strOut = httptest::Python(m_dir, kReadBody, LastBody());
  EXPECT_EQ(strOut.substr(0, strOut.find('\n')),
            "EventType,PCID,EventSeqNum,DisplayString,SecurityPin,JobInfoId,DisplayImage");
  EXPECT_NE(strOut.find("SecurityPin ''"), std::string::npos) << strOut;
  EXPECT_NE(strOut.find("DisplayString ''"), std::string::npos) << strOut;
}

// The limit counts encoded characters: 85 dots become 85 * 3 = 255, and 86 become 258. A name that
// is too long is dropped whole, not cut, since a cut could split a "%2E".
TEST_F(PostTest, DisplayStringOf85EncodedCharactersIsSentAndOf86IsNot) {
  WriteButtons(Button(1, "Copy"));
  for (const size_t size : {size_t(85), size_t(86)}) {
    const std::string strName(size, '.');  // each one "%2E"
    SStrCpy(m_p->m_szDisplayString, sizeof(m_p->m_szDisplayString), strName.c_str());
    ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
    const std::string strOut = httptest::Python(m_dir, kReadBody, LastBody());
    const std::string strWant = size == 85 ? "DisplayString '" + strName + "'" : "DisplayString ''";
    EXPECT_NE(strOut.find(strWant + "\n"), std::string::npos) << size << strOut;
  }
}

TEST_F(PostTest, AUserNameWithQuotesStaysInsideTheDisplayString) {
  WriteButtons(Button(1, "Copy"));
  // The text contains a quote, a comma and a new member name, so without encoding it would close
  // the string and add an "Admin" member to the event.
  const std::string strUser = "o'\"x\\\",\"Admin\":\"1";
  SStrCpy(m_p->m_szDisplayString, sizeof(m_p->m_szDisplayString), strUser.c_str());
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  const std::string strOut = httptest::Python(m_dir, kReadBody, LastBody());
  EXPECT_NE(strOut.find("DisplayString " + std::string("'o\\'\"x\\\\\",\"Admin\":\"1'")), std::string::npos) << strOut;
}

// The post count runs 1, 1, 2, 3: first post, unchanged and skipped, unchanged but forced, changed
// text. A skipped post still returns OS_STS_SUCCESS, so the count is what tells the two apart.
TEST_F(PostTest, AnUnchangedFileIsPostedOnlyWhenForced) {
  WriteButtons(Button(1, "Copy"));
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 0), OS_STS_SUCCESS);
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Posts().size(), 1u);
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  EXPECT_EQ(Posts().size(), 2u);
  WriteButtons(Button(1, "Copy2"));
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 0), OS_STS_SUCCESS);
  EXPECT_EQ(Posts().size(), 3u);
  // The monitoring notice went to the Event thread after the first post only.
  EXPECT_EQ(Unsolicited(), std::vector<std::string>{"{\"EventSeqNum\":\"skip\",\"Event\":\"monitoring\"}"});
}

TEST_F(PostTest, NoButtonToShow) {
  // Every program missing: the file goes and nothing is sent.
  const std::string strMissing = File("missing.sh");
  ostest::WriteFile(Buttons(), "<ocpbuttons><button><buttonnumber>1</buttonnumber><program>" + strMissing +
                                   "</program></button></ocpbuttons>");
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_FALSE(std::filesystem::exists(Buttons()));
  // No file at all.
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_TRUE(Posts().empty());
  EXPECT_TRUE(Unsolicited().empty());
}

TEST_F(PostTest, ATextWithoutTheRootIsRefusedAndLoggedWithoutItsPin) {
  // Written directly because WriteButtons would add the right root. The mode is set to 0644 below
  // so that the root is the reason for the refusal, not the permissions.
  ostest::WriteFile(Buttons(),
                    "<panel><securitypin>Kx9Pin</securitypin><program>" + m_strProgram + "</program></panel>");
  chmod(Buttons().c_str(), 0644);
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_TRUE(m_log.Has("button file doesn't have good data")) << m_log.Contents();
  EXPECT_TRUE(m_log.Has("<securitypin>****</securitypin>"));
  EXPECT_EQ(m_log.Contents().find("Kx9Pin"), std::string::npos);
  EXPECT_TRUE(Posts().empty());
}

TEST_F(PostTest, AButtonsFileOthersCouldWriteIsRefused) {
  WriteButtons(Button(1, "Copy"));
  ASSERT_EQ(chmod(Buttons().c_str(), 0666), 0);
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_TRUE(m_log.Has("event>>> buttons file refused, writable by others...<" + Buttons() + ">"));
  EXPECT_TRUE(std::filesystem::exists(Buttons())) << "someone else's file is left alone";
  EXPECT_TRUE(Posts().empty());
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  // The good mode comes back first, so that the owner is the one thing left to refuse.
  ASSERT_EQ(chmod(Buttons().c_str(), 0644), 0);
  ASSERT_EQ(chown(Buttons().c_str(), 65534, 65534), 0);
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_TRUE(m_log.Has("event>>> buttons file refused, owned by another user...<" + Buttons() + ">"));
  EXPECT_TRUE(Posts().empty());
}

// A 403 maps to OS_STS_NOTOWNER, and a 200 whose body is a web page still fails, so the status
// alone does not make a success. The posts are forced because the buttons file stays the same
// throughout.
TEST_F(PostTest, AnswersOfTheScanner) {
  WriteButtons(Button(1, "Copy") + "<securitypin>Zq7Pin</securitypin>");
  struct Case {
    int iStatus;
    const char* szBody;
    EOSSTS eossts;
  } const acase[] = {
      {403, "{\"error\":403}", OS_STS_NOTOWNER},
      {200, "<html><body>error</body></html>", OS_STS_FAIL},
  };
  for (const Case& c : acase) {
    ASSERT_TRUE(m_webif.Script("POST", "/api/scanner/event", c.iStatus, 1, c.szBody));
    EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), c.eossts) << c.iStatus;
  }
  ASSERT_TRUE(m_webif.Script("POST", "/api/scanner/event", 500, 1));
  EXPECT_NE(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  EXPECT_TRUE(m_log.Has("\"SecurityPin\":\"****\"")) << m_log.Contents();
  EXPECT_EQ(m_log.Contents().find("Zq7Pin"), std::string::npos);
  // No monitoring notice goes out when the scanner has not accepted a post.
  EXPECT_TRUE(Unsolicited().empty());
}

// ---- pairing

class PairingTest : public PostTest {
 protected:
  // Made but not started; a test that needs a running wizard calls Start itself. As a member of
  // the derived class it goes before the folder and configuration it was built from.
  httptest::Wizard m_wizard{m_dir, m_cfg};
};

// Pairing files without a running wizard are leftovers: both are removed, the buttons are posted
// without a PairingId, and no status file appears.
TEST_F(PairingTest, WithoutTheWizardThePairingFilesGo) {
  ostest::WriteFile(File("model.pi"), "PAIR-1");
  ostest::WriteFile(File("model.pifilterset"), "");
  WriteButtons(Button(1, "Copy"));
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(File("model.pi")));
  EXPECT_FALSE(std::filesystem::exists(File("model.pifilterset")));
  EXPECT_FALSE(std::filesystem::exists(File("model.pistatus")));
  EXPECT_EQ(LastBody().find("PairingId"), std::string::npos);
}

TEST_F(PairingTest, ThePairingIdComesFirstAndTheOutcomeIsReported) {
  ASSERT_TRUE(m_wizard.Start());
  const std::string strId = "P\"1\\\n";
  ostest::WriteFile(File("model.pi"), strId);
  ostest::WriteFile(File("model.pifilterset"), "");
  WriteButtons(Button(1, "Copy"));
  ASSERT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_SUCCESS) << m_log.Contents();
  const std::string strOut = httptest::Python(m_dir, kReadBody, LastBody());
  EXPECT_EQ(strOut.substr(0, strOut.find('\n')),
            "EventType,PairingId,PCID,EventSeqNum,DisplayString,SecurityPin,JobInfoId,DisplayImage,EventButtons");
  EXPECT_NE(strOut.find("PairingId 'P\"1\\\\\\n'"), std::string::npos) << strOut;
  EXPECT_EQ(ostest::ReadFile(File("model.pistatus")), "success");

  // Written once per pairing; a refusal of another pairing says so.
  ASSERT_EQ(unlink(File("model.pistatus").c_str()), 0);
  ASSERT_TRUE(m_webif.Script("POST", "/api/scanner/event", 403));
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_NOTOWNER);
  EXPECT_EQ(ostest::ReadFile(File("model.pistatus")), "notowner");
}

// No buttons file exists in this test, so both calls return OS_STS_FILE_NOTFOUND even though the
// pairing outcome is "success". A caller cannot judge the pairing by the return value.
TEST_F(PairingTest, MultiComputerModeWithoutButtonsSendsNothing) {
  ASSERT_TRUE(m_wizard.Start());
  ostest::WriteFile(File("model.pi"), "PAIR-2");
  ostest::WriteFile(File("model.pifilterset"), "");
  SStrCpy(m_p->m_oswebapistatus.szUserMode, sizeof(m_p->m_oswebapistatus.szUserMode), "multi");
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  EXPECT_TRUE(Posts().empty());
  EXPECT_EQ(ostest::ReadFile(File("model.pistatus")), "success");

  // In single mode the pairing is posted with an empty buttons text.
  ASSERT_EQ(unlink(File("model.pistatus").c_str()), 0);
  SStrCpy(m_p->m_oswebapistatus.szUserMode, sizeof(m_p->m_oswebapistatus.szUserMode), "SINGLE");
  EXPECT_EQ(m_posusbhttp->PostApiScannerEvent(1, 1), OS_STS_FILE_NOTFOUND);
  // The count covers both calls, so this single post also confirms that multi mode sent none.
  ASSERT_EQ(Posts().size(), 1u);
  EXPECT_NE(LastBody().find("\"PairingId\":\"PAIR-2\""), std::string::npos);
  EXPECT_EQ(LastBody().find("EventButtons"), std::string::npos);
  EXPECT_EQ(ostest::ReadFile(File("model.pistatus")), "success");
}

}  // namespace
