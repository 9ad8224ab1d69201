/*
 * Checks the certificate helper against throwaway certificate stores on disk. The fixture has the
 * openssl command write self-signed certificates into a temporary folder and points the TLS layer
 * at it; the tests then open stores by name and compare the IDs with thumbprints computed
 * separately through OpenSSL. They cover the choice of display name, the refusal of names that are
 * not plain store names, and the same members called through the type table.
 */
#include "bowsprit/objects/certificate_helper.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bowsprit/module/class_table.h"
#include "platform/tls/tls.h"

namespace com = platform::com;
namespace fs = std::filesystem;

namespace {

// Base64 of the SHA-1 of the DER form of every certificate of a PEM file, without padding.
std::set<std::wstring> ThumbprintsOf(const std::string& pem) {
  // A file that cannot be opened gives an empty set, the same as one without certificates.
  std::set<std::wstring> out;
  FILE* f = std::fopen(pem.c_str(), "r");
  if (!f) return out;
  // A null return ends the loop, at the end of the file or on a read error. Each certificate
  // returned belongs to this loop and is freed below.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(x, EVP_sha1(), md, &len);
    unsigned char b64[64] = {};
    // A SHA-1 digest of 20 bytes encodes to 28 characters ending in one '=', so 27 remain once the
    // padding is cut.
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    std::string text(reinterpret_cast<char*>(b64), size_t(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    out.insert(std::wstring(text.begin(), text.end()));
    X509_free(x);
  }
  std::fclose(f);
  return out;
}

class CertificateHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/certificate-helper-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    store_ = root_ + "/store";
    for (const char* s : {"MY", "OTHER", "EMPTY"}) fs::create_directories(store_ + "/" + s);
    // A folder beside the store that a path-like name would reach.
    fs::create_directories(root_ + "/MY");
    // The four subjects in MY differ in what can serve as a name: a CN beside an O, an OU beside
    // an O, only an email address, and only a country.
    Make("named", "/CN=Server One/O=Orvik Test", store_ + "/MY/named.pem");
    Make("unit", "/OU=Unit Only/O=Org Beside", store_ + "/MY/unit.pem");
    Make("mail", "/emailAddress=admin@example.test", store_ + "/MY/mail.pem");
    Make("bare", "/C=DE", store_ + "/MY/bare.pem");
    Make("other", "/CN=Other Store", store_ + "/OTHER/other.pem");
    Make("outside", "/CN=Outside", root_ + "/MY/outside.pem");
    std::ofstream(store_ + "/MY/readme.txt") << "not a certificate\n";
    platform::tls::SetStoreFolder(store_);
  }
  void TearDown() override {
    // The store folder is a process-wide setting, so it is cleared before the folder it names is
    // deleted.
    platform::tls::SetStoreFolder("");
    fs::remove_all(root_);
  }

