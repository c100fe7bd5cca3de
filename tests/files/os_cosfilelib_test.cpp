/*
 * Checks how COsFile loads, takes over and frees shared libraries, and how it finds functions by
 * plain name or by callback handler name. The loading tests use small plug-ins whose paths are set
 * at build time, and ask the system loader whether a library is still mapped. The look-up tests
 * use the callbacks defined first below, which have to be exported from this program because
 * dladdr and the look-up see only its dynamic symbols. One table ties handler names to function
 * addresses and serves both the test of the name builder and that of the look-up.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

// The exported-name builder and the loader are checked directly.
#include "internal/files/cosfilelib_names.h"
#include "os_cosargs.h"
#include "os_cosfile.h"
#include "os_cosglobals.h"
#include "os_cosxml.h"
#include "osp_dl.h"
#include "test_files.h"
#include "test_log.h"

// Never defined, as only pointers to it are used. It has to stay at global scope, since the
// parameter's type is part of a function's linker name.
struct SimCallback;

// Exported callbacks of this program, found by their handler names.
class CLibprobe {
 public:
  // A handler name carries its class in front of the first underscore, so "CLibprobe_EnterTask"
  // means the method of that name in CLibprobe. Being static, it has no hidden object argument and
  // can be called through a plain function pointer.
  static EOSSTS CLibprobe_EnterTask(OsXmlCallback* a_posxmlcallback);
  static void* TwoWords() { return reinterpret_cast<void*>(&CLibprobe_Two_Words); }

 private:
  // Two underscores check that the split is made at the first one: the class is CLibprobe, not
  // CLibprobe_Two. Private access does not show in the linker name here, so the look-up finds it
  // all the same; TwoWords hands the address to the table.
  static EOSSTS CLibprobe_Two_Words(OsXmlCallback* a_posxmlcallback);
};
EOSSTS CLibprobe::CLibprobe_EnterTask(OsXmlCallback* a_posxmlcallback) {
  // A mark that the test reads back to see that the function found was really run.
  a_posxmlcallback->pvUser = 7;
  return OS_STS_SUCCESS;
}
EOSSTS CLibprobe::CLibprobe_Two_Words(OsXmlCallback*) { return OS_STS_NODATA; }

namespace libscope {
class CScoped {
 public:
  static EOSSTS CScoped_Run(OsXmlCallback*);
};
EOSSTS CScoped::CScoped_Run(OsXmlCallback*) { return OS_STS_BADARG; }
}  // namespace libscope

class CSimprobe {
 public:
  static EOSSTS CSimprobe_Step(SimCallback*);
};
EOSSTS CSimprobe::CSimprobe_Step(SimCallback*) { return OS_STS_SUCCESS; }
// Belongs to no class but is looked up with the same kind as CSimprobe_Step, so that kind has to
// find both forms.
EOSSTS freesim_Go(SimCallback*) { return OS_STS_SUCCESS; }
namespace simscope {
EOSSTS Cfree_Go(SimCallback*) { return OS_STS_SUCCESS; }
}  // namespace simscope

namespace {

using ostest::ScopedEnv;

// "/a/b.so" gives "/a"; a path without a slash comes back whole.
std::string Folder(const std::string& a_path) { return a_path.substr(0, a_path.rfind('/')); }

const std::string kPlugin = PROBE_PLUGIN_PATH;
// Depends on kPlugin above it; constants of one file are initialised from top to bottom.
const std::string kPluginDir = Folder(kPlugin);

typedef int (*IntProc)();

// Looks in the library that a_posfile itself has loaded. The -1 stands for a name not found, which
// none of the expected answers equals.
int CallInt(COsFile* a_posfile, const char* a_szName) {
  void* pv = a_posfile->SharedLibraryGetProc(a_szName, OS_FILE_THISLIBRARY, OS_FILEPROC_NAME);
  return pv != nullptr ? reinterpret_cast<IntProc>(pv)() : -1;
}

bool StillLoaded(const std::string& a_path) {
  // RTLD_NOLOAD gives a handle only if the library is already mapped, but that handle counts as a
  // reference. Without the dlclose the question itself would keep the library loaded.
  void* pv = ::dlopen(a_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (pv != nullptr) ::dlclose(pv);
  return pv != nullptr;
}

class LibFixture : public ::testing::Test {
 protected:
  ostest::TestMem m_mem;
  ostest::TestLog m_log;
};

// ---------------------------------------------------------------- loading

TEST_F(LibFixture, LoadsByPathOrNameAndFreesWhatItLoaded) {
  std::string strBackslashed = kPlugin;
  for (char& ch : strBackslashed) {
    if (ch == '/') ch = '\\';
  }
  // Full path, path without extension, bare name, and the full path with backslashes: all four
  // have to lead to the same plug-in.
  const std::string aName[] = {kPlugin, kPluginDir + "/probe_plugin", "probe_plugin", strBackslashed};
  for (const std::string& strName : aName) {
    SCOPED_TRACE(strName);
    COsFile osfile;
    ASSERT_EQ(OS_STS_SUCCESS, osfile.SharedLibraryLoad(strName.c_str(), OS_FILEOPEN_CREATE, nullptr, 0));
    EXPECT_TRUE(osfile.SharedLibraryIsLoaded());
    EXPECT_EQ(42, CallInt(&osfile, "ProbeAnswer"));
    EXPECT_EQ(nullptr, osfile.SharedLibraryGetProc("NoSuchExport", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
    osfile.SharedLibraryFree();
    EXPECT_FALSE(osfile.SharedLibraryIsLoaded());
    // Each round must leave nothing mapped, or the next name could succeed merely because the
    // library was still there.
    EXPECT_FALSE(StillLoaded(kPlugin));
  }
  EXPECT_TRUE(m_log.Has("LoadLibrary succeeded...<probe_plugin>"));
  EXPECT_TRUE(m_log.Has("SharedLibrary: free "));
}

TEST_F(LibFixture, TheAlternateIsTriedWhenTheFirstNameFails) {
  COsFile osfile;
  const std::string strBase = kPluginDir + "/probe_alt";
  // The text after the "+" is appended to the first name, so "probe_alt" becomes "probe_alt64";
  // the answer 64 tells that this library was the one loaded.
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SharedLibraryLoad(strBase.c_str(), OS_FILEOPEN_CREATE, "+64", 0x3));
  EXPECT_EQ(64, CallInt(&osfile, "ProbeAnswer"));
  EXPECT_TRUE(m_log.Has("LoadLibrary succeeded...<" + strBase + "64>"));

  // Without the "+" nothing is loaded at all.
  COsFile osfileBad;
  // The first name would load by itself, as other tests show, so the failure comes from the
  // alternate alone.
  EXPECT_EQ(OS_STS_FAIL, osfileBad.SharedLibraryLoad(kPlugin.c_str(), OS_FILEOPEN_CREATE, "64", 0));
  EXPECT_FALSE(osfileBad.SharedLibraryIsLoaded());
  EXPECT_TRUE(m_log.Has("Alternate library must started with + sign"));
}

TEST_F(LibFixture, FailedLoadsAnswerTheirCodes) {
  struct Case {
    const char* szName;
    int32_t i32Code;
    const char* szAlternate;
    EOSSTS eosstsExpected;
    const char* szMessage;
  };
  const std::string strMissing = kPluginDir + "/no_such_library";
  // OS_FILEOPEN_OPEN only takes a library that is already in the process. The plug-in's file
  // exists, yet that row fails, which relies on other tests having freed it.
  const Case acase[] = {
      {strMissing.c_str(), OS_FILEOPEN_CREATE, nullptr, OS_STS_FAIL, "LoadLibrary failed...<"},
      {strMissing.c_str(), OS_FILEOPEN_CREATE, "+64", OS_STS_FAIL, "LoadLibrary failed...<"},
      {strMissing.c_str(), OS_FILEOPEN_OPEN, nullptr, OS_STS_FAIL, "LoadLibrary("},
      {kPlugin.c_str(), OS_FILEOPEN_OPEN, nullptr, OS_STS_FAIL, "- existing"},  // not loaded by anyone
      {nullptr, OS_FILEOPEN_CREATE, nullptr, OS_STS_BADARG, "a_szLibrary is NULL..."},
      {kPlugin.c_str(), OS_FILEOPEN_TEMPORARY, nullptr, OS_STS_BADARG, "Unrecognized a_eosfileopen...4"},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szMessage);
    COsFile osfile;
    EXPECT_EQ(c.eosstsExpected,
              osfile.SharedLibraryLoad(c.szName, static_cast<EOSFILEOPEN>(c.i32Code), c.szAlternate, 0));
    EXPECT_FALSE(osfile.SharedLibraryIsLoaded());
    EXPECT_TRUE(m_log.Has(c.szMessage));
  }
  // The first two rows expect the same message and the log keeps earlier lines, so only this check
  // shows that the alternate was tried.
  EXPECT_TRUE(m_log.Has("LoadLibrary failed...<" + strMissing + "64>"));
}

TEST_F(LibFixture, TakingALoadedLibraryNeitherFreesNorKeepsIt) {
  COsFile osfileOwner;
  ASSERT_EQ(OS_STS_SUCCESS, osfileOwner.SharedLibraryLoad(kPlugin.c_str(), OS_FILEOPEN_CREATE, nullptr, 0));
  {
    COsFile osfileTaker;
    ASSERT_EQ(OS_STS_SUCCESS, osfileTaker.SharedLibraryLoad("probe_plugin", OS_FILEOPEN_OPEN, nullptr, 0));
    EXPECT_TRUE(osfileTaker.SharedLibraryIsLoaded());
    EXPECT_EQ(42, CallInt(&osfileTaker, "ProbeAnswer"));
    osfileTaker.SharedLibraryFree();
    EXPECT_FALSE(osfileTaker.SharedLibraryIsLoaded());
  }
  // The taker's free only makes it forget the library; the owner can go on calling into it.
  EXPECT_TRUE(StillLoaded(kPlugin));
  EXPECT_EQ(42, CallInt(&osfileOwner, "ProbeAnswer"));
  osfileOwner.SharedLibraryFree();
  // The taker held no reference of its own.
  EXPECT_FALSE(StillLoaded(kPlugin));
}

TEST_F(LibFixture, TheLibraryStartsWithTheSettingsPublished) {
  OsServicesClearArguments(OS_CLEARARGUMENTS_ALL | OS_CLEARARGUMENTS_TEXT);
  OsServicesBuildArguments(nullptr, nullptr, nullptr, "<arguments><probe>1</probe></arguments>", nullptr, nullptr,
                           nullptr, false, false);
  COsFile osfile;
  ASSERT_EQ(OS_STS_SUCCESS, osfile.SharedLibraryLoad(kPlugin.c_str(), OS_FILEOPEN_CREATE, nullptr, 0));
  EXPECT_EQ(1, CallInt(&osfile, "ProbeSawArguments"));
  // The arguments lock was let go: taking it again does not wait forever.
  OsServicesPublishArguments(true);
  // The call with true takes the lock and this one gives it back. A lock left held by the load
  // would stop the test at the first of the two.
  OsServicesPublishArguments(false);
  osfile.SharedLibraryFree();
  // The arguments are shared by the whole process, so they are cleared again for the tests that
  // follow.
  OsServicesClearArguments(OS_CLEARARGUMENTS_ALL | OS_CLEARARGUMENTS_TEXT);
}

// A fault in the initialiser leaves the loader in a state only this thread
// can go on with, so it runs in a child of its own.
TEST(LibCrash, AFaultInTheInitialiserFailsTheLoad) {
  // This style starts the test program afresh for the child instead of going on in a bare fork,
  // which would be delicate if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code collects the failures as bits: 1 for the result of the load, 2 for missing log
  // lines, 4 for the next load; 5 would mean the first and the last. The child leaves through
  // _exit, which skips exit handlers and static destructors that might enter the damaged loader,
  // so the output is flushed by hand before.
  EXPECT_EXIT(
      {
        ostest::TestMem mem;
        ostest::TestLog log;
        ScopedEnv env("PROBE_PLUGIN_CRASH", "1");
        COsFile osfile;
        const EOSSTS eossts = osfile.SharedLibraryLoad(PROBE_CRASH_PATH, OS_FILEOPEN_CREATE, nullptr, 0);
        int iExit = 0;
        if (eossts != OS_STS_FAIL || osfile.SharedLibraryIsLoaded()) iExit |= 1;
        if (!log.Has("LoadLibrary threw an exception...") || !log.Has("SIGSEGV")) iExit |= 2;
        // The arguments lock is free again and this thread can still load.
        OsServicesPublishArguments(true);
        OsServicesPublishArguments(false);
        COsFile osfileNext;
        if (osfileNext.SharedLibraryLoad(PROBE_PLUGIN_PATH, OS_FILEOPEN_CREATE, nullptr, 0) != OS_STS_SUCCESS) {
          iExit |= 4;
        }
        std::fflush(nullptr);
        ::_exit(iExit);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LibFixture, ExistsLooksForTheSharedLibraryFile) {
  struct Case {
    std::string strName;
    bool bExpected;
    const char* szMessage;
  };
  // Names are given without extension and with either kind of slash. The full path of the plug-in
  // names an existing file and is still refused for its extension.
  const Case acase[] = {
      {kPluginDir + "/probe_plugin", true, nullptr},
      {kPluginDir + "\\probe_plugin", true, nullptr},
      {kPluginDir + "/no_such_library", false, nullptr},
      {kPlugin, false, "badly formed name (don't include the extension!)..."},
      {"", false, "a_szFilename is empty..."},
  };
  for (const Case& c : acase) {
    SCOPED_TRACE(c.strName);
    EXPECT_EQ(c.bExpected, OsFileSharedLibraryExists(c.strName.c_str()));
    if (c.szMessage != nullptr) {
      EXPECT_TRUE(m_log.Has(c.szMessage));
    }
  }
  // Kept out of the table because a std::string cannot be made from a null pointer.
  EXPECT_FALSE(OsFileSharedLibraryExists(nullptr));
  EXPECT_TRUE(m_log.Has("a_szFilename is null..."));
}

// ---------------------------------------------------------------- look-up

struct CallbackCase {
  const char* szHandler;
  EOSFILEPROC eosfileproc;
  void* pvFunction;
};

const CallbackCase kacallbackcase[] = {
    {"CLibprobe_EnterTask", OS_FILEPROC_XMLCALLBACK, reinterpret_cast<void*>(&CLibprobe::CLibprobe_EnterTask)},
    {"CLibprobe_Two_Words", OS_FILEPROC_XMLCALLBACK, CLibprobe::TwoWords()},
    {"libscope::CScoped_Run", OS_FILEPROC_XMLCALLBACK, reinterpret_cast<void*>(&libscope::CScoped::CScoped_Run)},
    {"CSimprobe_Step", OS_FILEPROC_SIMCALLBACK, reinterpret_cast<void*>(&CSimprobe::CSimprobe_Step)},
};

// No expected names are written out. dladdr returns the symbol found at a function's address, so
// the linker's own name is what the built one is measured against.
TEST(LibNames, TheBuiltNameIsTheLinkersNameOfTheFunction) {
  for (const CallbackCase& c : kacallbackcase) {
    SCOPED_TRACE(c.szHandler);
    cosfilelib::CallbackName callbackname;
    ASSERT_TRUE(cosfilelib::SplitCallbackName(c.szHandler, &callbackname));
    char szName[512];
    ASSERT_TRUE(cosfilelib::LinkerName(callbackname, c.eosfileproc, false, szName, sizeof(szName)));
    Dl_info dlinfo{};
    ASSERT_NE(0, ::dladdr(c.pvFunction, &dlinfo));
    // dladdr can succeed and still give no symbol name, as for a function that is not exported.
    ASSERT_NE(nullptr, dlinfo.dli_sname);
    EXPECT_STREQ(dlinfo.dli_sname, szName);
  }
  // The free functions of kind 3, with and without a scope.
  const struct {
    const char* szHandler;
    void* pvFunction;
  } afree[] = {{"freesim_Go", reinterpret_cast<void*>(&freesim_Go)},
               {"simscope::Cfree_Go", reinterpret_cast<void*>(&simscope::Cfree_Go)}};
  for (const auto& f : afree) {
    SCOPED_TRACE(f.szHandler);
    cosfilelib::CallbackName callbackname;
    ASSERT_TRUE(cosfilelib::SplitCallbackName(f.szHandler, &callbackname));
    char szName[512];
    // The true asks for the name of a free function, where the call above asks for that of a class
    // method.
    ASSERT_TRUE(cosfilelib::LinkerName(callbackname, OS_FILEPROC_SIMCALLBACK, true, szName, sizeof(szName)));
    Dl_info dlinfo{};
    ASSERT_NE(0, ::dladdr(f.pvFunction, &dlinfo));
    EXPECT_STREQ(dlinfo.dli_sname, szName);
  }
}

TEST_F(LibFixture, TheProgramFindsItsOwnCallbacks) {
  COsFile osfile;
  // Three handles that must all lead to this program. Only the second comes from a dlopen made
  // here, so it is the only one closed afterwards.
  void* const ahModule[] = {osp::DlSelf(), ::dlopen(nullptr, RTLD_NOW), g_hmodule};
  for (void* hModule : ahModule) {
    for (const CallbackCase& c : kacallbackcase) {
      SCOPED_TRACE(c.szHandler);
      EXPECT_EQ(c.pvFunction, osfile.SharedLibraryGetProc(c.szHandler, hModule, c.eosfileproc));
    }
    EXPECT_EQ(reinterpret_cast<void*>(&freesim_Go),
              osfile.SharedLibraryGetProc("freesim_Go", hModule, OS_FILEPROC_SIMCALLBACK));
    EXPECT_EQ(reinterpret_cast<void*>(&simscope::Cfree_Go),
              osfile.SharedLibraryGetProc("simscope::Cfree_Go", hModule, OS_FILEPROC_SIMCALLBACK));
  }
  ::dlclose(ahModule[1]);

  // Calling what was found works.
  auto pfn = reinterpret_cast<OsXmlCallbackFunction>(
      osfile.SharedLibraryGetProc("CLibprobe_EnterTask", osp::DlSelf(), OS_FILEPROC_XMLCALLBACK));
  ASSERT_NE(nullptr, pfn);
  OsXmlCallback osxmlcallback{};
  EXPECT_EQ(OS_STS_SUCCESS, pfn(&osxmlcallback));
  EXPECT_EQ(7, osxmlcallback.pvUser);
  // The free functions share a kind with the class method, so one form may be missed before the
  // other is found. Such a miss must not be logged when the look-up succeeds in the end.
  EXPECT_EQ(0, m_log.Count("::GetProcAddress failed..."));
}

TEST_F(LibFixture, FailedLookUpsNameTheDesignsDecoratedName) {
  struct Case {
    const char* szHandler;
    int32_t i32Kind;
    const char* szMessage;
  };
  // The messages show the Microsoft form of the name, not the one searched for here. Scopes are
  // listed from the inside out, so "ns::CTavrok_EnterTask" becomes "CTavrok@ns"; for the simulator
  // kind the logged name is that of the free function, without a class.
  const Case acase[] = {
      {"CLibprobe_Missing", OS_FILEPROC_XMLCALLBACK,
       "::GetProcAddress failed...<?CLibprobe_Missing@CLibprobe@@SA?AW4EOSSTS@@PAUOsXmlCallback@@@Z>"},
      {"ns::CTavrok_EnterTask", OS_FILEPROC_XMLCALLBACK,
       "::GetProcAddress failed...<?CTavrok_EnterTask@CTavrok@ns@@SA?AW4EOSSTS@@PAUOsXmlCallback@@@Z>"},
      {"CSim_Missing", OS_FILEPROC_SIMCALLBACK,
       "::GetProcAddress failed...<?CSim_Missing@@YA?AW4EOSSTS@@PAUSimCallback@@@Z>"},
      {"NoUnderscore", OS_FILEPROC_XMLCALLBACK, "Badly constructed szProcedure...<NoUnderscore>"},
      {"ns::NoUnderscore", OS_FILEPROC_SIMCALLBACK, "Badly constructed szProcedure...<ns::NoUnderscore>"},
      {"CLibprobe_EnterTask", 9, "Unrecognized 9..."},
  };
  COsFile osfile;
  for (const Case& c : acase) {
    SCOPED_TRACE(c.szHandler);
    EXPECT_EQ(nullptr, osfile.SharedLibraryGetProc(c.szHandler, osp::DlSelf(), static_cast<EOSFILEPROC>(c.i32Kind)));
    // Exactly one line for each failed look-up, even where more than one form of the name is
    // tried.
    EXPECT_EQ(1, m_log.Count(c.szMessage));
  }
  EXPECT_EQ(nullptr, osfile.SharedLibraryGetProc(nullptr, osp::DlSelf(), OS_FILEPROC_NAME));
  EXPECT_TRUE(m_log.Has("a_szProcedure is NULL..."));
  // OS_FILE_THISLIBRARY means the library held by the object, and this one has never loaded any.
  EXPECT_EQ(nullptr, osfile.SharedLibraryGetProc("ProbeAnswer", OS_FILE_THISLIBRARY, OS_FILEPROC_NAME));
  EXPECT_TRUE(m_log.Has("Must open a library first..."));
}

}  // namespace
