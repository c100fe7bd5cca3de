// The operator-panel buttons file read into the event channel: the
// "EventButtons" member, the display image (PNG, avatar, placeholder), the
// panel texts and the channel's read of a ".buttons" file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/http_test_util.h"
#include "../device/support/device_test_util.h"
// The channel's state and the buttons helpers are private to the library:
// the handlers are driven here through the dispatcher the channel holds.
#include "internal/http/cosusbhttp_buttons.h"
#include "internal/http/cosusbhttp_impl.h"
#include "os_coscfg.h"
#include "os_cosencode.h"
#include "os_cosmem.h"
#include "os_cosstring.h"
#include "os_cosusbhttp.h"
#include "os_cosxml.h"
#include "test_access.h"
#include "test_files.h"
#include "test_log.h"
#include "test_process.h"

namespace {

// Encodes the bytes the way the tests expect to find them in the channel's members. The buffer is
// twice the input plus 16, well above base64's growth of a third: 10 bytes get 36 characters of
// room and need at most 16. The string is then cut to the size the encoder reports, so no trailing
// zeros reach a comparison.
std::string Base64(const std::string& a_str) {
  std::string strOut(a_str.size() * 2 + 16, '\0');
  size_t size = 0;
  EXPECT_EQ(OsMemBase64Encode(&strOut[0], strOut.size(), &size, reinterpret_cast<const uint8_t*>(a_str.data()),
                              a_str.size(), true),
            OS_STS_SUCCESS);
  strOut.resize(size);
  return strOut;
}

// A 24-bit uncompressed BMP of the size, every pixel the colour.
std::string Bmp(int a_iWidth, int a_iHeight, uint8_t a_r, uint8_t a_g, uint8_t a_b) {
  // BMP rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes rounded up to 16,
  // a width of 100 gives 300 and needs no padding.
  const int iRow = (a_iWidth * 3 + 3) & ~3;
  const uint32_t u32Data = uint32_t(iRow * a_iHeight);
  std::string str(54, '\0');
  auto put32 = [&str](size_t a_size, uint32_t a_u) {
    // Written byte by byte, lowest first, so the header is little-endian whatever the host's byte
    // order.
    for (int i = 0; i < 4; i++) str[a_size + i] = char((a_u >> (8 * i)) & 0xff);
  };
  str[0] = 'B';
  str[1] = 'M';
  // The whole file size, then the offset of the pixels: a 14-byte file header plus the 40-byte
  // info header make 54. For 100 by 40 pixels the data is 12000 bytes and the file 12054.
  put32(2, 54 + u32Data);
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(a_iWidth));
  put32(22, uint32_t(a_iHeight));
  // Planes and bits per pixel are 16-bit fields; both values fit the low byte and the high bytes
  // are already zero.
  str[26] = 1;
  str[28] = 24;
  put32(34, u32Data);
  for (int y = 0; y < a_iHeight; y++) {
    std::string strRow;
    // BMP stores a pixel as blue, green, red, hence the reversed order.
    for (int x = 0; x < a_iWidth; x++) strRow += {char(a_b), char(a_g), char(a_r)};
    strRow.resize(size_t(iRow), '\0');
    str += strRow;
  }
  return str;
}

// Gives each test its own channel over a temporary directory. A test builds XML with Button(),
// feeds it through Dispatch() and then looks at the strings left in the channel's private state,
// either directly or as Python parses them.
class ButtonsTest : public ::testing::Test {
 protected:
  // m_cfg can take the directory's path here because m_dir is declared before it and so is already
  // built.
  ButtonsTest() : m_cfg(m_dir.Path()) {
    // The store keeps the pointers it is given: the texts live here.
    m_cfg.Set(OS_CFGTAG_LOGDIRECTORY, m_strLogDir);
    // The log directory must exist on disk, not just be configured: the converted display image is
    // written there as user.png.
    mkdir(m_strLogDir.c_str(), 0770);
    m_posusbhttp = new COsUsbHttp(-1, m_dir.Path().c_str(), nullptr, 1, nullptr, 0, 1);
    m_p = ostest::Impl(*m_posusbhttp);
    m_strProgram = m_dir.File("prog.sh");
    // Buttons need a program that exists, otherwise they are dropped; this script stands in for
    // it.
    ostest::WriteFile(m_strProgram, "#!/bin/sh\n");
  }
  ~ButtonsTest() override { delete m_posusbhttp; }

