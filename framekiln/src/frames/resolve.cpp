// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
#include "framekiln/frames/resolve.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/std.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/utf8.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/http.hpp"

namespace framekiln::resolve {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMediaPrefix = "/api/media/";

const auto& logger() {
  static const auto log = common::log::get("framekiln::resolve");
  return log;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool starts_with_http(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

using common::valid_utf8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path relative to one of the roots: no empty, "." or ".." component, not absolute, no NUL
// and no backslash.
bool safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, end == std::string_view::npos ? rel.npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// True when `inner` lies inside `outer`, compared component by component (both canonical).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the root
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The last "/"-segment of the display form with everything but [A-Za-z0-9._-] made "_".
std::string file_segment(std::string_view display) {
  std::string seg(
      display.substr(display.rfind('/') == std::string_view::npos ? 0 : display.rfind('/') + 1));
  for (char& c : seg) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return seg;
}

// State of one download, shared with the agent's callbacks.
struct Transfer {
  const ProgressFn* progress = nullptr;
  fs::path file;
  int fd = -1;
  bool body_started = false;           // the final answer was accepted and the file made
  std::optional<std::uint64_t> total;  // its content-length
  std::uint64_t count = 0;
  bool canceled = false;
  std::string failure;  // why a callback stopped the transfer

  // Accepts a 2xx answer and creates the file.
  common::Status accept_head(const http::Head& head) {
    if (head.status < 200 || head.status >= 300) {
      failure = fmt::format("HTTP status {}", head.status);
      return common::fail(failure);
    }
    total = head.length;
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      failure =
          fmt::format("write {}: {}", common::debug_quoted(file.string()), std::strerror(errno));
      return common::fail(failure);
    }
    body_started = true;
    return {};
  }

  common::Status take_body(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        failure = std::strerror(errno);
        return common::fail(failure);
      }
      done += static_cast<std::size_t>(w);
    }
    count += bytes.size();
    return still_wanted();
  }

  // While nothing comes (before the answer, or a body that has stalled): asked again once the
  // last question is kAskWhileWaiting old, so that a stop reaches a server gone silent without
  // waiting for its next byte or the stall limit.
  common::Status waiting() {
    if (std::chrono::steady_clock::now() - asked_at < kAskWhileWaiting) return {};
    // The same count again: a question, not progress, so a stalled source trips the watchdog
    // and lets the heartbeats stop.
    const common::progress::AskingOnly asking;
    return still_wanted();
  }

  // Asked with every piece of the body.
  common::Status still_wanted() {
    asked_at = std::chrono::steady_clock::now();
    if ((*progress)(count, total)) return {};
    canceled = true;
    return common::fail(std::string(kCanceledByUser));
  }

  static constexpr auto kAskWhileWaiting = std::chrono::milliseconds(500);
  std::chrono::steady_clock::time_point asked_at = std::chrono::steady_clock::now();
};

}  // namespace

bool is_remote(std::string_view url) {
  std::string_view auth = url;
  if (const std::size_t p = url.find("://"); p != std::string_view::npos) {
    auth = url.substr(p + 3);
    if (const std::size_t q = auth.find("://"); q != std::string_view::npos)
      auth = auth.substr(0, q);
  }
  auth = auth.substr(0, auth.find('/'));
  std::string_view host;
  if (auth.starts_with("[")) {
    host =
        auth.substr(1, auth.find(']') == std::string_view::npos ? auth.npos : auth.find(']') - 1);
  } else {
    host = auth.substr(0, auth.find(':'));
  }
  if (host.empty()) return false;
  return host != "localhost" && host != "127.0.0.1" && host != "::1";
}

bool direct_storage(std::string_view base_url) {
  const auto v = env("PLOVIK_DIRECT_STORAGE");
  if (v == "1") return true;
  if (v == "0") return false;
  return is_remote(base_url);
}

