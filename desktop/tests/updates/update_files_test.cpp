// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// The files kept per update version: names, the partial-download record, promotion, lengths,
// reading with verification, forgetting and sweeping.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "updates/update_support.hpp"

namespace app_lib::update_keep {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test starts with an empty updates folder inside its own temporary directory.
class KeptFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  // Writes a file straight into the folder, with "x" as its contents unless other bytes are given.
  void put(const std::string& name, std::string_view bytes = "x") { write_all(dir_ / name, bytes); }

  TempDir tmp_;
  fs::path dir_ = tmp_.path() / "updates";
};

// A leading "v" is accepted. Path separators, two-part versions, surrounding whitespace, a line
// end, an empty string and an overlong suffix are all refused, so a bad version never turns into a
// path.
TEST_F(KeptFilesTest, OnlyStrictVersionsBecomeFileNames) {
  auto files = kept_files(dir_, "v1.2.3");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->archive, dir_ / "Plovik-v1.2.3.app.tar.gz");
  EXPECT_EQ(files->sig, dir_ / "Plovik-v1.2.3.sig");
  EXPECT_EQ(files->partial, dir_ / "Plovik-v1.2.3.app.tar.gz.download");
  EXPECT_EQ(files->meta, dir_ / "Plovik-v1.2.3.download.json");
  for (const char* bad : {"../x", "0.2", " 0.3.0", "1.2.3/../../../etc", "1.2.3\n", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(kept_files(dir_, bad));
  }
  EXPECT_FALSE(kept_files(dir_, "1.2.3-" + std::string(240, 'a')));
  // A version that is not one never reaches the folder, whatever the operation.
  EXPECT_FALSE(kept_len(dir_, "../x", "sig"));
  EXPECT_FALSE(forget(dir_, "../updates/x"));
}

// Written keys always come in the order signature, etag, total, with null for missing values.
// Reading accepts any key order, extra keys and nulls, but needs a string signature, a string or
// null etag and a non-negative whole-number total.
TEST_F(KeptFilesTest, PartialMetaReadsLeniently) {
  EXPECT_EQ(PartialMeta({"s", "\"e\"", 12}).to_json_text(),
            R"({"signature":"s","etag":"\"e\"","total":12})");
  EXPECT_EQ(PartialMeta({"s", std::nullopt, std::nullopt}).to_json_text(),
            R"({"signature":"s","etag":null,"total":null})");
  const struct {
    const char* text;
    std::optional<PartialMeta> want;
  } cases[] = {
      {R"({"total":5,"etag":"t","signature":"s"})", PartialMeta{"s", "t", 5}},
      {R"({"signature":"s","extra":[1,2]})", PartialMeta{"s", std::nullopt, std::nullopt}},
      {R"({"signature":"s","etag":null,"total":null})",
       PartialMeta{"s", std::nullopt, std::nullopt}},
      {R"({"etag":"t","total":5})", std::nullopt},
      {R"({"signature":5})", std::nullopt},
      {R"({"signature":"s","total":-1})", std::nullopt},
      {R"({"signature":"s","total":1.5})", std::nullopt},
      {R"({"signature":"s","etag":3})", std::nullopt},
      {R"(["s"])", std::nullopt},
      {R"({"signature":"s")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PartialMeta::parse(c.text), c.want);
  }
}

// Only the four files of version 1.2.3 survive, along with the subfolder. "Plovik-1.2.30.sig" goes
// even though its name begins with "Plovik-1.2.3", and so do the temporary file and unrelated
// files.
TEST_F(KeptFilesTest, SweepKeepsTheFourFilesOfOneVersion) {
  for (const char* name :
       {"Plovik-1.2.2.app.tar.gz", "Plovik-1.2.2.sig", "Plovik-1.2.2.app.tar.gz.download",
        "Plovik-1.2.2.download.json", "Plovik-1.2.3.sig.1234.tmp", "notes.txt",
        "Plovik-1.2.3.app.tar.gz", "Plovik-1.2.3.sig", "Plovik-1.2.3.app.tar.gz.download",
        "Plovik-1.2.3.download.json", "Plovik-1.2.30.sig"}) {
    put(name);
  }
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(tmp_.path() / "outside", dir_ / "link");
  // The relative name places this file beside the updates folder, giving the symlink a real target
  // outside it.
  put("../outside");

  EXPECT_TRUE(sweep(dir_, "1.2.3"));
  EXPECT_THAT(names_in(dir_),
              ElementsAre("Plovik-1.2.3.app.tar.gz", "Plovik-1.2.3.app.tar.gz.download",
                          "Plovik-1.2.3.download.json", "Plovik-1.2.3.sig", "sub"));
  EXPECT_TRUE(fs::exists(tmp_.path() / "outside"));  // the link went, not its target

  // With no version, every file goes and only the subfolder is left. Sweeping a folder that does
  // not exist returns false.
  EXPECT_TRUE(sweep(dir_, std::nullopt));
  EXPECT_THAT(names_in(dir_), ElementsAre("sub"));
  EXPECT_FALSE(sweep(tmp_.path() / "missing", std::nullopt));
}