  // Reads the buttons text into the channel; the dispatcher's result.
  EOSSTS Dispatch(const std::string& a_str) {
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the next line leaves before the null pointer is used.
    EXPECT_NE(m_p->m_posxml, nullptr);
    if (m_p->m_posxml == nullptr) return OS_STS_FAIL;
    return m_p->m_posxml->DispatchLoadAndDispatch(a_str.c_str(), 0);
  }

  // a_strExtra is pasted in as raw XML, so a caller must escape it or wrap it in CDATA. Without
  // a_pstrProgram the button gets the fixture's existing script; tests pass a missing path to have
  // the button refused.
  std::string Button(int a_iNumber, const std::string& a_strExtra, const std::string* a_pstrProgram = nullptr) {
    return "<button><buttonnumber>" + std::to_string(a_iNumber) + "</buttonnumber><program>" +
           (a_pstrProgram ? *a_pstrProgram : m_strProgram) + "</program>" + a_strExtra + "</button>";
  }

  // A null member reads as "(null)", which keeps it apart from an empty one and avoids building a
  // std::string from a null pointer.
  std::string EventButtons() const { return m_p->m_pszEventButtons ? m_p->m_pszEventButtons : "(null)"; }
  std::string DisplayImage() const { return m_p->m_pszDisplayImage ? m_p->m_pszDisplayImage : "(null)"; }

  // Python's reading of the member: one line per button,
  // "number|text|papersource|location|image".
  std::string PythonButtons() {
    // The channel holds a bare member, not a whole object, so the script adds the braces before
    // parsing. An empty member would become "{}" and fail the key check, so tests for that case
    // compare EventButtons() itself. The exact key lists also catch a label that breaks out of its
    // string and adds a key.
    return httptest::Python(
        m_dir,
        "import json,sys,urllib.parse\n"
        "d=json.loads('{'+sys.stdin.read()+'}')\n"
        "assert list(d.keys())==['EventButtons'], d.keys()\n"
        "for b in d['EventButtons']:\n"
        "  assert sorted(b.keys())==sorted(['ButtonNumber','Text','PaperSource','OcpGraphicLocation',"
        "'Image']), b.keys()\n"
        "  print('|'.join([b['ButtonNumber'],urllib.parse.unquote(b['Text']),b['PaperSource'],"
        "b['OcpGraphicLocation'],b['Image']]))\n",
        EventButtons());
  }

  // Members are destroyed in reverse order, so the memory, log and directory helpers outlive
  // everything declared below them.
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
  ostest::TempDir m_dir;
  devtest::Cfg m_cfg;
  const std::string m_strLogDir = m_dir.File("log");
  const std::string m_strOne = "1";
  COsUsbHttp* m_posusbhttp = nullptr;
  // Points into the channel that m_posusbhttp owns; it is not freed on its own and is invalid once
  // that is deleted.
  COsUsbHttpImpl* m_p = nullptr;
  std::string m_strProgram;
};