std::optional<std::string> media_key(std::string_view url) {
  if (url.size() <= 10 || !url.starts_with(kMediaPrefix)) return std::nullopt;
  const std::string_view rest = url.substr(kMediaPrefix.size());
  std::string bytes;
  bytes.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int h = hex_value(rest[i + 1]);
      const int l = hex_value(rest[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(rest[i]);
  }
  return common::lossy_utf8(bytes);
}

common::Result<Resolver> Resolver::create(const fs::path& root, std::string_view base_url) {
  const std::uint64_t seq = SEQ.fetch_add(1);
  Resolver r;

  // SECURITY: the folder is made exclusively (a random suffix, mode 0700), so another local
  // user cannot pre-create it or plant files or links in it.
  const auto tmpdir = env("TMPDIR");
  const fs::path tmp = tmpdir && !tmpdir->empty() ? fs::path(*tmpdir) : fs::path("/tmp");
  std::error_code ec;
  fs::create_directories(tmp, ec);  // a failure shows in mkdtemp's error below
  // Owned: a worker killed mid-export leaves it to the next start's sweep.
  auto made = common::OwnedDir::make(
      tmp, fmt::format("{}{}-{}-", kTempDirPrefix, static_cast<long>(::getpid()), seq));
  if (!made) {
    return common::fail(fmt::format("tmp dir: {}", common::os_error_words(made.error())));
  }
  r.temp_ = std::move(*made);
  // SECURITY: downloads go in through the folder's descriptor, never its name: in a temporary
  // folder without the sticky bit another user may rename it aside and put one of theirs there.
  r.temp_dir_ = r.temp_.through_fd();

  if (auto v = env("PLOVIK_MEDIA_DIR")) r.media_roots_.emplace_back(*v);
  if (auto v = env("PLOVIK_MEDIA_UNSYNCED_DIR")) r.media_roots_.emplace_back(*v);
  r.media_roots_.push_back(root / "app" / ".media-store");
  r.media_roots_.push_back(root / "app" / ".media-cache");
  const auto pub = env("PLOVIK_PUBLIC_DIR");
  r.public_dir_ = pub && valid_utf8(*pub) ? fs::path(*pub) : root / "app" / "public";
  r.base_ = std::string(base_url);
  while (!r.base_.empty() && r.base_.back() == '/') r.base_.pop_back();
  if (auto t = env("PLOVIK_WORKER_TOKEN"); t && !t->empty()) r.token_ = std::move(*t);
  r.direct_ = direct_storage(base_url);
  return r;
}

Resolver::Resolver(Resolver&& other) noexcept
    : public_dir_(std::move(other.public_dir_)),
      media_roots_(std::move(other.media_roots_)),
      base_(std::move(other.base_)),
      temp_dir_(std::exchange(other.temp_dir_, fs::path())),
      temp_(std::move(other.temp_)),
      token_(std::move(other.token_)),
      sign_(std::move(other.sign_)),
      cache_(std::move(other.cache_)),
      audio_originals_(std::move(other.audio_originals_)),
      direct_(other.direct_) {}

Resolver& Resolver::operator=(Resolver&& other) noexcept {
  if (this != &other) {
    remove_temp_dir();
    public_dir_ = std::move(other.public_dir_);
    media_roots_ = std::move(other.media_roots_);
    base_ = std::move(other.base_);
    temp_dir_ = std::exchange(other.temp_dir_, fs::path());
    temp_ = std::move(other.temp_);
    token_ = std::move(other.token_);
    sign_ = std::move(other.sign_);
    cache_ = std::move(other.cache_);
    audio_originals_ = std::move(other.audio_originals_);
    direct_ = other.direct_;
  }
  return *this;
}

Resolver::~Resolver() { remove_temp_dir(); }

void Resolver::remove_temp_dir() noexcept {
  // Only the folder made here goes: a link or another folder put at its path is left, never
  // followed.
  temp_.remove();
  temp_dir_.clear();
}

std::optional<fs::path> Resolver::local_file(const std::string& url) const {
  std::string rel;
  std::vector<fs::path> roots;
  if (auto key = media_key(url)) {
    rel = std::move(*key);
    roots = media_roots_;
  } else {
    const std::size_t first = url.find_first_not_of('/');
    rel = first == std::string::npos ? std::string() : url.substr(first);
    roots = {public_dir_};
  }
  if (!safe_relative(rel)) return std::nullopt;
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) continue;
    const fs::path canon_file = fs::canonical(root / rel, ec);
    if (ec) continue;
    // SECURITY: a symbolic link inside the root may point anywhere; only what really lies
    // inside the root counts.
    if (!lies_inside(canon_file, canon_root)) continue;
    if (!fs::is_regular_file(canon_file, ec)) continue;
    return canon_file;
  }
  return std::nullopt;
}

bool Resolver::needs_fetch(const std::string& url) const {
  if (cache_.contains(url)) return false;
  if (starts_with_http(url)) return true;
  return !local_file(url).has_value();
}

common::Result<fs::path> Resolver::download_and_remember(const std::string& asked,
                                                         const std::string& url,
                                                         const ProgressFn& progress) {
  PLOVIK_ASSIGN_OR_RETURN(fs::path file, download(url, progress));
  cache_[asked] = file;
  return file;
}

