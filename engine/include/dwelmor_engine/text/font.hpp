// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Title fonts: the process-wide font registry (font id -> family of lazily parsed faces), the two
// built-in default faces (DejaVu Sans Book and Bold), the font library the loader reads, the check
// that a font file is usable, the resolution of a title's font and bold flag to a face, and the
// process-wide glyph cache. Glyph lookup, metrics and coverage come from FreeType with hinting
// off; no shaping or kerning is applied.
//
// Example, drawing a title:
//   auto view = registry().read();   // held for the whole rasterisation
//   ResolvedFace r = resolve_face(view, title.font, title.bold);
//   GlyphMetrics m = r.face->metrics(U'A', 96.0f);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dwelmor_engine::text {

// One glyph at one pixel size: coverage box (left offset and bottom offset measured up from the
// baseline, both in whole pixels) and the unhinted advance.
struct GlyphMetrics {
  std::int32_t xmin = 0;
  std::int32_t ymin = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float advance = 0.0f;
};

// A glyph's coverage bitmap (one byte a pixel, rows top to bottom) and its metrics.
struct GlyphRaster {
  std::vector<std::uint8_t> coverage;
  GlyphMetrics metrics;
};

// A parsed face. Safe to use from several threads: each glyph operation takes the face's mutex.
class Face {
 public:
  ~Face();
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // Parses face 0 of `bytes` with the font rasteriser; nothing when it refuses them. The bytes
  // must outlive the face.
  static std::unique_ptr<Face> parse(std::span<const std::uint8_t> bytes);

  std::uint32_t units_per_em() const;
  // Ascent and line advance (ascent - descent + line gap) in font units, when the face has
  // horizontal line metrics.
  struct LineMetrics {
    double ascent = 0.0;
    double line_advance = 0.0;
  };
  std::optional<LineMetrics> line_metrics() const;
  // Glyph index of a character, 0 when the face lacks it.
  std::uint32_t glyph_index(char32_t c) const;
  // Metrics of the character's glyph (glyph 0 when missing) at `px` pixels per em.
  GlyphMetrics metrics(char32_t c, float px) const;
  // Coverage of the character's glyph at `px` pixels per em; empty for px <= 0 or no outline.
  GlyphRaster rasterize(char32_t c, float px) const;

 private:
  struct Impl;
  explicit Face(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bytes of one font file and a slot for its face, parsed on first use (once, even under
// concurrent first use). A face the rasteriser refuses stays unusable.
class LazyFont {
 public:
  explicit LazyFont(std::span<const std::uint8_t> bytes);
  LazyFont(const LazyFont&) = delete;
  LazyFont& operator=(const LazyFont&) = delete;

  // The parsed face, or null when unusable.
  const Face* face() const;

 private:
  std::vector<std::uint8_t> bytes_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Face> face_;
};

struct Family {
  std::unique_ptr<LazyFont> regular;
  std::unique_ptr<LazyFont> bold;  // null: the family has no bold face
};

// Font id -> family, behind a reader-writer lock. Families are only added or replaced.
class Registry {
 public:
  // A read view: holds the read lock for its lifetime, so the faces it gives stay valid.
  class ReadView {
   public:
    const Family* find(std::string_view id) const;
    bool empty() const;

   private:
    friend class Registry;
    explicit ReadView(const Registry& r) : registry_(&r), lock_(r.mutex_) {}
    const Registry* registry_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  ReadView read() const { return ReadView(*this); }
  // Inserts or replaces the family under `id`.
  void insert(std::string id, Family family);
  // Drops every family and empties the glyph cache, so that tests sharing one process each start
  // from an empty registry. No rasterisation may run meanwhile.
  void reset_for_testing();

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::unique_ptr<Family>> families_;
};

Registry& registry();

// The built-in default faces, parsed on first use.
const Face& regular_face();
const Face& bold_face();

// The face to draw a title with, and whether to thicken it (a family without a bold face).
struct ResolvedFace {
  const Face* face = nullptr;
  bool synthesize_bold = false;
};
ResolvedFace resolve_face(const Registry::ReadView& view, const std::optional<std::string>& font,
                          bool bold);

// Validates face 0 of a font file. Nothing when usable, else "font {id}{suffix}: {reason}".
std::optional<std::string> check_face(std::string_view id, std::span<const std::uint8_t> bytes,
                                      std::string_view suffix);

// Identity of a cached glyph: the face object, the character and the size in 1/64 pixel.
struct GlyphKey {
  const Face* face = nullptr;
  char32_t ch = 0;
  std::uint32_t size64 = 0;
  bool operator==(const GlyphKey&) const = default;
};

// A glyph rasterised at `oversample` times its size (2, 3 or 4), metrics in oversampled pixels.
struct CachedGlyph {
  std::vector<std::uint8_t> bitmap;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t xmin = 0;
  std::int32_t ymin = 0;
  float advance = 0.0f;
  std::uint32_t oversample = 1;
};

// Process-wide glyph bitmaps, at most kCapacity: a miss on a full cache empties it first. Glyphs
// are shared, so clearing never frees one still in use.
class GlyphCache {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // The cached glyph, or the one `make` builds (outside the lock), stored.
  std::shared_ptr<const CachedGlyph> get(const GlyphKey& key,
                                         const std::function<CachedGlyph()>& make);
  void clear();
  std::size_t size() const;

 private:
  struct KeyHash {
    std::size_t operator()(const GlyphKey& k) const noexcept;
  };
  mutable std::mutex mutex_;
  std::unordered_map<GlyphKey, std::shared_ptr<const CachedGlyph>, KeyHash> map_;
};

GlyphCache& glyph_cache();
// Whether the glyph cache has been created (the loader clears it only then).
bool glyph_cache_exists();

// The font library carried by the program (the text of "fonts.json").
std::string_view font_library();

// Registers the families of a font library from the font folder: PLOVIK_FONTS_DIR when set, else
// base/"app/public/fonts". Problems are logged as warnings; an entry that fails is skipped.
void load_fonts(std::string_view library_text, const std::filesystem::path& base);

}  // namespace dwelmor_engine::text
