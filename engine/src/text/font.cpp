// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "dwelmor_engine/text/font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/cfree.hpp"
#include "common/log.hpp"
#include "common/result.hpp"

// The default faces and the font library, embedded at build time (text_font_data.cpp).
extern "C" {
// Each blob spans begin to end, its size being end minus begin; the zero byte the embedding writes
// after each _end label is not counted.
extern const unsigned char dwelmor_dejavu_book[];
extern const unsigned char dwelmor_dejavu_book_end[];
extern const unsigned char dwelmor_dejavu_bold[];
extern const unsigned char dwelmor_dejavu_bold_end[];
extern const unsigned char dwelmor_font_library[];
extern const unsigned char dwelmor_font_library_end[];
}

namespace dwelmor_engine::text {

namespace {

// Debian's FreeType is built without error strings: keep our own table.
#undef FTERRORS_H_
// With these macros defined and the include guard undone, FT_ERRORS_H expands into a list of
// {code, message} pairs closed by a {0, nullptr} sentinel.
#define FT_ERRORDEF(e, v, s) {v, s},
#define FT_ERROR_START_LIST {
#define FT_ERROR_END_LIST {0, nullptr}};
const struct {
  int code;
  const char* message;
} kFtErrors[] =
#include FT_ERRORS_H

std::string ft_error_text(FT_Error e) {
  for (const auto& entry : kFtErrors)
    if (entry.message != nullptr && entry.code == e) return entry.message;
  return fmt::format("FreeType error {}", e);
}

// One FreeType library for the process; creating and destroying faces is serialised on it.
struct FtLibrary {
  FT_Library lib = nullptr;
  std::mutex mutex;
  // A failed init throws out of the static initialisation in ft(), so the next call to ft() tries
  // it again.
  FtLibrary() {
    if (FT_Init_FreeType(&lib) != 0) throw common::Panic("font rasteriser initialises");
  }
};

FtLibrary& ft() {
  // Never deleted, so faces destroyed during static destruction still find the library and its
  // mutex.
  static FtLibrary* library = new FtLibrary();  // lives for the whole process
  return *library;
}

std::span<const std::uint8_t> embedded(const unsigned char* begin, const unsigned char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// FreeType also opens formats a font library must not hold (Type 1, bitmap fonts): only the
// TrueType, OpenType, Apple TrueType and collection signatures are font files here.
bool has_font_signature(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return false;
  static constexpr std::uint8_t kSignatures[4][4] = {
      {0x00, 0x01, 0x00, 0x00}, {'O', 'T', 'T', 'O'}, {'t', 'r', 'u', 'e'}, {'t', 't', 'c', 'f'}};
  for (const auto& sig : kSignatures)
    if (std::equal(sig, sig + 4, b.begin())) return true;
  return false;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                                  std::string& error) {
  common::CUnique<FILE, std::fclose> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.insert(out.end(), buf, buf + n);
    // A short read means end of file or an error, and only ferror tells them apart; a file of
    // exactly 131072 bytes ends on a third read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(f.get()) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
      }
      return out;
    }
  }
}

}  // namespace

struct Face::Impl {
  FT_Face face = nullptr;
  mutable std::mutex mutex;  // a FreeType face is not thread-safe

  // FreeType needs faces created and destroyed one at a time per library, hence the process-wide
  // lock rather than the face's own mutex.
  ~Impl() {
    std::lock_guard lock(ft().mutex);
    FT_Done_Face(face);
  }

  // Loads the character's glyph outline at px pixels per em, unhinted; false when FreeType fails.
  bool load(char32_t c, float px) const {
    if (!(px > 0.0f)) return false;
    // Sizes are 26.6 fixed point, so 12.5 px becomes 800, and anything under 1/128 px rounds to 0
    // and is refused; at 72 dpi a point is a pixel, so the em is px pixels.
    const auto size = static_cast<FT_F26Dot6>(std::lround(double(px) * 64.0));
    if (size <= 0 || FT_Set_Char_Size(face, 0, size, 72, 72) != 0) return false;
    return FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) ==
           0;
  }

  // Unscaled advance in font units times px per em: 1024 units at 2048 units per em and 20 px give
  // 10. parse guarantees units_per_EM is nonzero; a FreeType failure gives 0.
  float advance(char32_t c, float px) const {
    FT_Fixed units = 0;
    if (FT_Get_Advance(face, FT_Get_Char_Index(face, c), FT_LOAD_NO_SCALE, &units) != 0) return 0;
    return float(double(units) * double(px) / double(face->units_per_EM));
  }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::~Face() = default;