// Of the nine buttons given, 0, 10 and 32 have numbers that are not accepted, 2 names a missing
// program, and the later of the two fives replaces the earlier. That leaves 1, 3 and 5, sorted
// although 3 came first. The button nested in an unknown element is not picked up, and a missing
// image file leaves Image empty without costing the button.
TEST_F(ButtonsTest, EventButtonsHoldsTheShownButtonsInNumberOrder) {
  const std::string strImage = m_dir.File("b1.png");
  // The PNG signature followed by two bytes that are not valid UTF-8, so the content can only
  // travel in JSON once encoded.
  ostest::WriteFile(strImage, std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  const std::string strMissing = m_dir.File("missing.sh");
  const std::string str = "<ocpbuttons>" + Button(3, "<text>Scan to PDF</text><papersource>ADF</papersource>") +
                          Button(1, "<text>one</text><filename>" + strImage +
                                        "</filename><ocpgraphiclocation>TopOfText</ocpgraphiclocation>") +
                          Button(0, "<text>zero</text>") + Button(10, "<text>ten</text>") +
                          Button(32, "<text>big</text>") + Button(2, "<text>gone</text>", &strMissing) +
                          Button(5, "<text>first five</text>") +
                          Button(5, "<text>second five</text><filename>" + m_dir.File("nofile.png") +
                                        "</filename><papersource>flatbed</papersource>"
                                        "<ocpgraphiclocation>rightoftext</ocpgraphiclocation>") +
                          "<unknown><button>ignored</button></unknown></ocpbuttons>";
  ASSERT_EQ(Dispatch(str), OS_STS_SUCCESS);
  EXPECT_EQ(PythonButtons(), "1|one||Left|" + Base64(ostest::ReadFile(strImage)) +
                                 "\n"
                                 "3|Scan to PDF|ADF||\n"
                                 "5|second five|Flatbed|Right|\n");
  // Labels are percent-encoded: letters and digits stay, a space is %20.
  EXPECT_NE(EventButtons().find("\"Text\":\"Scan%20to%20PDF\""), std::string::npos) << EventButtons();
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(EventButtons().rfind("\"EventButtons\":[{\"ButtonNumber\":\"1\",", 0), 0u) << EventButtons();
  EXPECT_TRUE(m_log.Has("unrecognized ocpgraphiclocation...<TopOfText>..using leftoftext"));
}

TEST_F(ButtonsTest, PaperSourceAndGraphicLocationWords) {
  struct Case {
    const char* szPaper;
    const char* szPaperWord;
    const char* szLocation;
    const char* szLocationWord;
    // Concerns the paper source only; an unknown location is not tracked in this table.
    bool bLogged;
  } const acase[] = {
      {"adf", "ADF", "leftoftext", "Left", false},         {"AdF", "ADF", "LEFTOFTEXT", "Left", false},
      {"flatbed", "Flatbed", "topoftext", "Top", false},   {"either", "Either", "bottomoftext", "Bottom", false},
      {"FLATBED", "Either", "rightoftext", "Right", true}, {"tray", "Either", "over", "Left", true},
  };
  // One channel serves all cases, so the single line expected each time also shows that the
  // previous button 4 was replaced.
  for (const Case& c : acase) {
    ASSERT_EQ(Dispatch("<ocpbuttons>" +
                       Button(4, std::string("<papersource>") + c.szPaper + "</papersource><ocpgraphiclocation>" +
                                     c.szLocation + "</ocpgraphiclocation>") +
                       "</ocpbuttons>"),
              OS_STS_SUCCESS);
    EXPECT_EQ(PythonButtons(), std::string("4||") + c.szPaperWord + "|" + c.szLocationWord + "|\n") << c.szPaper;
    // The log keeps growing over the loop; the message carries the word itself, so an earlier
    // case's entry does not satisfy a later one.
    EXPECT_EQ(m_log.Has(std::string("unrecognized papersource...<") + c.szPaper + ">..using either"), c.bLogged);
  }
}

TEST_F(ButtonsTest, HostileLabelsStayInsideTheirJsonString) {
  // Holds a quote, a backslash, a newline, a two-byte UTF-8 character and a tail that would close
  // the string and add an "Admin" key if it were copied raw. CDATA carries it through the XML
  // unchanged.
  const std::string strLabel = "a\"b\\c\nd\xC3\xA9 <x>&'},\"Admin\":\"1";
  ASSERT_EQ(Dispatch("<ocpbuttons>" + Button(1, "<text><![CDATA[" + strLabel + "]]></text>") +
                     Button(2, "<text>q&quot;&amp;&lt;</text>") + "</ocpbuttons>"),
            OS_STS_SUCCESS);
  EXPECT_EQ(PythonButtons(), "1|" + strLabel + "|||\n2|q\"&<|||\n");
}

TEST_F(ButtonsTest, NoValidButtonGivesAnEmptyMember) {
  const std::string strMissing = m_dir.File("missing.sh");
  ASSERT_EQ(Dispatch("<ocpbuttons>" + Button(0, "") + Button(12, "") + Button(3, "", &strMissing) +
                     "<displaystring>Hello</displaystring><securitypin>1234</securitypin></ocpbuttons>"),
            OS_STS_SUCCESS);
  // Empty rather than "(null)": the member is set even when no button qualifies.
  EXPECT_EQ(EventButtons(), "");
  EXPECT_STREQ(m_p->m_szDisplayString, "Hello");
  EXPECT_STREQ(m_p->m_szSecurityPin, "1234");
  EXPECT_EQ(DisplayImage(), "@@@DISPLAYIMAGE@@@");

  // The next read starts again from nothing, the display string stays.
  ASSERT_EQ(Dispatch("<ocpbuttons>" + Button(2, "") + "</ocpbuttons>"), OS_STS_SUCCESS);
  // The PIN belongs to one read: the second text has none, so 1234 must be gone.
  EXPECT_STREQ(m_p->m_szSecurityPin, "");
  EXPECT_STREQ(m_p->m_szDisplayString, "Hello");
  EXPECT_NE(EventButtons().find("\"ButtonNumber\":\"2\""), std::string::npos);
}

TEST_F(ButtonsTest, DisplayStringWithTheHostName) {
  // Set after the fixture has built the channel, so the result depends on the option being looked
  // up when the buttons are read.
  m_cfg.Set(OS_CFGTAG_FORCEHTTPEVENTADDHOSTNAME, m_strOne);
  ASSERT_EQ(Dispatch("<ocpbuttons><displaystring>Desk</displaystring></ocpbuttons>"), OS_STS_SUCCESS);
  EXPECT_EQ(std::string(m_p->m_szDisplayString), std::string("Desk - ") + OsCfgGetHostName());
}

TEST_F(ButtonsTest, APngDisplayImageIsSentAsItIs) {
  const std::string strPng = m_dir.File("panel.png");
  // Eight signature bytes and 18 of plain text, 26 in all. The signature alone makes it count as a
  // PNG, and the rest must come through byte for byte.
  ostest::WriteFile(strPng, std::string("\x89PNG\r\n\x1a\nnot really decoded", 26));
  ASSERT_EQ(Dispatch("<ocpbuttons><displayimage>" + strPng + "</displayimage>" + Button(1, "") + "</ocpbuttons>"),
            OS_STS_SUCCESS);
  EXPECT_EQ(DisplayImage(), Base64(ostest::ReadFile(strPng)));
}

TEST_F(ButtonsTest, AnotherImageBecomesA64By64Png) {
  const std::string strBmp = m_dir.File("panel.bmp");
  // Neither square nor 64 pixels on any side, so both dimensions have to change.
  ostest::WriteFile(strBmp, Bmp(100, 40, 200, 10, 30));
  ASSERT_EQ(Dispatch("<ocpbuttons><displayimage>" + strBmp + "</displayimage></ocpbuttons>"), OS_STS_SUCCESS);
  ASSERT_NE(DisplayImage(), "@@@DISPLAYIMAGE@@@") << m_log.Contents();
  const std::string strPng = m_dir.File("log/user.png");
  EXPECT_EQ(DisplayImage(), Base64(ostest::ReadFile(strPng)));
  EXPECT_EQ(ostest::RunProgram({"pngcheck", "-q", strPng}, ostest::OutputTo(m_dir.File("pngcheck.txt"))), 0)
      << ostest::ReadFile(m_dir.File("pngcheck.txt"));
  // Python's reading: the header chunk, every chunk's CRC, the pixels.
  const std::string strOut = httptest::Python(m_dir,
                                              "import sys,struct,zlib,base64\n"
                                              "b=base64.urlsafe_b64decode(sys.stdin.read())\n"
                                              "assert b[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
                                              "i=8;data=b'';hdr=None\n"
                                              "while i<len(b):\n"
                                              "  n,=struct.unpack('>I',b[i:i+4]);t=b[i+4:i+8];c=b[i+8:i+8+n]\n"
                                              "  crc,=struct.unpack('>I',b[i+8+n:i+12+n])\n"
                                              "  assert crc==zlib.crc32(t+c)&0xffffffff,t\n"
                                              "  if t==b'IHDR': hdr=struct.unpack('>IIBBBBB',c)\n"
                                              "  if t==b'IDAT': data+=c\n"
                                              "  i+=12+n\n"
                                              "w,h,depth,ctype=hdr[:4]\n"
                                              "raw=zlib.decompress(data)\n"
                                              "assert len(raw)==h*(1+w*3)\n"
                                              "print(w,h,depth,ctype)\n",
                                              DisplayImage());
  // Width, height, 8 bits a channel and colour type 2, which is RGB without alpha. The script's
  // length check follows from that: 64 rows of one filter byte plus 192 colour bytes, 12352 in
  // total.
  EXPECT_EQ(strOut, "64 64 8 2\n");
}

TEST_F(ButtonsTest, TheAvatarStandsInForAMissingDisplayImage) {
  const std::string strAvatars = m_cfg.m_strShared + "/vmscannerservice/avatars";
  ASSERT_EQ(ostest::RunProgram({"mkdir", "-p", strAvatars}), 0);
  // Not a real PNG: the avatar's bytes are expected back as they are, without decoding.
  ostest::WriteFile(strAvatars + "/bob.png", "bob's face");
  // Sits one level above the avatars, exactly where "../secret" plus ".png" would lead.
  ostest::WriteFile(m_cfg.m_strShared + "/vmscannerservice/secret.png", "not an avatar");
  SStrCpy(m_p->m_szUserName, sizeof(m_p->m_szUserName), "bob");
  ASSERT_EQ(Dispatch("<ocpbuttons><displayimage>" + m_dir.File("none.bmp") + "</displayimage></ocpbuttons>"),
            OS_STS_SUCCESS);
  EXPECT_EQ(DisplayImage(), Base64("bob's face"));

  // A user name cannot lead out of the avatars folder.
  SStrCpy(m_p->m_szUserName, sizeof(m_p->m_szUserName), "../secret");
  // With no display image named at all the avatar is still looked up. The placeholder expected
  // next also shows that bob's picture does not survive from the previous read.
  ASSERT_EQ(Dispatch("<ocpbuttons></ocpbuttons>"), OS_STS_SUCCESS);
  EXPECT_EQ(DisplayImage(), "@@@DISPLAYIMAGE@@@");

  // Nor can a link planted in the folder, which its users may write: the
  // file it leads to is never sent to the scanner; a pipe holds nothing up.
  const std::string strPrivate = m_dir.File("private");
  ASSERT_EQ(::mkdir(strPrivate.c_str(), 0700), 0);
  // The test owns this file and could read it through the link, so file permissions are not what
  // keeps it out of the result.
  ostest::WriteFile(strPrivate + "/key", "root only");
  ASSERT_EQ(::symlink((strPrivate + "/key").c_str(), (strAvatars + "/eve.png").c_str()), 0);
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((strAvatars + "/mallory.png").c_str(), 0666), 0);
  for (const char* szUser : {"eve", "mallory"}) {
    SCOPED_TRACE(szUser);
    SStrCpy(m_p->m_szUserName, sizeof(m_p->m_szUserName), szUser);
    ASSERT_EQ(Dispatch("<ocpbuttons></ocpbuttons>"), OS_STS_SUCCESS);
    EXPECT_EQ(DisplayImage(), "@@@DISPLAYIMAGE@@@");
  }
}

