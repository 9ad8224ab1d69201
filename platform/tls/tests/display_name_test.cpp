/*
 * Makes throwaway certificates with the openssl command and checks which part of each one is
 * picked as its display name. The cases drop the preferred parts one by one, down to a subject
 * with nothing usable, which gives an empty name.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/tls/tls.h"

namespace {

TEST(TlsDisplayName, CommonNameThenUnitThenOrganisationThenMail) {
  char pattern[] = "/tmp/orvik-display-name-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  struct Case {
    const char* subject;
    const char* extension;  // an extra -addext, or ""
    const wchar_t* name;
  } cases[] = {
      {"/O=Org/OU=Unit/CN=Common", "", L"Common"},
      {"/O=Org/OU=Unit", "", L"Unit"},
      {"/C=DE/O=Org Only", "", L"Org Only"},
      {"/C=DE/emailAddress=subject@example.test", "", L"subject@example.test"},
      {"/C=DE", "-addext subjectAltName=email:alt@example.test", L"alt@example.test"},
      {"/C=DE", "", L""},
      {"/CN=K\xC3\xB6nig", "", L"K\u00F6nig"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string pem = dir + "/" + std::to_string(n++) + ".pem";
    // The subject is quoted because it may hold spaces; the extension is not, so that the shell
    // splits it into option and value. -utf8 makes openssl read the bytes C3 B6 as one letter.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            dir + "/k' -out '" + pem + "' -days 2 -utf8 -subj '" + c.subject + "' " + c.extension +
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto list = platform::tls::Certificate::LoadFile(pem);
    ASSERT_EQ(list.size(), 1u) << c.subject;
    EXPECT_EQ(list[0]->SimpleDisplayName(), c.name) << c.subject;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