// FreeType reads the font from bytes in place, so the caller keeps them alive as long as the Face;
// LazyFont holds its own copy for that.
std::unique_ptr<Face> Face::parse(std::span<const std::uint8_t> bytes) {
  auto impl = std::make_unique<Impl>();
  {
    std::lock_guard lock(ft().mutex);
    // lock is declared after impl, so the early return releases it before impl's destructor takes
    // the same mutex.
    if (FT_New_Memory_Face(ft().lib, bytes.data(), FT_Long(bytes.size()), 0, &impl->face) != 0) {
      impl->face = nullptr;
      return nullptr;
    }
  }
  // Faces without outlines or without units per em are refused; impl then closes the face under
  // the library lock, which the scope above has already released.
  if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0) return nullptr;
  return std::unique_ptr<Face>(new Face(std::move(impl)));
}

std::uint32_t Face::units_per_em() const { return impl_->face->units_per_EM; }

std::optional<Face::LineMetrics> Face::line_metrics() const {
  const FT_Face f = impl_->face;
  // All three zero means the font gives no vertical metrics. Values stay in font units, unscaled,
  // and the descender is not returned.
  if (f->ascender == 0 && f->descender == 0 && f->height == 0) return std::nullopt;
  return LineMetrics{double(f->ascender), double(f->height)};
}

std::uint32_t Face::glyph_index(char32_t c) const {
  std::lock_guard lock(impl_->mutex);
  return FT_Get_Char_Index(impl_->face, c);
}

GlyphMetrics Face::metrics(char32_t c, float px) const {
  std::lock_guard lock(impl_->mutex);
  GlyphMetrics m;
  if (!(px > 0.0f)) return m;
  // Advance comes before the load, so a glyph with no outline, such as a space, still reports how
  // far to move while its box stays empty.
  m.advance = impl_->advance(c, px);
  if (!impl_->load(c, px)) return m;
  const FT_Outline& outline = impl_->face->glyph->outline;
  if (outline.n_points == 0) return m;
  FT_BBox box;
  FT_Outline_Get_CBox(&outline, &box);
  // The pixel box a rasterisation covers: the control box rounded outwards.
  const auto floor64 = [](FT_Pos v) { return std::int32_t((v & ~FT_Pos{63}) / 64); };
  const auto ceil64 = [](FT_Pos v) { return std::int32_t(((v + 63) & ~FT_Pos{63}) / 64); };
  // Box values are 26.6 and masking the low six bits floors negatives too: xMin -70 becomes -128,
  // i.e. -2 px, and xMax 500 rounds up to 8 px, for a width of 10.
  m.xmin = floor64(box.xMin);
  m.ymin = floor64(box.yMin);
  m.width = std::uint32_t(std::max(ceil64(box.xMax) - m.xmin, 0));
  m.height = std::uint32_t(std::max(ceil64(box.yMax) - m.ymin, 0));
  if (m.width == 0 || m.height == 0) m.width = m.height = 0;
  return m;
}

// Coverage is row-major, one byte per pixel with no row padding; only FreeType's 8-bit grey
// bitmaps are taken, and anything else leaves just the advance.
GlyphRaster Face::rasterize(char32_t c, float px) const {
  std::lock_guard lock(impl_->mutex);
  GlyphRaster r;
  if (!(px > 0.0f)) return r;
  r.metrics.advance = impl_->advance(c, px);
  if (!impl_->load(c, px)) return r;
  FT_GlyphSlot slot = impl_->face->glyph;
  if (slot->outline.n_points == 0 || FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return r;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) return r;
  r.metrics.width = bm.width;
  r.metrics.height = bm.rows;
  r.metrics.xmin = slot->bitmap_left;
  // bitmap_top is the top edge counted upwards, so the bottom lies rows below it: top 10 with 14
  // rows gives ymin -4.
  r.metrics.ymin = slot->bitmap_top - std::int32_t(bm.rows);
  r.coverage.resize(std::size_t{bm.width} * bm.rows);
  for (unsigned row = 0; row < bm.rows; ++row) {
    // Rows are pitch bytes apart, which can exceed width; only width bytes of each are kept.
    const unsigned char* src = bm.buffer + std::ptrdiff_t(row) * bm.pitch;
    std::copy(src, src + bm.width, r.coverage.begin() + std::ptrdiff_t(row) * bm.width);
  }
  return r;
}