  // The private key goes to the root folder, outside the stores, so that a store holds no file
  // besides its certificates and the readme.
  void Make(const std::string& stem, const std::string& subject, const std::string& out) {
    const std::string key = root_ + "/" + stem + ".key";
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            key + "' -out '" + out + "' -days 2 -subj '" + subject + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The file must hold at least one certificate, since the first element is read unchecked.
  std::wstring IdOf(const std::string& pem) { return *ThumbprintsOf(pem).begin(); }

  // Built before SetUp sets the store folder, so the tests rely on the helper looking that folder
  // up when Open is called.
  bowsprit::CCertificateHelper helper_{*bowsprit::ClassTable().ByProgId(L"Bowsprit.CertificateHelper")};
  std::string root_, store_;
};

TEST_F(CertificateHelperTest, ListsHashIDsAndNamesOfOneStore) {
  EXPECT_TRUE(helper_.GetHashIDs().empty());
  ASSERT_TRUE(helper_.Open(L"MY"));
  const auto ids = helper_.GetHashIDs();
  // Four certificates were written to MY; the readme beside them must not add an entry.
  ASSERT_EQ(ids.size(), 4u);
  std::set<std::wstring> expected;
  for (const char* f : {"named", "unit", "mail", "bare"}) expected.merge(ThumbprintsOf(store_ + "/MY/" + f + ".pem"));
  EXPECT_EQ(std::set<std::wstring>(ids.begin(), ids.end()), expected);
  for (const auto& id : ids) {
    EXPECT_EQ(id.size(), 27u);
    EXPECT_NE(id.back(), L'=');
  }
  EXPECT_EQ(helper_.GetCertificateName(IdOf(store_ + "/MY/named.pem")), L"Server One");
  EXPECT_EQ(helper_.GetCertificateName(IdOf(store_ + "/MY/unit.pem")), L"Unit Only");
  EXPECT_EQ(helper_.GetCertificateName(IdOf(store_ + "/MY/mail.pem")), L"admin@example.test");
  EXPECT_EQ(helper_.GetCertificateName(IdOf(store_ + "/MY/bare.pem")), L"");
  // An unknown ID and a certificate without a usable name both give an empty string.
  EXPECT_EQ(helper_.GetCertificateName(L"no such id"), L"");

  // Another store replaces the list.
  const std::wstring named = IdOf(store_ + "/MY/named.pem");
  ASSERT_TRUE(helper_.Open(L"OTHER"));
  EXPECT_EQ(helper_.GetHashIDs(), std::vector<std::wstring>{IdOf(store_ + "/OTHER/other.pem")});
  EXPECT_EQ(helper_.GetCertificateName(named), L"");
}

TEST_F(CertificateHelperTest, OnlyAPlainNameOfAnExistingStoreOpens) {
  for (const wchar_t* name : {L"EMPTY", L"MISSING", L"", L".", L"..", L"../MY", L"MY/", L"/MY"}) {
    // MY is opened anew for each name, so the empty list afterwards proves that a failed Open
    // drops the earlier certificates. EMPTY exists but fails too, as it holds none.
    ASSERT_TRUE(helper_.Open(L"MY"));
    EXPECT_FALSE(helper_.Open(name)) << name;
    EXPECT_TRUE(helper_.GetHashIDs().empty()) << name;
  }
  // A failed Open must not create the folder it was asked for.
  EXPECT_FALSE(fs::exists(store_ + "/MISSING"));
}

TEST_F(CertificateHelperTest, MembersAnswerThroughTheTypeTable) {
  com::CallContext ctx;
  std::optional<com::Variant> r;
  ASSERT_EQ(com::DispatchCall(helper_, ctx, L"GetHashIDs", com::DISPATCH_METHOD, {}, r), com::S_OK);
  // Before any Open the answer is an empty array, not an unwritten result.
  EXPECT_EQ(*r, com::MakeArray({}));
  ASSERT_EQ(com::DispatchCall(helper_, ctx, L"Open", com::DISPATCH_METHOD, {com::Variant(L"OTHER")}, r), com::S_OK);
  EXPECT_EQ(*r, com::Variant(true));
  const std::wstring id = IdOf(store_ + "/OTHER/other.pem");
  // From here the members are called by number: 1 lists the IDs, 2 gives a name and 3 opens a
  // store.
  ASSERT_EQ(com::DispatchCall(helper_, ctx, 1, com::DISPATCH_METHOD, {}, r), com::S_OK);
  EXPECT_EQ(*r, com::MakeArray({com::Variant(id)}));
  ASSERT_EQ(com::DispatchCall(helper_, ctx, 2, com::DISPATCH_METHOD, {com::Variant(id)}, r), com::S_OK);
  EXPECT_EQ(*r, com::Variant(L"Other Store"));
  // A refused store name is reported by the value false; the call itself still succeeds.
  ASSERT_EQ(com::DispatchCall(helper_, ctx, 3, com::DISPATCH_METHOD, {com::Variant(L"../MY")}, r), com::S_OK);
  EXPECT_EQ(*r, com::Variant(false));
}

}  // namespace
