// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Delivery of a claimed export: the delivered name, the temporary output, saving into a folder,
// and the two settings (direct storage, local folders with the history copy).
#include "framekiln/service/delivery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/owned_dir.hpp"
#include "common/process.hpp"
#include "common/progress.hpp"
#include "common/thread.hpp"
#include "common/utf8.hpp"
#include "framekiln/frames/cancel.hpp"
#include "framekiln/frames/resolve.hpp"

namespace framekiln::claimed {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const auto& logger() {
  static const auto log = common::log::get("framekiln::claimed");
  return log;
}

// The cleaned name keeps at most this many characters before its extension.
constexpr std::size_t kMaxNameChars = 80;
// "{stem} (999).mp4" must fit NAME_MAX bytes: 80 characters of four bytes would not.
constexpr std::size_t kMaxStemBytes = NAME_MAX - std::char_traits<char>::length(" (999).mp4");
// Copies and flushes go in pieces of this size, each with a save tick and a look for a stop
// after it: a copy or a flush at 10 KB/s (a slow USB stick, a share over a weak link) still ticks
// every 13 s, well within the ticks' freshness, and hears a stop as soon; a fast disk hardly
// notices the calls. Where bytes cannot move in the kernel they pass through a buffer of this
// size, small enough to stay in the processor's cache between the read and the write.
constexpr std::size_t kPiece = std::size_t{128} << 10;
constexpr int kMaxCandidates = 999;

// Code points; an invalid UTF-8 sequence is one negative value (never kept, never white space).
std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    out.push_back(c);
  }
  return out;
}

std::string utf8_of(const std::vector<UChar32>& points) {
  std::string out;
  for (const UChar32 c : points) {
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t utf8_length(UChar32 c) { return static_cast<std::size_t>(U8_LENGTH(c)); }

bool white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Unicode letters and digits, independent of the locale.
bool alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool kept_mark(UChar32 c) {
  constexpr std::u32string_view kMarks = U" ._-'\u2019(),&\u2013\u2014";
  return c >= 0 && kMarks.find(static_cast<char32_t>(c)) != std::u32string_view::npos;
}

template <typename Pred>
void trim_front(std::vector<UChar32>& s, Pred drop) {
  s.erase(s.begin(), std::ranges::find_if_not(s, drop));
}

template <typename Pred>
void trim_back(std::vector<UChar32>& s, Pred drop) {
  while (!s.empty() && drop(s.back())) s.pop_back();
}

bool ends_with(const std::vector<UChar32>& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(),
                    s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, UChar32 b) { return static_cast<UChar32>(a) == b; });
}

std::string quoted(const fs::path& path) { return common::debug_quoted(path.string()); }

// The folders of the local setting, in order: the export's own, then EXPORT_COPY_DIR.
std::vector<fs::path> destinations(const Json& params, const std::string& base_url) {
  std::vector<fs::path> folders;
  std::optional<std::string> own;
  if (params.is_object()) {
    const auto it = params.find("output_dir");
    // A remote application server's idea of a folder is not this machine's.
    if (it != params.end() && it->is_string() &&
        it->get_ref<const std::string&>().starts_with("/") && !resolve::is_remote(base_url)) {
      own = it->get<std::string>();
      folders.emplace_back(*own);
    }
  }
  const char* copy = std::getenv("EXPORT_COPY_DIR");
  if (copy != nullptr && common::valid_utf8(copy) && (!own || *own != copy)) {
    folders.emplace_back(copy);
  }
  return folders;
}