LazyFont::LazyFont(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

const Face* LazyFont::face() const {
  // Concurrent first calls parse once; a failed parse leaves face_ null for good, and every caller
  // then gets nullptr.
  std::call_once(once_, [this] { face_ = Face::parse(bytes_); });
  return face_.get();
}

const Family* Registry::ReadView::find(std::string_view id) const {
  const auto it = registry_->families_.find(std::string(id));
  return it == registry_->families_.end() ? nullptr : it->second.get();
}

bool Registry::ReadView::empty() const { return registry_->families_.empty(); }

void Registry::insert(std::string id, Family family) {
  // Built before locking; a repeated id replaces the earlier family, while a new id gets an empty
  // slot from operator[] and old stays null.
  auto owned = std::make_unique<Family>(std::move(family));
  std::unique_ptr<Family> old;  // dropped after the lock is released
  std::unique_lock lock(mutex_);
  auto& slot = families_[std::move(id)];
  old = std::exchange(slot, std::move(owned));
  // Destroying the old family closes any parsed faces under the FreeType library lock, which this
  // way never nests inside mutex_.
  lock.unlock();
  // A replaced face may have cached glyphs between the loader's clear and now; its address may
  // be reused by a later face, so those glyphs must go with it.
  if (old && glyph_cache_exists()) glyph_cache().clear();
}

void Registry::reset_for_testing() {
  std::unordered_map<std::string, std::unique_ptr<Family>> old;  // dropped after the lock
  std::unique_lock lock(mutex_);
  old.swap(families_);
  lock.unlock();
  // Glyphs are keyed by face address, which the next registered face may reuse.
  if (glyph_cache_exists()) glyph_cache().clear();
}

Registry& registry() {
  static Registry* r = new Registry();  // lives for the whole process
  return *r;
}

namespace {

const Face& default_face(const unsigned char* begin, const unsigned char* end) {
  auto face = Face::parse(embedded(begin, end));
  // Panics rather than returning null because callers get a reference; the bytes it reads are
  // static, so they outlive the released Face.
  if (!face) throw common::Panic("embedded font parses");
  return *face.release();  // lives for the whole process
}

}  // namespace

const Face& regular_face() {
  // Initialised once, thread-safely, on the first call; a panic leaves it uninitialised for the
  // next call to retry.
  static const Face& face = default_face(dwelmor_dejavu_book, dwelmor_dejavu_book_end);
  return face;
}

const Face& bold_face() {
  static const Face& face = default_face(dwelmor_dejavu_bold, dwelmor_dejavu_bold_end);
  return face;
}

// The flag is true only when bold was asked and the family's regular face stands in for a missing
// or unparsable bold, e.g. a family with only a regular file gives {regular, true}. Any other
// miss, from no font to an unparsable regular face, falls back to the built-in faces with the flag
// false.
ResolvedFace resolve_face(const Registry::ReadView& view, const std::optional<std::string>& font,
                          bool bold) {
  if (font && !view.empty()) {
    if (const Family* family = view.find(*font)) {
      if (const Face* regular = family->regular->face()) {
        if (!bold) return {regular, false};
        if (family->bold)
          if (const Face* b = family->bold->face()) return {b, false};
        return {regular, true};
      }
    }
  }
  return {bold ? &bold_face() : &regular_face(), false};
}

std::optional<std::string> check_face(std::string_view id, std::span<const std::uint8_t> bytes,
                                      std::string_view suffix) {
  const auto fail = [&](std::string_view why) {
    return fmt::format("font {}{}: {}", id, suffix, why);
  };
  if (!has_font_signature(bytes)) return fail("unknown magic");
  FT_Face face = nullptr;
  // Held through FT_Done_Face, so opening and closing this trial face stay serialised with all
  // other faces.
  std::lock_guard lock(ft().mutex);
  const FT_Error e = FT_New_Memory_Face(ft().lib, bytes.data(), FT_Long(bytes.size()), 0, &face);
  if (e != 0) return fail(ft_error_text(e));
  FT_Done_Face(face);
  return std::nullopt;
}

std::size_t GlyphCache::KeyHash::operator()(const GlyphKey& k) const noexcept {
  std::size_t h = std::hash<const void*>{}(k.face);
  h ^= (std::size_t{k.ch} << 32 | k.size64) * 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

std::shared_ptr<const CachedGlyph> GlyphCache::get(const GlyphKey& key,
                                                   const std::function<CachedGlyph()>& make) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
  }
  // Built without the lock; two threads missing the same key may both build it, and the recheck
  // below keeps only the first one stored.
  auto glyph = std::make_shared<const CachedGlyph>(make());
  std::lock_guard lock(mutex_);
  if (auto it = map_.find(key); it != map_.end()) return it->second;  // another thread won
  // When full, the whole map is dropped rather than one entry; glyphs already handed out live on
  // through their shared_ptr.
  if (map_.size() >= kCapacity) map_.clear();
  map_.emplace(key, glyph);
  return glyph;
}

void GlyphCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

std::size_t GlyphCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

namespace {
std::atomic<GlyphCache*> g_glyph_cache{nullptr};
}

GlyphCache& glyph_cache() {
  static GlyphCache* cache = [] {
    auto* c = new GlyphCache();  // lives for the whole process
    // Stored inside the static initialiser, so the flag turns true only once the cache is
    // constructed.
    g_glyph_cache.store(c);
    return c;
  }();
  return *cache;
}

bool glyph_cache_exists() { return g_glyph_cache.load() != nullptr; }

std::string_view font_library() {
  const auto bytes = embedded(dwelmor_font_library, dwelmor_font_library_end);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Each entry is read, validated and registered on its own, so a bad one is logged or skipped while
// the rest still load; unparsable JSON abandons the whole load.
void load_fonts(std::string_view library_text, const std::filesystem::path& base) {
  const auto log = common::log::get("framekiln");
  nlohmann::json library;
  try {
    library = nlohmann::json::parse(library_text);
  } catch (const nlohmann::json::exception& e) {
    log->warn("fonts.json parse: {}", e.what());
    return;
  }
  const char* env = std::getenv("PLOVIK_FONTS_DIR");
  const std::filesystem::path folder =
      env != nullptr ? std::filesystem::path(env) : base / "app" / "public" / "fonts";
  if (!library.is_object()) return;
  const auto fonts = library.find("fonts");
  if (fonts == library.end() || !fonts->is_array()) return;
  for (const auto& entry : *fonts) {
    if (!entry.is_object()) continue;
    const auto id_it = entry.find("id");
    const auto regular_it = entry.find("regular");
    if (id_it == entry.end() || !id_it->is_string() || regular_it == entry.end() ||
        !regular_it->is_string())
      continue;
    const auto& id = id_it->get_ref<const std::string&>();
    const auto& regular_name = regular_it->get_ref<const std::string&>();
    std::string error;
    const auto regular = read_file(folder / regular_name, error);
    if (!regular) {
      log->warn("font {}: {}: {}", id, regular_name, error);
      continue;
    }
    std::optional<std::vector<std::uint8_t>> bold;
    // An unreadable bold file leaves bold empty, and the family is registered with its regular
    // face alone.
    if (const auto b = entry.find("bold"); b != entry.end() && b->is_string())
      bold = read_file(folder / b->get_ref<const std::string&>(), error);
    // Cleared for every entry that reaches here, even one check_face then rejects; insert clears
    // again when it replaces a family.
    if (glyph_cache_exists()) glyph_cache().clear();
    auto problem = check_face(id, *regular, "");
    if (!problem && bold) problem = check_face(id, *bold, " bold");
    if (problem) {
      log->warn("{}", *problem);
      continue;
    }
    Family family;
    // Parsing waits for the first face() call, so check_face is the only validation made while
    // loading.
    family.regular = std::make_unique<LazyFont>(*regular);
    if (bold) family.bold = std::make_unique<LazyFont>(*bold);
    registry().insert(id, std::move(family));
  }
}

}  // namespace dwelmor_engine::text