// The partial file is renamed to the archive, the given signature replaces the old .sig file, and
// the record is removed.
TEST_F(KeptFilesTest, KeepPartialPromotesTheDownload) {
  put("Plovik-1.2.3.app.tar.gz.download", "archive bytes");
  put("Plovik-1.2.3.download.json", "{}");
  put("Plovik-1.2.3.sig", "an old signature");
  ASSERT_TRUE(keep_partial(dir_, "1.2.3", "SIG"));
  EXPECT_THAT(names_in(dir_), ElementsAre("Plovik-1.2.3.app.tar.gz", "Plovik-1.2.3.sig"));
  EXPECT_EQ(read_all(dir_ / "Plovik-1.2.3.sig"), "SIG");
  EXPECT_EQ(read_all(dir_ / "Plovik-1.2.3.app.tar.gz"), "archive bytes");
  // Without a partial file there is nothing to promote.
  EXPECT_FALSE(keep_partial(dir_, "1.2.4", "SIG"));
  EXPECT_FALSE(fs::exists(dir_ / "Plovik-1.2.4.sig"));
}

// The .sig file must hold exactly the expected text; even a trailing line end makes it not kept.
// read_kept reports an archive that is not kept as a successful result holding nothing.
TEST_F(KeptFilesTest, KeptOnlyWithTheExactSignature) {
  Signer key(tmp_.path());
  const std::string archive = random_bytes(5000);
  const std::string sig = key.sign(archive);
  put("Plovik-1.2.3.app.tar.gz", archive);

  const struct {
    const char* name;
    std::optional<std::string> sig_file;
    bool kept;
  } cases[] = {
      {"same text", sig, true},
      {"with a line end", sig + "\n", false},
      {"another signature", key.sign("other"), false},
      {"no .sig file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(dir_ / "Plovik-1.2.3.sig", ec);
    if (c.sig_file) put("Plovik-1.2.3.sig", *c.sig_file);
    EXPECT_EQ(kept_len(dir_, "1.2.3", sig),
              c.kept ? std::optional<std::uint64_t>(archive.size()) : std::nullopt);
    auto read = read_kept(dir_, "1.2.3", sig, key.public_key());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(bytes_of(**read), archive);
    }
  }

  // A kept archive that fails its check is an error, not an absence.
  put("Plovik-1.2.3.sig", sig);
  std::string changed = archive;
  changed[10] ^= 1;
  put("Plovik-1.2.3.app.tar.gz", changed);
  auto read = read_kept(dir_, "1.2.3", sig, key.public_key());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "signature: the archive does not match its signature");
}

TEST_F(KeptFilesTest, ForgetRemovesTheFourFiles) {
  for (const char* name :
       {"Plovik-1.2.3.app.tar.gz", "Plovik-1.2.3.sig", "Plovik-1.2.3.app.tar.gz.download",
        "Plovik-1.2.3.download.json", "Plovik-1.2.4.sig"}) {
    put(name);
  }
  // Removes only version 1.2.3's four files. A second call, when they are already gone, still
  // succeeds.
  EXPECT_TRUE(forget(dir_, "1.2.3"));
  EXPECT_THAT(names_in(dir_), ElementsAre("Plovik-1.2.4.sig"));
  EXPECT_TRUE(forget(dir_, "1.2.3"));  // absent files are no failure
}

TEST_F(KeptFilesTest, WriteWholeReplacesAtomically) {
  ASSERT_TRUE(write_whole(dir_ / "a.json", "one"));
  ASSERT_TRUE(write_whole(dir_ / "a.json", "two"));
  EXPECT_EQ(read_all(dir_ / "a.json"), "two");
  // A rename that fails (a folder stands in the way) leaves no temporary file behind.
  fs::create_directory(dir_ / "b.json");
  put("b.json/inside");
  EXPECT_FALSE(write_whole(dir_ / "b.json", "three"));
  EXPECT_THAT(names_in(dir_), ElementsAre("a.json", "b.json"));
}

}  // namespace
}  // namespace app_lib::update_keep
