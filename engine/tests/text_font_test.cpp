// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/font.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "font_fixtures.hpp"

namespace {

namespace text = dwelmor_engine::text;
namespace fs = std::filesystem;
using text::testing::read_bytes;
using text::testing::kDejaVu;

// Captures the warnings the loader logs under "framekiln".
class LoaderLog {
 public:
  // The ring buffer keeps the last 256 messages; the sink is added to the shared "framekiln"
  // logger, so every warning logged while this object lives is recorded.
  LoaderLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    logger_ = common::log::get("framekiln");
    logger_->sinks().push_back(sink_);
  }
  // pop_back removes whichever sink was added last, so nothing else may add a sink to this logger
  // while a LoaderLog is alive.
  ~LoaderLog() { logger_->sinks().pop_back(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // The raw payload is the message text without any format pattern, which lets tests compare
    // whole warning strings exactly.
    for (const auto& m : sink_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

// A fresh font folder for one test, removed afterwards.
class FontFolder {
 public:
  FontFolder() {
    // The process id and the test name keep concurrent processes and different tests out of each
    // other's folders. remove_all first clears anything left behind by an earlier run that stopped
    // early.
    path_ = fs::temp_directory_path() /
            ("plovik-fonts-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~FontFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // copy_file with default options fails if the target already exists, so each name can be copied
  // in only once per folder.
  void copy(const fs::path& from, const std::string& name) const { fs::copy_file(from, path_ / name); }

 private:
  fs::path path_;
};

// Every test starts from an empty registry, whatever ran before it in this process.
class TitleFonts : public ::testing::Test {
  const text::testing::EmptyRegistry empty_;
};
// This is the same empty-registry fixture under a second suite name, used for the loader tests.
class TitleFontLoader : public ::testing::Test {
  const text::testing::EmptyRegistry empty_;
};

// Wraps the raw bytes without checking them, so families with unparseable faces can be registered.
// A null bold pointer leaves the family without a bold face.
void register_family(const std::string& id, const std::vector<std::uint8_t>& regular,
                     const std::vector<std::uint8_t>* bold) {
  text::Family f;
  f.regular = std::make_unique<text::LazyFont>(regular);
  if (bold != nullptr) f.bold = std::make_unique<text::LazyFont>(*bold);
  text::registry().insert(id, std::move(f));
}

TEST_F(TitleFonts, DefaultFacesAreDejaVuSans) {
  const auto& regular = text::regular_face();
  const auto& bold = text::bold_face();
  EXPECT_EQ(regular.units_per_em(), 2048u);
  EXPECT_EQ(bold.units_per_em(), 2048u);
  // 'A' advances 1401 units in Book and 1585 in Bold.
  EXPECT_NEAR(regular.metrics(U'A', 2048.0f).advance, 1401.0f, 1e-3);
  EXPECT_NEAR(bold.metrics(U'A', 2048.0f).advance, 1585.0f, 1e-3);
  // A second call must return the same object.
  EXPECT_EQ(&regular, &text::regular_face());  // parsed once
}

// Any id, known or not, falls back to the built-in faces, with bold choosing the bold default and
// never asking for synthesis.
TEST_F(TitleFonts, EmptyRegistryResolvesToDefaults) {
  const auto view = text::registry().read();
  ASSERT_TRUE(view.empty());
  for (const bool bold : {false, true}) {
    const auto r = text::resolve_face(view, std::string("bebas-neue"), bold);
    EXPECT_EQ(r.face, bold ? &text::bold_face() : &text::regular_face());
    EXPECT_FALSE(r.synthesize_bold);
  }
}

TEST_F(TitleFonts, ResolvesFamilyFaceOrFallsBack) {
  const auto mono = read_bytes(kDejaVu / "DejaVuSansMono.ttf");
  const auto serif = read_bytes(kDejaVu / "DejaVuSerif.ttf");
  // 64 bytes of 7 do not parse as a font, so face() on them returns null.
  const std::vector<std::uint8_t> garbage(64, 7);
  register_family("pair", mono, &serif);
  register_family("single", mono, nullptr);
  register_family("unusable", garbage, &serif);
  register_family("bad-bold", mono, &garbage);
  const auto view = text::registry().read();
  const text::Face* pair_regular = view.find("pair")->regular->face();
  const text::Face* pair_bold = view.find("pair")->bold->face();
  const text::Face* single = view.find("single")->regular->face();
  const text::Face* bad_bold_regular = view.find("bad-bold")->regular->face();
  ASSERT_NE(pair_regular, nullptr);
  ASSERT_NE(pair_bold, nullptr);
  ASSERT_EQ(view.find("unusable")->regular->face(), nullptr);

  // Unknown ids, ids differing only in case and families whose regular face will not parse all
  // fall back to the defaults. A family whose bold face is missing or unusable gives its regular
  // face with synthesize_bold set.
  const struct {
    std::optional<std::string> font;
    bool bold;
    const text::Face* face;
    bool synthesize;
  } cases[] = {
      {std::nullopt, false, &text::regular_face(), false},
      {std::nullopt, true, &text::bold_face(), false},
      {"unknown", false, &text::regular_face(), false},
      {"unknown", true, &text::bold_face(), false},
      {"PAIR", false, &text::regular_face(), false},  // ids are case-sensitive
      {"pair", false, pair_regular, false},
      {"pair", true, pair_bold, false},
      {"single", false, single, false},
      {"single", true, single, true},
      {"bad-bold", true, bad_bold_regular, true},  // an unusable bold face: synthesise
      {"unusable", false, &text::regular_face(), false},
      {"unusable", true, &text::bold_face(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.font.value_or("(none)") + (c.bold ? " bold" : ""));
    const auto r = text::resolve_face(view, c.font, c.bold);
    EXPECT_EQ(r.face, c.face);
    EXPECT_EQ(r.synthesize_bold, c.synthesize);
  }
}

// Eight threads call face() on one LazyFont at once; all must receive the same non-null pointer.
TEST_F(TitleFonts, LazyFontParsesOnceUnderConcurrentFirstUse) {
  const text::LazyFont font(read_bytes(kDejaVu / "DejaVuSansMono.ttf"));
  std::vector<const text::Face*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = font.face(); });
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* f : seen) EXPECT_EQ(f, seen[0]);
}

TEST_F(TitleFonts, CheckFaceNamesTheFault) {
  const auto good = read_bytes(kDejaVu / "DejaVuSans.ttf");
  const auto text_file = read_bytes(text::testing::kTitleData / "not-a-font.ttf");
  // The first 64 bytes of a valid font keep the file signature but lose the tables.
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + 64);
  // nullopt means the bytes parse. Otherwise the message reads "font <id><suffix>: <reason>",
  // where the third argument supplies the suffix, such as " bold".
  EXPECT_EQ(text::check_face("inter", good, ""), std::nullopt);
  EXPECT_EQ(text::check_face("inter", text_file, ""), "font inter: unknown magic");
  EXPECT_EQ(text::check_face("inter", text_file, " bold"), "font inter bold: unknown magic");
  // The signature is right but the tables are cut off: the parser's own reason follows.
  const auto cut = text::check_face("lora", truncated, " bold");
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->starts_with("font lora bold: ")) << *cut;
  EXPECT_GT(cut->size(), std::string("font lora bold: ").size());
}

// Keys are (face, character, size). When the cache is full, the next distinct miss empties it
// entirely before storing the new glyph, yet pointers handed out earlier keep their bitmaps.
TEST_F(TitleFonts, GlyphCacheEmptiesWhenFullAndKeepsGlyphsInUse) {
  auto& cache = text::glyph_cache();
  cache.clear();
  int made = 0;
  const auto make = [&] {
    ++made;
    return text::CachedGlyph{.bitmap = {1, 2, 3}, .width = 3, .height = 1};
  };
  const text::Face* face = &text::regular_face();
  const auto first = cache.get({face, U'a', 64}, make);
  // Starting at 1, with 'a' already stored, gives exactly kCapacity distinct keys; made reaching
  // 1024 below ties kCapacity to 1024.
  for (char32_t c = 1; c < text::GlyphCache::kCapacity; ++c) cache.get({face, U'a' + c, 64}, make);
  EXPECT_EQ(cache.size(), text::GlyphCache::kCapacity);
  EXPECT_EQ(cache.get({face, U'a', 64}, make), first);  // a hit makes nothing
  EXPECT_EQ(made, 1024);
  // Only the size differs from the first key, which is enough to make it a new entry.
  cache.get({face, U'a', 65}, make);  // the 1025th distinct glyph
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(first->bitmap, (std::vector<std::uint8_t>{1, 2, 3}));  // still held, still whole
  cache.get({face, U'a', 64}, make);
  EXPECT_EQ(made, 1026);  // re-made after the clear
}

// The embedded library must list 100 entries with unique ids, 47 of them with a bold file; the
// group counts add up to 100.
TEST_F(TitleFonts, LibraryListsOneHundredFamilies) {
  const auto lib = nlohmann::json::parse(text::font_library());
  const auto& fonts = lib.at("fonts");
  ASSERT_EQ(fonts.size(), 100u);
  std::map<std::string, int> groups;
  std::set<std::string> ids;
  int with_bold = 0;
  for (const auto& f : fonts) {
    ids.insert(f.at("id").get<std::string>());
    ++groups[f.at("group").get<std::string>()];
    with_bold += f.contains("bold") ? 1 : 0;
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(with_bold, 47);
  EXPECT_EQ(groups, (std::map<std::string, int>{{"Sans", 23}, {"Display", 19}, {"Serif", 14},
                                                {"Gothic", 12}, {"Novelty", 11}, {"Script", 10},
                                                {"Handwritten", 8}, {"Mono", 3}}));
  EXPECT_EQ(fonts.front().at("id"), "inter");
  EXPECT_EQ(fonts.back().at("id"), "fraunces");
  // Returns a null json when the id is absent, so .at on it throws and the test fails instead of
  // reading past the list.
  const auto entry = [&](std::string_view id) {
    for (const auto& f : fonts)
      if (f.at("id") == id) return f;
    return nlohmann::json();
  };
  EXPECT_EQ(entry("work-sans").at("regular"), "WorkSans-Regular.ttf");
  EXPECT_EQ(entry("work-sans").at("bold"), "WorkSans-Bold.ttf");
  EXPECT_EQ(entry("press-start-2p").at("label"), "Press Start 2P");
  EXPECT_EQ(entry("unifraktur-cook").at("regular"), "UnifrakturCook-Bold.ttf");
  EXPECT_FALSE(entry("unifraktur-cook").contains("bold"));
  EXPECT_EQ(entry("medievalsharp").at("regular"), "MedievalSharp.ttf");
  EXPECT_FALSE(entry("bebas-neue").contains("bold"));
}

TEST_F(TitleFontLoader, RegistersFamiliesFromTheFontFolder) {
  const FontFolder folder;
  folder.copy(kDejaVu / "DejaVuSansMono.ttf", "Mono-Regular.ttf");
  folder.copy(kDejaVu / "DejaVuSansMono-Bold.ttf", "Mono-Bold.ttf");
  folder.copy(text::testing::kTitleData / "not-a-font.ttf", "Broken-Bold.ttf");
  folder.copy(text::testing::kTitleData / "not-a-font.ttf", "Broken-Regular.ttf");
  ::setenv("PLOVIK_FONTS_DIR", folder.path().c_str(), 1);
  // Seeds the cache with one glyph so the check below can show that loading emptied it.
  text::glyph_cache().get({&text::regular_face(), U'x', 64}, [] { return text::CachedGlyph{}; });
  const LoaderLog log;
  text::load_fonts(R"({"comment": "x", "fonts": [
      {"id": "mono", "regular": "Mono-Regular.ttf", "bold": "Mono-Bold.ttf"},
      {"id": "no-bold-file", "regular": "Mono-Regular.ttf", "bold": "Absent-Bold.ttf"},
      {"id": "bold-not-a-font", "regular": "Mono-Regular.ttf", "bold": "Broken-Bold.ttf"},
      {"id": "regular-not-a-font", "regular": "Broken-Regular.ttf"},
      {"id": "gone", "regular": "Gone-Regular.ttf"},
      {"id": "bold-number", "regular": "Mono-Regular.ttf", "bold": 3},
      {"id": 7, "regular": "Mono-Regular.ttf"},
      {"id": "no-regular"},
      "not an object",
      {"id": "twice", "regular": "Mono-Regular.ttf"},
      {"id": "twice", "regular": "Mono-Regular.ttf", "bold": "Mono-Bold.ttf"}
  ]})",
                   "/nonexistent-base");
  ::unsetenv("PLOVIK_FONTS_DIR");