// Tests make a flush slow (a large film on a slow disk): it goes in chunks of a quarter of a
// second or less, together taking PLOVIK_TEST_SLOW_FLUSH_MS.
std::optional<std::chrono::milliseconds> slow_flush_by_test() {
  const char* v = std::getenv("PLOVIK_TEST_SLOW_FLUSH_MS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long ms = std::strtoul(v, &end, 10);
  if (*end != '\0' || ms == 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

enum class Flush { done, failed, stopped };

// Starts the write-out of a file's data a piece at a time, ahead of the waits for it. A start
// waits while the disk's queue is full, for about one request on a slow disk (a USB stick): so
// each call starts one piece, and a loop makes at most two of them between its ticks. The lead
// over the waits grows by a piece per piece waited for while the starts do not wait, up to 8 MiB
// (a fast disk stays busy), and halves when one does.
class WriteAhead {
 public:
  explicit WriteAhead(int fd) : fd_(fd) {}

  // Starts the write-out of data before `end`: of the next piece, and, for a loop that waits for
  // the data as it goes (`leading`), of one more while the lead is short of its length.
  void start_to(off_t end, bool leading) {
    const off_t target = leading ? end + lead_ : end;
    for (int call = 0; call < 2 && started_ < target; ++call) {
      const off_t length = std::min(kPieceOff, target - started_);
      const auto before = std::chrono::steady_clock::now();
      ::sync_file_range(fd_, started_, length, SYNC_FILE_RANGE_WRITE);
      started_ += length;
      if (std::chrono::steady_clock::now() - before > kHeld) {
        lead_ = std::max(kPieceOff, lead_ / 2);
        return;
      }
    }
    if (leading && started_ >= target) lead_ = std::min(kMaxLead, lead_ + kPieceOff);
  }

 private:
  static constexpr off_t kPieceOff = static_cast<off_t>(kPiece);
  static constexpr off_t kMaxLead = off_t{8} << 20;
  // A start that took this long waited for the disk.
  static constexpr auto kHeld = std::chrono::milliseconds(50);
  int fd_;
  off_t started_ = 0;
  off_t lead_ = kPieceOff;
};

// fsync(fd) of a file, its data a piece at a time, each piece that reached the disk ticking the
// save: the thread blocked in a flush shows no CPU or I/O of its own, and a large film on a slow
// disk may take minutes. Only this file's own writes tick, so a lease still lapses on a flush
// that hangs, whatever else the disk does. A stop or a cancel is heard between pieces (nothing
// holds the user's name yet). Where the file system cannot flush a range, a plain fsync,
// unticked. `failed` leaves errno set.
Flush flushed(int fd, const std::function<void()>& tick, const std::function<bool()>& go_on) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Flush::failed;
  const auto slow = slow_flush_by_test();
  const off_t chunk =
      slow ? std::max<off_t>(1, st.st_size / std::max<off_t>(16, slow->count() / 250))
           : static_cast<off_t>(kPiece);
  bool ranges = true;
  WriteAhead ahead(fd);
  for (off_t at = 0; ranges && at < st.st_size;) {
    const off_t length = std::min(chunk, st.st_size - at);
    if (slow) std::this_thread::sleep_for(*slow * length / st.st_size);
    // What follows is on its way while this piece is waited for: the disk never idles.
    ahead.start_to(std::min(st.st_size, at + length), true);
    if (::sync_file_range(fd, at, length,
                          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                              SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
      if (errno == EINTR) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Flush::failed;
      ranges = false;
      continue;
    }
    at += length;
    if (tick) tick();
    if (go_on && !go_on()) return Flush::stopped;
  }
  return ::fsync(fd) == 0 ? Flush::done : Flush::failed;
}

// A full copy of `file` in `folder` under a hidden name of its own (locked while it is written,
// so a later sweep leaves it alone), flushed to disk. Errors name `target`, the file it is for.
common::Result<common::OwnedFile> copy_hidden(const fs::path& file, const fs::path& folder,
                                              const fs::path& target,
                                              const std::function<void()>& copy_tick,
                                              const std::function<bool()>& go_on) {
  const auto failed = [&](int err) {
    return common::fail(fmt::format("{}: {}", quoted(target), common::os_error_text(err)));
  };
  common::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // The rendered file itself cannot be read: its name, not the target's, says where to look.
  if (!in) {
    const int err = errno;
    return common::fail(fmt::format("{}: {}", quoted(file), common::os_error_text(err)));
  }
  // O_EXCL|O_NOFOLLOW: never an existing file, and never through a link planted at the name.
  auto made = common::OwnedFile::create(folder, kSavePrefix, 0666);
  if (!made) return failed(made.error());
  common::OwnedFile part = std::move(*made);
  const int out = part.fd();
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // Bytes move in the kernel (sendfile) where it can, else through a small buffer.
  bool in_kernel = true;
  WriteAhead ahead(out);
  std::vector<char> buffer;
  off_t copied = 0;
  for (;;) {
    ssize_t n = 0;
    if (in_kernel) {
      n = ::sendfile(out, in.get(), nullptr, kPiece);
      if (n < 0 && (errno == EINVAL || errno == ENOSYS) && copied == 0) {
        in_kernel = false;
        buffer.resize(kPiece);
        continue;
      }
    } else {
      n = ::read(in.get(), buffer.data(), buffer.size());
      if (n > 0) {
        auto written =
            common::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (!written) return common::fail(fmt::format("{}: {}", quoted(target), written.error()));
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    copied += static_cast<off_t>(n);
    // The data starts on its way to the disk now, so the flush at the end waits for little.
    ahead.start_to(copied, false);
    if (copy_tick) copy_tick();
    // A stop is heard after each piece, not after a copy of several GB: the hidden copy goes
    // with `part`, and the user's name was never touched.
    if (go_on && !go_on()) return common::fail(canceled());
  }
  // Whole now: its size and time name it for the next start should a kill come in the flush.
  (void)part.whole(target);
  switch (flushed(out, copy_tick, go_on)) {
    case Flush::done:
      return part;
    case Flush::stopped:
      return common::fail(canceled());
    case Flush::failed:
      break;
  }
  return failed(errno);
}

// Gives the finished hidden copy the name `target` unless something holds that name (see
// OwnedFile::place). `taken` is set when the name was held.
common::Status place(common::OwnedFile& part, const fs::path& target, bool& taken) {
  taken = false;
  const int err = part.place(target);
  if (err == EEXIST) {
    taken = true;
    return {};
  }
  if (err != 0) {
    return common::fail(fmt::format("{}: {}", quoted(target), common::os_error_text(err)));
  }
  return {};
}

// The rendered file's bytes go to the disk before a hard link gives it the user's name: after a
// power loss the name must not show a short file.
common::Status sync_file(const fs::path& file, const std::function<void()>& copy_tick,
                          const std::function<bool()>& go_on) {
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  const Flush flush = fd ? flushed(fd.get(), copy_tick, go_on) : Flush::failed;
  if (flush == Flush::stopped) return common::fail(canceled());
  if (flush == Flush::failed) {
    const int err = errno;
    return common::fail(fmt::format("{}: {}", quoted(file), common::os_error_text(err)));
  }
  return {};
}

// Tests hold the folder's flush until a file of theirs exists: a flush that hangs.
void held_by_test() {
  const char* until = std::getenv("PLOVIK_TEST_HOLD_FLUSH_UNTIL");
  if (until == nullptr || *until == '\0') return;
  while (::access(until, F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The file holds its name at `target`: the folder goes to the disk too, so the name survives a
// power loss. The name is there whatever this says, so a failure is only told.
fs::path named(const fs::path& target) {
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    logger()->warn("cannot sync folder {}: {}", quoted(folder), common::os_error_text(err));
    return target;
  }
  // Only metadata goes out here: a flush that takes long is a hang, and ticks nothing.
  held_by_test();
  // Some file systems cannot sync a folder at all; the name is then as durable as it gets.
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    if (err != EINVAL && err != ENOTSUP) {
      logger()->warn("cannot sync folder {}: {}", quoted(folder), common::os_error_text(err));
    }
  }
  return target;
}

// The row was canceled or lost, or the worker was asked to end: nothing of the user's is saved
// yet, so the export stops.
bool stopped(const Delivery& d) {
  return (d.cancelled && d.cancelled()) || (d.ending && d.ending());
}

// Uploads the temporary file as the delivery itself (with progress), then removes it.
common::Status upload_as_delivery(Delivery& d, const Upload& to, std::uint64_t size) {
  const auto sent = upload(to, d.output.file(), size, d.upload_progress, d.timing);
  d.output.remove();
  if (stopped(d)) return common::fail(canceled());
  if (!sent) {
    return common::fail(fmt::format(
        "The render finished but couldn't be uploaded ({}). Press Retry to render it again.",
        sent.error()));
  }
  return {};
}

// The progress reporter ends (with any post on its way) before the row's success is reported;
// a stop it saw on its last post is the cancel path.
common::Status stop_progress(Delivery& d) {
  if (d.stop_progress) d.stop_progress();
  if (stopped(d)) return common::fail(canceled());
  return {};
}

// The storage setting: a signed PUT, then success at once. The temporary file goes on every way
// out (the Delivery holds it).
common::Status to_storage(Delivery& d, const std::string& name, const std::string& type,
                          std::uint64_t size) {
  const api::Claim& claim = *d.claim;
  if (size > kMaxStorageBytes) {
    return common::fail(fmt::format(
        "this export is {:.1f} GB — larger than the hosted renderer can deliver in one piece (5 "
        "GB). Export a shorter range, or use H.264/H.265 instead of ProRes.",
        static_cast<double>(size) / 1e9));
  }
  const std::string key =
      fmt::format("projects/{}/exports/{}/{}", claim.project_id, claim.id, name);
  PLOVIK_ASSIGN_OR_RETURN(const std::optional<std::string> url, claim.lease.sign(key, "PUT"));
  if (!url) return common::fail("the app server has no R2 to deliver the export to");
  // Signed storage URLs never get the worker token.
  PLOVIK_RETURN_IF_ERROR(
      upload_as_delivery(d, {.key = key, .url = *url, .content_type = type}, size));
  d.marks.mark("uploaded");
  PLOVIK_RETURN_IF_ERROR(stop_progress(d));
  PLOVIK_ASSIGN_OR_RETURN(const std::string status, succeed(claim.lease, key, size, std::nullopt,
                                                            d.start, d.worker_id, d.timing));
  d.marks.mark("succeeded");
  logger()->info("export {} done → {} ({})", claim.id, common::debug_quoted(key),
                 api::quoted_server_text(status));
  return {};
}

// No folder took the file: the history upload is the delivery.
common::Status history_as_delivery(Delivery& d, const Upload& history, std::uint64_t size) {
  const api::Claim& claim = *d.claim;
  PLOVIK_RETURN_IF_ERROR(upload_as_delivery(d, history, size));
  PLOVIK_RETURN_IF_ERROR(stop_progress(d));
  PLOVIK_ASSIGN_OR_RETURN(
      const std::string status,
      succeed(claim.lease, history.key, size, std::nullopt, d.start, d.worker_id, d.timing));
  logger()->info("export {} done → {} ({})", claim.id, api::quoted_server_text(history.key),
                 api::quoted_server_text(status));
  return {};
}

// What an export-finish thread owns: it outlives the export that started it.
struct Finish {
  api::ExportLease lease;
  Upload history;
  std::string saved;  // the saved path as text
  TempOutput output;
  std::uint64_t size = 0;
  Clock::time_point start;
  std::string worker_id;
  Marks marks;
  Timing timing;
};

// The export-finish thread's body: the row first (the user's file is already saved), then the
// history copy, then the temporary file goes.
void finish(Finish& f) {
  const std::string& id = f.lease.export_id();
  const std::string saved = common::debug_quoted(f.saved);
  if (auto status =
          succeed(f.lease, f.history.key, f.size, f.saved, f.start, f.worker_id, f.timing);
      !status && status.error() == kCanceledByUser) {
    // Another worker holds the row now; the history is its to write.
    logger()->warn("export {}: saved to {}, but the row is no longer ours — left as is", id, saved);
    f.output.remove();
    return;
  } else if (!status) {
    logger()->error("export {}: saved to {}, but the row couldn't be finished: {}", id, saved,
                    status.error());
  } else {
    f.marks.mark("succeeded");
    if (*status != "succeeded") {
      // Canceled or otherwise stopped: the export is not in the history, so neither is a copy.
      logger()->info("export {}: delivered, but the row is {} — left as is", id,
                     api::quoted_server_text(*status));
      f.output.remove();
      return;
    }
  }
  // Nothing reports this upload's progress, and nothing stops it.
  if (auto sent = upload(
          f.history, f.output.file(), f.size, [](double) { return true; }, f.timing);
      sent) {
    f.marks.mark("upload_done");
    logger()->info("export {} done → {}", id, api::quoted_server_text(f.history.key));
  } else {
    logger()->warn(
        "export {}: saved to {}, but its copy for the export history couldn't be "
        "uploaded ({})",
        id, saved, sent.error());
  }
  f.output.remove();
}

// Marks a delivery in the local setting under way for its lifetime: it may yet start an
// export-finish thread, which an exit must wait for (join_finishers_for).
class Delivering {
 public:
  Delivering() {
    finishers::List& list = finishers::F();
    std::lock_guard lock(list.mutex);
    ++list.delivering;
  }
  ~Delivering() {
    finishers::List& list = finishers::F();
    {
      std::lock_guard lock(list.mutex);
      --list.delivering;
    }
    list.changed.notify_all();
  }
  Delivering(const Delivering&) = delete;
  Delivering& operator=(const Delivering&) = delete;
};

// Adds a running export-finish thread to the list, first taking out those that have ended.
void register_finisher(finishers::Handle handle) {
  std::vector<finishers::Handle> ended;
  {
    finishers::List& list = finishers::F();
    std::lock_guard lock(list.mutex);
    auto& handles = list.handles;
    // Running ones first; the rest have ended.
    const auto gone = std::ranges::partition(handles, [](const finishers::Handle& h) {
      return !h.done->load(std::memory_order_acquire);
    });
    std::ranges::move(gone, std::back_inserter(ended));
    handles.erase(gone.begin(), gone.end());
    handles.push_back(std::move(handle));
  }
  for (auto& h : ended) h.thread.join();  // they have ended: at once
}

void start_finisher(const Delivery& d, Upload history, std::string saved, TempOutput output,
                    std::uint64_t size) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A saved export's row is still reported after a stop, within the exit's grace.
  Finish job{.lease = d.claim->lease.heeding(nullptr),
             .history = std::move(history),
             .saved = std::move(saved),
             .output = std::move(output),
             .size = size,
             .start = d.start,
             .worker_id = d.worker_id,
             .marks = d.marks,
             .timing = d.timing};
  finishers::List& list = finishers::F();
  // Counted before it starts and until its body has ended: a way out that looks at any moment in
  // between sees it running.
  {
    std::lock_guard lock(list.mutex);
    ++list.running;
  }
  std::thread thread;
  try {
    thread = common::spawn_named("export-finish", [job = std::move(job), done]() mutable {
      struct Ended {
        std::atomic<bool>& done;
        ~Ended() {
          done.store(true, std::memory_order_release);
          finishers::List& list = finishers::F();
          {
            std::lock_guard lock(list.mutex);
            --list.running;
          }
          list.changed.notify_all();
        }
      } ended{*done};
      finish(job);
    });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(list.mutex);
      --list.running;
    }
    list.changed.notify_all();
    throw common::Panic("spawn export finisher");
  }
  register_finisher({std::move(thread), std::move(done)});
}

}  // namespace

std::string content_type_of(bool mov) { return mov ? "video/quicktime" : "video/mp4"; }

std::string file_name_of(const Json& params, std::string_view export_id, bool mov) {
  const std::string_view ext = mov ? "mov" : "mp4";
  std::vector<UChar32> name;
  if (params.is_object()) {
    if (const auto it = params.find("filename"); it != params.end() && it->is_string()) {
      name = code_points(it->get_ref<const std::string&>());
    }
  }
  trim_front(name, white);
  trim_back(name, white);
  for (const std::string_view suffix : {".mp4", ".mov", ".MP4", ".MOV"}) {
    if (ends_with(name, suffix)) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  std::vector<UChar32> clean;
  clean.reserve(name.size());
  for (const UChar32 c : name) {
    if (alphanumeric(c) || kept_mark(c)) {
      clean.push_back(c);
    } else if (clean.empty() || clean.back() != '_') {
      clean.push_back('_');
    }
  }
  const auto blank_or_dot = [](UChar32 c) { return c == '.' || white(c); };
  trim_front(clean, blank_or_dot);
  if (clean.size() > kMaxNameChars) clean.resize(kMaxNameChars);
  std::size_t bytes = 0;
  for (const UChar32 c : clean) bytes += utf8_length(c);
  while (bytes > kMaxStemBytes) {
    bytes -= utf8_length(clean.back());
    clean.pop_back();
  }
  trim_back(clean, blank_or_dot);
  if (clean.empty()) return fmt::format("export-{}.{}", export_id, ext);
  return fmt::format("{}.{}", utf8_of(clean), ext);
}

common::Result<TempOutput> TempOutput::make(const std::string& export_id, std::string_view ext) {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path tmp = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  auto folder = common::OwnedDir::make(tmp, kTempOutputPrefix);
  if (!folder) {
    return common::fail(fmt::format("tmp dir: {}", common::os_error_words(folder.error())));
  }
  TempOutput out(std::move(*folder));
  // SECURITY: the encoder, the save and the uploads reach the file through the folder's
  // descriptor, never its name: in a temporary folder without the sticky bit another user may
  // rename it aside and put a folder of theirs, holding links, at its name.
  out.file_ = out.folder_.through_fd() / fmt::format("dwelmor-export-{}.{}", export_id, ext);
  return out;
}

std::uint64_t TempOutput::size() const {
  std::error_code ec;
  const auto n = fs::file_size(file_, ec);
  return ec ? 0 : n;
}

namespace {

common::Result<fs::path> save_named(const fs::path& folder, std::string_view name,
                                    const fs::path& file, const std::function<void()>& copy_tick,
                                    const std::function<bool()>& go_on) {
  // SECURITY: a NUL would cut the path short at the system call: another folder.
  if (folder.native().find('\0') != std::string::npos) {
    return common::fail(fmt::format("{}: {}", quoted(folder), common::os_error_text(EINVAL)));
  }
  std::error_code ec;
  fs::create_directories(folder, ec);  // 0777 less the umask
  if (ec)
    return common::fail(fmt::format("{}: {}", quoted(folder), common::os_error_text(ec.value())));
  // Hidden copies of workers that were killed while copying.
  common::sweep_orphans(folder, {}, {kSavePrefix});

  const std::size_t dot = name.rfind('.');
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  // Made once, on the first name a hard link from the temporary file cannot take.
  std::optional<common::OwnedFile> part;
  bool synced = false;
  for (int n = 1; n <= kMaxCandidates; ++n) {
    const fs::path target =
        folder / (n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{} ({}){}", stem, n, ext));
    // Follows links: a dangling one reads as free, and link() below then finds it taken.
    if (fs::exists(target, ec)) continue;
    if (!part) {
      if (!synced) {
        PLOVIK_RETURN_IF_ERROR(sync_file(file, copy_tick, go_on));
        synced = true;
      }
      if (go_on && !go_on()) return common::fail(canceled());
      // link() never follows a link at the target: anything there is "already exists".
      if (::link(file.c_str(), target.c_str()) == 0) return named(target);
      if (errno == EEXIST) continue;
      // Another file system: the name appears only once the whole copy is on the disk, so a
      // worker killed while copying never leaves a short file under it.
      auto copied = copy_hidden(file, folder, target, copy_tick, go_on);
      if (!copied) return common::fail(std::move(copied).error());
      part.emplace(std::move(*copied));
      // Whole and flushed: its name now says so, and no sweep takes it from here on.
      if (const int err = part->made_whole(target); err != 0) {
        return common::fail(fmt::format("{}: {}", quoted(target), common::os_error_text(err)));
      }
    }
    if (go_on && !go_on()) return common::fail(canceled());
    bool taken = false;
    PLOVIK_RETURN_IF_ERROR(place(*part, target, taken));
    if (!taken) return named(target);
  }
  return common::fail("no free filename after 999 attempts");
}

}  // namespace

common::Result<fs::path> save_into(const fs::path& folder, std::string_view name,
                                   const fs::path& file, const std::function<void()>& copy_tick,
                                   const std::function<bool()>& go_on) {
  return save_named(folder, name, file, copy_tick, go_on);
}

namespace finishers {

List& F() {
  static List* const list = new List;  // threads may still be registered while the process ends
  return *list;
}

}  // namespace finishers

bool finishers_running() {
  finishers::List& list = finishers::F();
  std::lock_guard lock(list.mutex);
  return list.running != 0 || list.delivering != 0;
}

void join_finishers() {
  finishers::List& list = finishers::F();
  std::vector<finishers::Handle> all;
  {
    std::unique_lock lock(list.mutex);
    list.changed.wait(lock, [&list] { return list.running == 0; });
    all.swap(list.handles);
  }
  // Their bodies have ended: at once.
  for (auto& h : all) {
    if (h.thread.joinable()) h.thread.join();
  }
}

bool join_finishers_for(std::chrono::milliseconds limit) {
  return join_finishers_for(limit, nullptr);
}

bool join_finishers_for(std::chrono::milliseconds limit, const std::function<bool()>& give_up) {
  // Short enough that a second signal is heard at once; the condition wakes sooner anyway.
  constexpr std::chrono::milliseconds kLook{20};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  finishers::List& list = finishers::F();
  std::vector<finishers::Handle> all;
  bool ended = false;
  {
    std::unique_lock lock(list.mutex);
    // A delivery under way may be a moment from starting its thread: it is waited for too.
    const auto all_ended = [&list] { return list.delivering == 0 && list.running == 0; };
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        ended = all_ended();
        break;
      }
      const auto until = give_up ? std::min(deadline, now + kLook) : deadline;
      if (list.changed.wait_until(lock, until, all_ended)) {
        ended = true;
        break;
      }
      if (give_up) {
        lock.unlock();
        const bool stop = give_up();
        lock.lock();
        if (stop) {
          ended = all_ended();
          break;
        }
      }
    }
    all.swap(list.handles);
  }
  for (auto& h : all) {
    if (!h.thread.joinable()) continue;
    if (h.done->load(std::memory_order_acquire)) {
      h.thread.join();
    } else {
      h.thread.detach();
    }
  }
  return ended;
}

common::Status deliver(Delivery d) {
  const api::Claim& claim = *d.claim;
  const std::string name = file_name_of(claim.params, claim.id, d.mov);
  const std::string type = content_type_of(d.mov);
  const std::uint64_t size = d.output.size();
  if (resolve::direct_storage(d.base_url)) return to_storage(d, name, type, size);

  const Delivering delivering;
  const std::vector<fs::path> folders = destinations(claim.params, d.base_url);
  // The lease is confirmed right before anything is saved: a worker that lost its row while it
  // rendered (paused, cut off) must not save a second copy beside the next worker's.
  if (!stopped(d) && d.confirm) {
    if (auto confirmed = d.confirm(); !confirmed) return confirmed;
  }
  std::optional<fs::path> saved;
  for (const fs::path& folder : folders) {
    if (stopped(d)) break;
    auto got = save_named(folder, name, d.output.file(), d.copy_tick, [&d] { return !stopped(d); });
    if (!got) {
      if (got.error() == kCanceledByUser) break;
      logger()->warn("copy to {}: {}", quoted(folder), got.error());
      continue;
    }
    logger()->info("export {} saved to {}", claim.id, quoted(*got));
    saved = std::move(*got);
    break;
  }
  if (saved) {
    // No progress post may follow the row's success: the reporter ends here, with any post it
    // has on the way.
    if (d.stop_progress) d.stop_progress();
  }
  if (saved && d.cancelled && d.cancelled()) {
    // The film holds the user's name: it is theirs, whatever became of the row (canceled, lapsed
    // while the flush went on, another worker's now). The row hears of it if it is still ours.
    logger()->info(
        "export {}: saved as the row stopped — the film stays; the row is told if it "
        "is still ours",
        claim.id);
  }
  if (!saved && stopped(d)) {
    d.output.remove();
    return common::fail(canceled());
  }
  if (saved && d.ending && d.ending()) {
    // The file holds its name: it is the user's, and a worker that ends keeps it.
    logger()->info("export {}: saved as the worker is ending — the row and history copy follow",
                   claim.id);
  }

  std::optional<common::Result<Upload>> history;
  if (d.presign) history = d.presign->join();
  if (!history) history = presign_history(d.base_url, claim.project_id, name, type);

  if (!saved) {
    if (!*history) {
      d.output.remove();
      return common::fail(std::move(*history).error());
    }
    return history_as_delivery(d, **history, size);
  }
  d.marks.mark("delivered");
  if (!*history) {
    // The user's file is saved, but the row cannot be finished without the history copy. The
    // temporary file goes: a Retry renders anew.
    d.output.remove();
    return common::fail(std::move(*history).error());
  }
  start_finisher(d, std::move(**history), common::lossy_utf8(saved->string()), std::move(d.output),
                 size);
  return {};
}

}  // namespace framekiln::claimed
