// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Versions (strict parsing, order, `newer`) and minisign signatures against vectors the real
// `minisign` program makes while the test runs.
#include <gtest/gtest.h>

#include "updates/update_support.hpp"

namespace app_lib::update_keep {
namespace {

using namespace testing;

// Each case gives an offered version, the running version and whether the offered one counts as
// newer. Lowercase v prefixes are accepted, but capital V, leading zeros, surrounding spaces and
// empty parts are not. The largest std::uint64_t is accepted as a major number, and one above it
// is refused.
TEST(Newer, DecidesByStrictVersionsOnly) {
  const struct {
    const char* offered;
    const char* running;
    bool want;
  } cases[] = {
      {"v0.2.0", "0.1.71", true},
      {"0.2.0", "0.1.71", true},
      {"vv0.1.72", "0.1.71", true},
      {"0.1.71", "0.1.71", false},
      {"0.1.70", "0.1.71", false},
      {"0.2.0-beta.1", "0.2.0", false},
      {"0.2.0", "0.2.0-beta.1", true},
      {"0.2.0-beta.11", "0.2.0-beta.2", true},  // numbers compare by value
      {"0.2.0-beta", "0.2.0-1", true},          // words rank above numbers
      {"0.2.0-beta.1", "0.2.0-beta", true},     // a longer list ranks above its prefix
      {"0.2.0+2", "0.2.0", true},               // build metadata takes part
      {"0.2.0+10", "0.2.0+9", true},
      {"0.2.0+01", "0.2.0+1", true},
      {"0.2.0+a", "0.2.0+9", true},
      {"0.1.71+x", "0.2.0", false},
      {"18446744073709551615.0.0", "0.1.71", true},
      // Texts that are not versions are never newer (and never become file names).
      {"../x", "0.1.71", false},
      {"0.2", "0.1.71", false},
      {" 0.3.0", "0.1.71", false},
      {"0.3.0 ", "0.1.71", false},
      {"V0.3.0", "0.1.71", false},
      {"01.3.0", "0.1.71", false},
      {"0.3.0-01", "0.1.71", false},
      {"0.3.0-", "0.1.71", false},
      {"0.3.0+", "0.1.71", false},
      {"0.3.0-a..b", "0.1.71", false},
      {"0.3.0/../../x", "0.1.71", false},
      {"0.3.0-a_b", "0.1.71", false},
      {"18446744073709551616.0.0", "0.1.71", false},
      {"", "0.1.71", false},
  };
  for (const auto& c : cases) {
    // The trace labels any failure with the pair being compared.
    SCOPED_TRACE(std::string(c.offered) + " vs " + c.running);
    EXPECT_EQ(newer(c.offered, c.running), c.want);
  }
}

TEST(ParseVersion, KeepsEveryPart) {
  // Pre-release parts are split at dots, so a hyphen inside a part stays ("1-x"). Build parts are
  // kept as text, so "007" keeps its zeros.
  auto v = parse_version("1.22.333-rc.1-x+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
}

// Every test gets a fresh temporary folder, a key pair "a" made in it, and 100000 random bytes
// from seed 7.
class SignatureTest : public ::testing::Test {
 protected:
  // Checks `bytes` in memory and as a file read in pieces; both must come to the same answer.
  common::Status verify(std::string_view bytes, const std::string& signature,
                        const std::string& public_key) {
    // The file holds the same bytes, so Archive::open reads exactly what the in-memory check saw.
    write_all(tmp_.path() / "archive.tar.gz", bytes);
    auto in_memory = verify_signature(bytes, signature, public_key);
    auto from_file = verify_signature(Archive::open(tmp_.path() / "archive.tar.gz").value(),
                                      signature, public_key);
    // The in-memory and file-based checks must return the same status, including the same error
    // text.
    EXPECT_EQ(in_memory, from_file);
    return from_file;
  }

  TempDir tmp_;
  // tmp_ is declared first, so it already exists when key_ uses its path.
  Signer key_{tmp_.path(), "a"};
  std::string archive_ = random_bytes(100000);
};

TEST_F(SignatureTest, AnUnchangedArchivePassesWithBothSchemes) {
  // The larger archive is read in several pieces.
  for (const std::string& archive : {archive_, random_bytes((5u << 20) / 2 + 3, 9)}) {
    for (bool legacy : {false, true}) {
      SCOPED_TRACE(std::to_string(archive.size()) + (legacy ? " legacy" : " prehashed"));
      const std::string minisig = key_.signature_file(archive, legacy, "timestamp:1 file:a.tar.gz");
      // minisign must accept the vector first, so a later failure points at verify_signature
      // rather than at the vector.
      ASSERT_TRUE(key_.minisign_accepts(archive, minisig));
      // The updater takes base64 of the whole .minisig text, the same form sign produces.
      auto ok = verify(archive, base64(minisig), key_.public_key());
      EXPECT_TRUE(ok) << ok.error();
    }
  }
}

TEST_F(SignatureTest, RefusesWhatMinisignRefuses) {
  Signer other(tmp_.path(), "b");
  const std::string minisig = key_.signature_file(archive_);

  std::string changed = archive_;
  // Flips the lowest bit of byte 5000.
  changed[5000] ^= 1;

  // The trusted comment is covered by the global signature.
  std::string edited_comment = minisig;
  // 18 is the length of "\ntrusted comment: ", so the x goes at the start of the comment text.
  const auto at = edited_comment.find("\ntrusted comment: ") + 18;
  edited_comment.insert(at, "x");

  // The signature line with the other key's id in place of ours.
  std::istringstream lines(minisig);
  // l0 is the first line, l1 the signature line in base64, and rest everything after it.
  std::string l0, l1, rest;
  std::getline(lines, l0);
  std::getline(lines, l1);
  std::getline(lines, rest, '\0');
  std::string raw = unbase64(l1);
  // Bytes 2 to 9 are where key_id reads a key's id, so this puts the other key's id into our
  // signature.
  raw.replace(2, 8, other.key_id());
  const std::string swapped_id = l0 + "\n" + base64(raw) + "\n" + rest;

  // In each case minisign must refuse, and verify_signature must fail with an error starting with
  // the given text. A swapped id checked with the other key passes the id check and then fails on
  // the bytes.
  const struct {
    const char* name;
    std::string bytes;
    std::string minisig;
    const Signer* checker;
    std::string want;
  } cases[] = {
      {"one byte changed", changed, minisig, &key_,
       "signature: the archive does not match its signature"},
      {"one byte changed, legacy scheme", changed, key_.signature_file(archive_, true), &key_,
       "signature: the archive does not match its signature"},
      {"edited trusted comment", archive_, edited_comment, &key_,
       "signature: the trusted comment does not match its signature"},
      {"other key", archive_, minisig, &other, "signature: the signature was made with key "},
      {"swapped key id", archive_, swapped_id, &other,
       "signature: the archive does not match its signature"},
      {"swapped key id, own key", archive_, swapped_id, &key_,
       "signature: the signature was made with key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.checker->minisign_accepts(c.bytes, c.minisig));
    auto r = verify(c.bytes, base64(c.minisig), c.checker->public_key());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
}

TEST_F(SignatureTest, RefusesBadEncodingsBeforeReadingAKey) {
  const std::string sig = key_.sign(archive_);
  const std::string pub = key_.public_key();
  std::string newline_inside = sig;
  newline_inside.insert(40, "\n");
  const struct {
    const char* name;
    std::string signature;
    std::string key;
    std::string want;
  } cases[] = {
      {"truncated base64", sig.substr(0, sig.size() - 1), pub,
       "signature: invalid base64 encoding"},
      {"newline at the end", sig + "\n", pub, "signature: invalid base64 encoding"},
      {"newline inside", newline_inside, pub, "signature: invalid base64 encoding"},
      {"missing padding", base64("ab").substr(0, 3), pub, "signature: invalid base64 encoding"},
      {"non-zero padding bits", "QR==", pub, "signature: invalid base64 encoding"},
      {"not utf-8", base64("untrusted comment: \xff\xfe\n"), pub, "signature: not utf-8"},
      {"key not base64", sig, pub + "!", "signature: invalid base64 encoding"},
      {"key not utf-8", sig, base64("\xc3\x28"), "signature: not utf-8"},
      {"key without its comment", sig, base64(unbase64(pub).substr(unbase64(pub).find('\n') + 1)),
       "signature: invalid public key"},
      {"not a signature file", base64("hello"), pub, "signature: invalid signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the in-memory check runs here, since these cases fail on encoding before any archive is
    // read.
    auto r = verify_signature(archive_, c.signature, c.key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
}

// pubkey reads plugins.updater.pubkey and accepts it only when it is a text. Any other shape gives
// the same error.
TEST(Pubkey, ComesFromTheUpdaterSettingsOnly) {
  const struct {
    const char* name;
    nlohmann::json plugins;
    std::optional<std::string> want;
  } cases[] = {
      {"set", {{"updater", {{"pubkey", "abc"}}}}, "abc"},
      {"no updater", nlohmann::json::object(), std::nullopt},
      {"no pubkey", {{"updater", {{"endpoints", nlohmann::json::array()}}}}, std::nullopt},
      {"not a text", {{"updater", {{"pubkey", 5}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses a fresh Config with only its plugins set.
    platform::webview::Config config;
    config.plugins = c.plugins;
    auto key = pubkey(config);
    if (c.want) {
      EXPECT_EQ(key.value_or(""), *c.want);
    } else {
      EXPECT_EQ(key.error(), "no updater public key in this build");
    }
  }
}

}  // namespace
}  // namespace app_lib::update_keep
