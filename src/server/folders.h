#pragma once

// The shared-folder routes of the settings API: add, reorder and remove shared folders, set or
// remove a folder's PIN, and browse the machine's directories for the folder picker. Every
// change is one update of the settings store, so the media API sees it on its next request.

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/router.h"
#include "server/control.h"

namespace lumadora::server {

// Registers "POST /api/folders", "PUT /api/folders/order", "DELETE /api/folders/{id}",
// "PUT /api/folders/{id}/pin" and "GET /api/fs" on `router`, answering through `control`
// (its store, log and state). `control` must outlive the router.
[[nodiscard]] base::Error RegisterFolderRoutes(http::Router& router, Control& control);

// The folder picker's starting points: "Home (~)" with `home` when it is not empty, then "/",
// then, for each of `mount_roots` in turn, every name `read_names` gives for it (whatever its
// type, names beginning with "." included) in byte order of names, each named by itself with
// the root joined with it as its path. A root `read_names` fails for adds nothing. Touches
// nothing itself.
std::vector<FSEntry> FSRoots(
    const std::string& home, const std::vector<std::string>& mount_roots,
    const std::function<base::Result<std::vector<std::string>>(const std::string&)>& read_names);

// The folders a desktop mounts removable media under, for the user named `user`:
// "/media/<user>", "/run/media/<user>" and "/mnt", or "/mnt" alone when `user` is empty.
std::vector<std::string> RemovableMediaRoots(const std::string& user);

}  // namespace lumadora::server
