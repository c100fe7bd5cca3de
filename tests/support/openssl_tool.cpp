/*
 * Runs the openssl command-line tool as a child process and reports a non-zero exit as a test
 * failure that does not stop the caller.
 */
#include "openssl_tool.h"

#include <gtest/gtest.h>

#include "test_process.h"

namespace ostest {

std::string OpensslTool(const std::vector<std::string>& a_args) {
  std::vector<std::string> args = a_args;
  args.insert(args.begin(), "openssl");
  std::string strOut;
  const int iExit = RunProgram(args, &strOut);
  EXPECT_TRUE(iExit == 0) << args[1];
  return strOut;
}

void OpensslSelfSigned(const std::string& a_strAddress, const std::string& a_strPem, const std::string& a_strKey) {
  // With -nodes the key file is written unencrypted, so no passphrase is asked for.
  OpensslTool({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
               "/CN=" + a_strAddress, "-addext", "subjectAltName=IP:" + a_strAddress, "-days", "2", "-keyout", a_strKey,
               "-out", a_strPem});
}

}  // namespace ostest
