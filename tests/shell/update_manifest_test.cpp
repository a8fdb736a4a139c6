/*
 * Runs manifest texts through evaluate_manifest and version pairs through is_newer_version, with
 * no network, files or keys involved. A manifest test passes the text, 0.1.1 as the running
 * version and a list of platform keys, then checks the verdict's kind and text. That text is the
 * offered version for an offer or a missing build, and the reason for an invalid manifest.
 * Together the cases fix the order of judgement: size, then JSON form, then version, then the
 * platform's entry. The last test covers version ordering alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/update/manifest.h"

using namespace mo::shell::update;
using VerdictKind = ManifestVerdict::Kind;

namespace {

// A fixed key instead of appimage_platform_key() gives the manifest tests the same result on every
// architecture.
const std::vector<std::string> kKeys{"linux-x86_64-appimage"};

// Both arguments are pasted in unescaped: `platforms` must be a complete JSON value, and `version`
// must hold no quote or backslash.
std::string manifest_with(const std::string& platforms, const std::string& version = "0.2.0") {
  return R"({"version":")" + version + R"(","pub_date":"2026-01-01","platforms":)" + platforms + "}";
}

}  // namespace

TEST(UpdateManifest, PlatformKeyOfThisBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(appimage_platform_key(), "linux-x86_64-appimage");
#endif
}

TEST(UpdateManifest, SizeIsCheckedBeforeReading) {
  // Padding inside the object keeps the text valid JSON at exactly the limit.
  const std::string head = R"({"version":"1.0.0","pub_date":"","platforms":{})";
  // The 1 taken off leaves room for the closing brace: head, plus (limit - head - 1) spaces, plus
  // 1 is exactly the limit.
  std::string at_limit = head + std::string(kManifestMaxBytes - head.size() - 1, ' ') + "}";
  ASSERT_EQ(at_limit.size(), kManifestMaxBytes);
  auto v = evaluate_manifest(at_limit, "0.1.1", kKeys);
  // NoBuild with the version shows the padded text was parsed to its end; its empty `platforms`
  // simply has no entry for the key.
  EXPECT_EQ(v.kind, VerdictKind::NoBuild);
  EXPECT_EQ(v.text, "1.0.0");
  // One byte more is refused even though it is not JSON at all.
  std::string over(kManifestMaxBytes + 1, '!');
  v = evaluate_manifest(over, "0.1.1", kKeys);
  EXPECT_EQ(v.kind, VerdictKind::Invalid);
  EXPECT_EQ(v.text, "the update manifest is too large");
}

TEST(UpdateManifest, Table) {
  // evaluate_manifest gets no public key, so an entry needs an absolute url and a signature that
  // is not blank to be offered, not one that verifies.
  const std::string good = R"({"url":"https://dl.example.test/m.AppImage","signature":"c2ln"})";
  struct Case {
    std::string name;
    std::string text;
    VerdictKind kind;
    std::string message;  // exact text, or the start of it when it ends with "…"
  };
  // The running version is 0.1.1 throughout. "not newer" and "older" have empty platforms yet
  // expect NotNewer, so the version is compared before the platform is looked up. The one exact
  // position, column 34, is the closing brace of that 34-character text, where the parser first
  // knows that a field is missing.
  const std::vector<Case> cases{
      {"smallest complete", R"({"version":"1.0.0","pub_date":"","platforms":{}})", VerdictKind::NoBuild, "1.0.0"},
      {"offer", manifest_with(R"({"linux-x86_64-appimage":)" + good + "}"), VerdictKind::Offer, "0.2.0"},
      {"not newer", manifest_with("{}", "0.1.1"), VerdictKind::NotNewer, ""},
      {"older", manifest_with("{}", "0.1.0"), VerdictKind::NotNewer, ""},
      {"missing pub_date", R"({"version":"1.0.0","platforms":{}})", VerdictKind::Invalid,
       "the update manifest is not valid: missing field `pub_date` at line 1 column 34"},
      {"first missing in field order", R"({"notes":""})", VerdictKind::Invalid,
       "the update manifest is not valid: missing field `version`…"},
      {"null notes", R"({"version":"1.0.0","notes":null,"pub_date":"","platforms":{}})", VerdictKind::Invalid,
       "the update manifest is not valid: invalid type: null, expected a string…"},
      {"repeated version", R"({"version":"1.0.0","version":"2.0.0","pub_date":"","platforms":{}})",
       VerdictKind::Invalid, "the update manifest is not valid: duplicate field `version`…"},
      {"repeated signature",
       manifest_with(R"({"linux-x86_64-appimage":{"url":"https://a.test/x","signature":"a","signature":"b"}})"),
       VerdictKind::Invalid, "the update manifest is not valid: duplicate field `signature`…"},
      {"file without sha256",
       R"({"version":"1.0.0","pub_date":"","platforms":{},"files":[{"platform":"p","kind":"k","name":"n","url":"u","size":1}]})",
       VerdictKind::Invalid, "the update manifest is not valid: missing field `sha256`…"},
      {"schema past u32", R"({"version":"1.0.0","pub_date":"","platforms":{},"schema":4294967296})", VerdictKind::Invalid,
       "the update manifest is not valid: invalid value: integer `4294967296`, expected u32…"},
      {"unknown keys skipped", R"({"extra":[1,{"a":null}],"version":"1.0.0","pub_date":"","platforms":{},"schema":3,"files":[]})",
       VerdictKind::NoBuild, "1.0.0"},
      {"text after the object", R"({"version":"1.0.0","pub_date":"","platforms":{}} x)", VerdictKind::Invalid,
       "the update manifest is not valid: trailing characters…"},
      {"not an object", "[]", VerdictKind::Invalid, "the update manifest is not valid: invalid type: sequence…"},
      {"blank signature", manifest_with(R"({"linux-x86_64-appimage":{"url":"https://a.test/x","signature":"   "}})"),
       VerdictKind::Invalid, "the update manifest's entry for this platform is incomplete"},
      {"relative url", manifest_with(R"({"linux-x86_64-appimage":{"url":"Morsella.AppImage","signature":"c2ln"}})"),
       VerdictKind::Invalid, "the update manifest's entry for this platform is incomplete"},
      {"leading v", manifest_with("{}", "v1.0.0"), VerdictKind::NoBuild, "v1.0.0"},
      {"two numbers", manifest_with("{}", "2.0"), VerdictKind::Invalid, "the update manifest's version `2.0` is not a version"},
      {"upper-case V", manifest_with("{}", "V2.0.0"), VerdictKind::Invalid,
       "the update manifest's version `V2.0.0` is not a version"},
      {"other platform only", manifest_with(R"({"linux-aarch64-appimage":)" + good + "}"), VerdictKind::NoBuild, "0.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ManifestVerdict v = evaluate_manifest(c.text, "0.1.1", kKeys);
    EXPECT_EQ(v.kind, c.kind) << v.text;
    if (c.message.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its length is measured instead of taken as
      // 1.
      const std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(v.text.starts_with(start)) << v.text;
      // The cut-off cases leave the line and column open, but the message must still carry a
      // position.
      EXPECT_NE(v.text.find(" at line "), std::string::npos) << v.text;
    } else {
      EXPECT_EQ(v.text, c.message);
    }
  }
}

TEST(UpdateManifest, LaterPlatformEntryWins) {
  const auto v = evaluate_manifest(
      manifest_with(R"({"linux-x86_64-appimage":{"url":"https://a.test/first","signature":"a"},)"
                    R"("linux-x86_64-appimage":{"url":"https://a.test/second","signature":"b"}})"),
      "0.1.1", kKeys);
  // ASSERT, because the lines below dereference `entry`, which an offer must carry. Repeated
  // platform keys are allowed and the last wins, unlike the repeated field names that Table
  // expects to be refused.
  ASSERT_EQ(v.kind, VerdictKind::Offer);
  EXPECT_EQ(v.entry->url, "https://a.test/second");
  EXPECT_EQ(v.entry->signature, "b");
}

TEST(SemVer, IsNewerTable) {
  struct Case {
    const char* current;
    const char* offered;
    bool newer;
  };
  // Numeric pre-release parts compare as numbers, so beta.2 is below beta.11, and a pre-release is
  // below its release. Build metadata also counts here, although the SemVer standard ignores it
  // for precedence: 1.0.0+1 is newer than 1.0.0. A version that does not parse, on either side,
  // gives false. Numbers up to 18446744073709551615, the largest 64-bit value, are accepted;
  // 99999999999999999999 is past it and is refused.
  const Case cases[] = {
      {"0.1.1", "0.1.1", false},
      {"0.1.1", "0.1.2", true},
      {"0.1.2", "0.1.1", false},
      {"0.9.9", "1.0.0", true},
      {"0.2.0-beta.2", "0.2.0-beta.11", true},
      {"0.2.0-beta", "0.2.0", true},
      {"0.2.0", "0.2.0-beta", false},
      {"0.2.0-alpha.1", "0.2.0-alpha", false},
      {"0.2.0-alpha", "0.2.0-alpha.1", true},
      {"0.2.0-1", "0.2.0-alpha", true},
      {"0.2.0-alpha", "0.2.0-beta", true},
      {"1.0.0", "1.0.0+1", true},
      {"1.0.0+1", "1.0.0", false},
      {"1.0.0+01", "1.0.0+1", false},
      {"1.0.0+1", "1.0.0+01", true},
      {"1.0.0+2", "1.0.0+10", true},
      {"1.0.0", "V1.0.1", false},
      {"V1.0.0", "1.0.1", false},
      {"vv1.0.0", "v1.0.1", true},
      {"1.0.0", " 1.0.1", false},
      {"1.0.0", "1.0.1 ", false},
      {"1.0.0", "01.0.1", false},
      {"1.0.0", "1.0.1-01", false},
      {"1.0.0", "1.0.1-", false},
      {"1.0.0", "1.0.1+a..b", false},
      {"1.0.0", "99999999999999999999.0.0", false},
      {"18446744073709551614.0.0", "18446744073709551615.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.offered);
    EXPECT_EQ(is_newer_version(c.current, c.offered), c.newer);
  }
}
