// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Stills: one composited frame written as a PNG image or as raw RGBA bytes.
#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "framekiln/frames/job.hpp"
#include "framekiln/frames/timing.hpp"

namespace framekiln {
namespace {

std::string quoted(const std::filesystem::path& path) {
  return fmt::format("\"{}\"", path.string());
}

// The extension of the last component: the text after its last dot, unless that dot starts the
// name (".rgba" has none) or the name is "..". A trailing separator does not start a new component.
std::string_view extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

struct PngErrors {
  std::string message;
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  static_cast<PngErrors*>(png_get_error_ptr(png))->message = message;
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Writes an 8-bit RGBA, non-interlaced PNG with libpng's default compression and filters and no
// chunks beyond the required ones. False with the encoder's message on failure. Nothing with a
// destructor lives in this frame, since an error leaves it through longjmp.
bool write_png(std::FILE* file, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
               PngErrors* errors) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, errors, on_png_error, on_png_warning);
  if (png == nullptr) {
    errors->message = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    errors->message = "cannot create the PNG header";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rgba + row_bytes * y);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The prefix of a still's hidden copy beside it while it is written (common::OwnedFile): a kill
// leaves it to the next start, which removes it.
constexpr std::string_view kStillPrefix = ".plovik-still-";

// Puts `bytes` at `path` under a new name of its own beside it (made exclusively, never through a
// link), renamed over the path once written: in a folder others may write in, a link planted at
// the name is replaced, never written through, and nothing half written ever holds the name. A
// file it replaces keeps its mode, and its owner where this user may give it one.
common::Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  const auto failed = [&path](int err) {
    return common::fail(fmt::format("{}: {}", quoted(path), common::os_error_text(err)));
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A pipe or a device the user named (/dev/stdout): written to as it is, never replaced.
    common::UniqueFd out(::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!out) return failed(errno);
    if (auto written = common::write_all(out.get(), bytes); !written) {
      return common::fail(fmt::format("{}: {}", quoted(path), written.error()));
    }
    return {};
  }
  const std::filesystem::path folder =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed(errno);
  const std::string name = path.filename().string();
  struct stat old {};
  const bool replacing = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(old.st_mode);
  // Written into the file itself, as a program that saves in place does: where the file has other
  // names, which show the new still too, and where no file can be made beside it (a folder the
  // user may not write in, holding a file they may).
  const auto into_the_file = [&]() -> common::Status {
    common::UniqueFd out(
        ::openat(dir.get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!out) return failed(errno);
    if (auto written = common::write_all(out.get(), bytes); !written) {
      return common::fail(fmt::format("{}: {}", quoted(path), written.error()));
    }
    if (::close(out.release()) != 0) return failed(errno);
    return {};
  };
  if (replacing && old.st_nlink > 1) return into_the_file();
  // Copies of stills whose process was killed before they took their names.
  common::sweep_orphans(folder, {}, {kStillPrefix});
  auto made = common::OwnedFile::create(folder, kStillPrefix, 0666);
  if (!made) {
    if (replacing && (made.error() == EACCES || made.error() == EPERM)) return into_the_file();
    return failed(made.error());
  }
  common::OwnedFile part = std::move(*made);
  if (replacing) {
    // The owner first: a change of owner clears the set-user-ID and set-group-ID bits.
    (void)::fchown(part.fd(), old.st_uid, old.st_gid);
    if (::fchmod(part.fd(), old.st_mode & 07777) != 0) return failed(errno);
  }
  if (auto written = common::write_all(part.fd(), bytes); !written) {
    return common::fail(fmt::format("{}: {}", quoted(path), written.error()));
  }
  // Renamed while it is still held: an unheld copy is a sweep's to take.
  if (::fsync(part.fd()) != 0 ||
      ::renameat(dir.get(), part.path().filename().c_str(), dir.get(), name.c_str()) != 0) {
    return failed(errno);
  }
  part.keep();
  return {};
}

common::Status write_raw(const std::filesystem::path& path, const std::vector<std::uint8_t>& rgba) {
  return write_in_place(
      path, std::string_view(reinterpret_cast<const char*>(rgba.data()), rgba.size()));
}

common::Status write_png_file(const std::filesystem::path& path,
                              const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                              std::uint32_t height) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = ::open_memstream(&data, &size);
  if (file == nullptr) return common::fail("png: " + common::os_error_text(errno));
  PngErrors errors;
  const bool ok = write_png(file, rgba.data(), width, height, &errors);
  const int closed = std::fclose(file);
  const std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  if (!ok) return common::fail("png: " + errors.message);
  if (closed != 0) return common::fail("png: " + common::os_error_text(errno));
  return write_in_place(path, std::string_view(data, size));
}

}  // namespace

common::Status Job::render_png(std::uint64_t frame, const std::filesystem::path& path) {
  const auto log = common::log::get("framekiln");
  log->info("rendering frame {} of {} @ {}x{}", frame, frame_count, width, height);

  // A still is RGBA whatever the export sends. The flag comes back on every path: a job left
  // with it cleared would feed RGBA to an encoder that expects NV12.
  const bool was_nv12 = std::exchange(nv12, false);
  auto drawn = composite_frame(frame);
  nv12 = was_nv12;
  PLOVIK_RETURN_IF_ERROR(drawn);
  const auto t = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> rgba = gpu::Gpu::read_pixels(*gpu.device, *gpu.queue, target);
  timing::add_since(timing::READBACK_NS, t);

  if (extension_of(path.native()) == "rgba") {
    PLOVIK_RETURN_IF_ERROR(write_raw(path, rgba));
    log->info("wrote {} (raw)", quoted(path));
    return {};
  }
  PLOVIK_RETURN_IF_ERROR(write_png_file(path, rgba, target.width, target.height));
  log->info("wrote {}", quoted(path));
  return {};
}

}  // namespace framekiln