common::Result<fs::path> Resolver::resolve_with(const std::string& url,
                                                const ProgressFn& progress) {
  if (auto it = cache_.find(url); it != cache_.end()) return it->second;
  if (starts_with_http(url)) return download_and_remember(url, url, progress);
  if (auto local = local_file(url)) {
    cache_[url] = *local;
    return *local;
  }
  if (direct_ && sign_) {
    if (auto key = media_key(url)) {
      PLOVIK_ASSIGN_OR_RETURN(std::optional<std::string> signed_url, sign_(*key, "GET"));
      if (signed_url) return download_and_remember(url, *signed_url, progress);
    }
  }
  // SECURITY: only a path of the application server may follow its base URL; "@host/x" or
  // "evil.example/x" glued to it would name another host.
  if (!url.starts_with("/")) {
    return common::fail(fmt::format(
        "{}: no local file, and only paths beginning with \"/\" are fetched from the application "
        "server",
        http::display_form(url)));
  }
  return download_and_remember(url, fmt::format("{}{}", base_, url), progress);
}

common::Result<fs::path> Resolver::download(const std::string& url, const ProgressFn& progress) {
  const std::string display = http::display_form(url);
  logger()->info("downloading {}", display);
  if (!starts_with_http(url)) {
    return common::fail(fmt::format("GET {}: only http and https URLs are downloaded", display));
  }

  // The worker token goes only to the application server itself.
  const bool to_server = token_ && http::same_origin(url, base_);

  if (!progress(0, std::nullopt)) return common::fail(std::string(kCanceledByUser));

  http::Request request{.url = url};
  if (to_server) request.headers.push_back({"x-plovik-worker", *token_});
  // Headers travel along redirects, so a request with the token never follows one.
  request.follow_redirects = !to_server;

  Transfer t;
  t.progress = &progress;
  t.file = temp_dir_ / fmt::format("{}-{}", cache_.size(), file_segment(display));
  const http::Receiver receiver{
      .on_head = [&t](const http::Head& head) { return t.accept_head(head); },
      .on_body = [&t](std::string_view bytes) { return t.take_body(bytes); },
      .on_wait = [&t] { return t.waiting(); }};
  const auto got = http::agent().stream(request, receiver);

  const auto stopped = [&] {
    logger()->info("download of {} stopped — the export is no longer running", display);
    return common::fail(std::string(kCanceledByUser));
  };
  if (!t.body_started) {
    if (t.canceled) return stopped();
    if (t.failure.starts_with("write ")) return common::fail(std::move(t.failure));
    if (!t.failure.empty()) return common::fail(fmt::format("GET {}: {}", display, t.failure));
    if (!got) return common::fail(fmt::format("GET {}: {}", display, got.error().text));
    // An answer that never reached the end of its headers.
    return common::fail(fmt::format("GET {}: no answer", display));
  }

  std::string error;
  if (t.canceled) {
    error = std::string(kCanceledByUser);
  } else if (!t.failure.empty()) {
    error = t.failure;
  } else if (t.total && t.count < *t.total) {
    error = fmt::format("connection closed at {} of {} bytes", t.count, *t.total);
  } else if (!got) {
    error = got.error().text;
  }
  const int closed = ::close(t.fd);
  if (error.empty() && closed != 0) error = std::strerror(errno);
  if (error.empty()) return t.file;

  std::error_code ec;
  fs::remove(t.file, ec);
  if (error == kCanceledByUser) return stopped();
  return common::fail(fmt::format("read {}: {}", display, error));
}

common::Result<fs::path> Resolver::resolve_audio_with(const std::string& url,
                                                      const ProgressFn& progress) {
  const auto it = audio_originals_.find(url);
  if (it == audio_originals_.end()) return resolve_with(url, progress);
  const std::string original_url = it->second;
  auto got = resolve_with(original_url, progress);
  if (got) return got;
  if (got.error() == kCanceledByUser) return got;
  logger()->warn("audio original for {} unavailable ({}) — mixing the playable copy", url,
                 got.error());
  return resolve_with(url, progress);
}

void Resolver::use_audio_originals(const nlohmann::json& project) {
  if (!project.is_object()) return;
  const auto media = project.find("media");
  if (media == project.end() || !media->is_array()) return;
  for (const auto& entry : *media) {
    if (!entry.is_object()) continue;
    const auto url = entry.find("url");
    const auto original = entry.find("audioOriginalUrl");
    if (url == entry.end() || original == entry.end() || !url->is_string() ||
        !original->is_string() || original->get_ref<const std::string&>().empty()) {
      continue;
    }
    audio_originals_[url->get<std::string>()] = original->get<std::string>();
  }
}

std::optional<std::string> Resolver::audio_original(const std::string& url) const {
  const auto it = audio_originals_.find(url);
  if (it == audio_originals_.end()) return std::nullopt;
  return it->second;
}

common::Result<fs::path> Resolver::original(const std::string& url) {
  return resolve_audio_with(url, [](std::uint64_t, std::optional<std::uint64_t>) { return true; });
}

common::Result<fs::path> Resolver::copy(const std::string& url) {
  return resolve_with(url, [](std::uint64_t, std::optional<std::uint64_t>) { return true; });
}

}  // namespace framekiln::resolve