  EXPECT_EQ(text::glyph_cache().size(), 0u);  // registering a family empties the glyph cache
  const auto view = text::registry().read();
  ASSERT_NE(view.find("mono"), nullptr);
  EXPECT_NE(view.find("mono")->bold, nullptr);
  ASSERT_NE(view.find("no-bold-file"), nullptr);
  EXPECT_EQ(view.find("no-bold-file")->bold, nullptr);
  ASSERT_NE(view.find("bold-number"), nullptr);
  EXPECT_EQ(view.find("bold-number")->bold, nullptr);
  ASSERT_NE(view.find("twice"), nullptr);
  EXPECT_NE(view.find("twice")->bold, nullptr);  // the later entry replaced the earlier
  for (const char* absent : {"bold-not-a-font", "regular-not-a-font", "gone", "no-regular"})
    EXPECT_EQ(view.find(absent), nullptr) << absent;
  // Only three entries log. A bold file that is not a font drops the whole family, while a missing
  // bold file, a numeric bold, a numeric id, an entry without a regular file, a bare string and a
  // duplicate id log nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "font bold-not-a-font bold: unknown magic",
                             "font regular-not-a-font: unknown magic",
                             "font gone: Gone-Regular.ttf: No such file or directory",
                         }));
}

// Without the variable, fonts are read from app/public/fonts under the base path.
TEST_F(TitleFontLoader, ReadsTheBaseFolderWithoutTheVariable) {
  const FontFolder base;
  fs::create_directories(base.path() / "app/public/fonts");
  fs::copy_file(kDejaVu / "DejaVuSansMono.ttf", base.path() / "app/public/fonts/Mono-Regular.ttf");
  ::unsetenv("PLOVIK_FONTS_DIR");
  text::load_fonts(R"({"fonts": [{"id": "mono", "regular": "Mono-Regular.ttf"}]})", base.path());
  EXPECT_NE(text::registry().read().find("mono"), nullptr);
}

TEST_F(TitleFontLoader, EmptyFolderWarnsOncePerFamily) {
  const FontFolder folder;
  ::setenv("PLOVIK_FONTS_DIR", folder.path().c_str(), 1);
  const LoaderLog log;
  text::load_fonts(text::font_library(), "/nonexistent-base");
  ::unsetenv("PLOVIK_FONTS_DIR");
  const auto lines = log.lines();
  // One warning per family and none for a missing bold file: 100 lines, in library order from
  // inter.
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "font inter: Inter-Regular.ttf: No such file or directory");
  EXPECT_TRUE(text::registry().read().empty());
}

// Malformed JSON gives a single "fonts.json parse: " warning, and a "fonts" value that is not an
// array registers nothing.
TEST_F(TitleFontLoader, UnreadableLibraryRegistersNothing) {
  const LoaderLog log;
  text::load_fonts("{\"fonts\": [", "/nonexistent-base");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("fonts.json parse: ")) << lines[0];
  EXPECT_TRUE(text::registry().read().empty());
  text::load_fonts(R"({"fonts": {"id": "x"}})", "/nonexistent-base");  // not an array: nothing
  EXPECT_TRUE(text::registry().read().empty());
}

}  // namespace
