// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Test support for the update keeper: a temporary folder, real minisign keys and signatures
// made with the `minisign` program, tar.gz archives with any entries (also hostile ones), a
// clock whose waits pass at once, and download events as comparable JSON texts.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "app_lib/updates/update_keep.hpp"
#include "common/process.hpp"

namespace app_lib::update_keep::testing {

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// The whole of an archive held open.
inline std::string bytes_of(const Archive& archive) {
  auto bytes = archive.read_all();
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  return bytes.value_or("");
}

// Runs a program to its end; its exit status and what it wrote to standard error.
inline std::pair<bool, std::string> run(const std::string& program,
                                        const std::vector<std::string>& args) {
  common::Command cmd(program);
  cmd.args(args)
      .set_stdin(common::Stdio::null())
      .set_stdout(common::Stdio::null())
      .set_stderr(common::Stdio::pipe());
  auto child = cmd.spawn();
  if (!child) return {false, child.error()};
  std::string err;
  char buf[4096];
  common::UniqueFd fd = child->take_stderr();
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) err.append(buf, n);
  auto status = child->wait();
  return {status && status->success(), err};
}

// A minisign key pair made by the `minisign` program in `dir`.
class Signer {
 public:
  explicit Signer(fs::path dir, std::string name = "key") : dir_(std::move(dir)) {
    pub_ = dir_ / (name + ".pub");
    sec_ = dir_ / (name + ".sec");
    auto [ok, err] = run("minisign", {"-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
    EXPECT_TRUE(ok) << err;
  }

  // The updater's public key text: base64 of the whole .pub file.
  std::string public_key() const { return base64(read_all(pub_)); }
  const fs::path& pub_file() const { return pub_; }
  // The 8 bytes that name the key in its signatures.
  std::string key_id() const {
    std::string text = read_all(pub_);
    std::string line = text.substr(text.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    return unbase64(line).substr(2, 8);
  }

  // The .minisig file of `bytes` (prehashed unless `legacy`).
  std::string signature_file(std::string_view bytes, bool legacy = false,
                             const std::string& trusted_comment = "") const {
    const fs::path data = dir_ / "data.bin";
    write_all(data, bytes);
    const fs::path sig = dir_ / "data.bin.minisig";
    std::vector<std::string> args{"-S",          "-s", sec_.string(), "-m",
                                  data.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
    auto [ok, err] = run("minisign", args);
    EXPECT_TRUE(ok) << err;
    return read_all(sig);
  }
  // The signature text of the update offer: base64 of the .minisig file.
  std::string sign(std::string_view bytes, bool legacy = false) const {
    return base64(signature_file(bytes, legacy));
  }

  // What `minisign -V` says of `bytes` with the signature file text `minisig`.
  bool minisign_accepts(std::string_view bytes, std::string_view minisig) const {
    const fs::path data = dir_ / "check.bin";
    const fs::path sig = dir_ / "check.bin.minisig";
    write_all(data, bytes);
    write_all(sig, minisig);
    return run("minisign",
               {"-V", "-q", "-p", pub_.string(), "-m", data.string(), "-x", sig.string()})
        .first;
  }

 private:
  fs::path dir_, pub_, sec_;
};

// One entry of a tar.gz made for a test.
struct TarEntry {
  enum class Kind { File, Dir, Link, Hardlink, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // the content, or the link target
  int mode = 0644;
};

inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == TarEntry::Kind::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Real time plus every wait asked for, which passes at once and is recorded.
class FakeClock final : public Clock {
 public:
  time_point now() const override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::now() + offset_;
  }
  void sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(d.count());
    offset_ += d;
  }
  std::vector<std::int64_t> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::milliseconds offset_{0};
  std::vector<std::int64_t> waits_;
};

// Events as their JSON texts, runs of Progress joined into one (how the body is cut into
// pieces is up to the network).
class EventLog {
 public:
  EventSink sink() {
    return [this](const DownloadEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::uint64_t progress = 0;
    bool in_progress = false;
    auto flush = [&] {
      if (in_progress) out.push_back(DownloadEvent::progress(progress).to_json().dump());
      progress = 0;
      in_progress = false;
    };
    for (const auto& e : events_) {
      if (e.kind == DownloadEvent::Kind::Progress) {
        progress += e.chunk_length;
        in_progress = true;
        continue;
      }
      flush();
      out.push_back(e.to_json().dump());
    }
    flush();
    return out;
  }
  std::vector<DownloadEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<DownloadEvent> events_;
};

inline std::string started(std::optional<std::uint64_t> length, std::uint64_t from) {
  return DownloadEvent::started(length, from).to_json().dump();
}
inline std::string progress(std::uint64_t n) { return DownloadEvent::progress(n).to_json().dump(); }
inline std::string retrying(std::uint32_t attempt, std::uint64_t ms, std::uint64_t have,
                            const std::string& error) {
  return DownloadEvent::retrying(attempt, ms, have, error).to_json().dump();
}
inline std::string finished() { return DownloadEvent::finished().to_json().dump(); }

// A fresh folder under the test's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plovik-update-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace app_lib::update_keep::testing