// ---- the channel's read of the file

TEST(ButtonsFileRead, OnlyARegularFileOfOursWritableByNoOneElseIsRead) {
  ostest::TestMem mem;
  ostest::TestLog log;
  ostest::TempDir dir;
  const std::string strFile = dir.File("model.buttons");
  ostest::WriteFile(strFile, "<ocpbuttons></ocpbuttons>");
  const std::string strLink = dir.File("link.buttons");
  ASSERT_EQ(symlink(strFile.c_str(), strLink.c_str()), 0);
  const std::string strPipe = dir.File("pipe.buttons");
  ASSERT_EQ(mkfifo(strPipe.c_str(), 0644), 0);
  // The rows for the regular file show the mode rule: write permission for the group (0660) is
  // accepted, write permission for others (0602, 0666) is refused, and read permission for others
  // (0644) does no harm.
  struct Case {
    std::string strFile;
    mode_t mode;
    EOSSTS eossts;
  } const acase[] = {
      {strFile, 0600, OS_STS_SUCCESS},
      {strFile, 0644, OS_STS_SUCCESS},
      {strFile, 0660, OS_STS_SUCCESS},
      {strFile, 0602, OS_STS_FILE_ACCESSDENIED},
      {strFile, 0666, OS_STS_FILE_ACCESSDENIED},
      {strLink, 0644, OS_STS_FILE_ACCESSDENIED},
      {strPipe, 0644, OS_STS_FILE_ACCESSDENIED},
      {dir.Path(), 0700, OS_STS_FILE_ACCESSDENIED},
      {dir.File("missing.buttons"), 0644, OS_STS_FILE_NOTFOUND},
  };
  for (const Case& c : acase) {
    // The mode appears in decimal in a failure message: 0602 shows as 386.
    SCOPED_TRACE(c.strFile + " " + std::to_string(c.mode));
    // The mode is applied to the regular file alone; in the other rows it only labels the trace.
    // Calling chmod on the link would change its target, and on the missing file it would fail.
    if (c.strFile == strFile) {
      ASSERT_EQ(chmod(strFile.c_str(), c.mode), 0);
    }
    // A marker value: a refused or missing file must leave the caller's string untouched.
    std::string strContent = "left";
    cosfiletrust::Owner owner;
    EXPECT_EQ(cosusbhttp::ReadButtonsFile(c.strFile.c_str(), 1000, &strContent, &owner), c.eossts);
    EXPECT_EQ(strContent, c.eossts == OS_STS_SUCCESS ? "<ocpbuttons></ocpbuttons>" : "left");
    if (c.eossts == OS_STS_SUCCESS) {
      // The test created the file, so its owner is the effective user; the owner is checked only
      // after a successful read.
      EXPECT_EQ(owner.u32User, geteuid());
    }
  }
  EXPECT_TRUE(log.Has("event>>> buttons file refused, writable by others...<" + strFile + ">"));
}

}  // namespace
