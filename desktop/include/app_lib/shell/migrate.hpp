// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// Carry-over of an install made under the product's former name (Molvek): its caches, web
// data, cookies and preferences are renamed once to the current names. Nothing is copied,
// overwritten or deleted: the current install's data always wins.
//
// The former layout lives in per-area folders; on Linux those are the XDG base folders:
//   Caches/...        $XDG_CACHE_HOME (~/.cache)
//   WebKit/...        $XDG_DATA_HOME/WebKit (~/.local/share/WebKit)
//   HTTPStorages/...  $XDG_DATA_HOME/HTTPStorages
//   Preferences/...   $XDG_CONFIG_HOME (~/.config)
// Without HOME nothing is carried over.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace app_lib::migrate {

struct Move {
  std::filesystem::path from, to;
};

// The seven moves in order, for the environment `getenv` describes; none without HOME.
std::vector<Move> planned_moves(
    const std::function<std::optional<std::string>(const char*)>& getenv);

// Carries over every planned move of the process's environment, writing "[migrate] ..." lines
// to standard error.
void carry_over_previous_install();

// One move: skipped silently when `to` exists or `from` does not; otherwise renamed without
// ever replacing a `to` that appears meanwhile. Returns the line to print, if any.
// `before_rename` runs between the checks and the rename (tests use it to race the rename).
std::optional<std::string> carry(const Move& move, const std::function<void()>& before_rename = {});

// Renames `from` to `to` unless `to` exists at that moment.
common::Status rename_no_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

}  // namespace app_lib::migrate
