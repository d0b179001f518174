#pragma once

// The shared-folder routes of the settings API: add, reorder and remove shared folders, set or
// remove a folder's PIN, and browse the machine's directories for the folder picker. Every
// change is one update of the settings store, so the media API sees it on its next request.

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

}  // namespace lumadora::server
