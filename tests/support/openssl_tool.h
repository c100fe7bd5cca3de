// The openssl command-line tool for tests that make their own certificates.
#pragma once

#include <string>
#include <vector>

namespace ostest {

// Runs "openssl" with the arguments; its standard output, or "" with a
// failed test.
std::string OpensslTool(const std::vector<std::string>& a_args);

// A self-signed P-256 certificate for the address (CN and subjectAltName
// IP), valid for two days: a_strPem and a_strKey are the files made.
void OpensslSelfSigned(const std::string& a_strAddress, const std::string& a_strPem, const std::string& a_strKey);

}  // namespace ostest
