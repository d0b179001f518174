#pragma once

// The file name search of the media API.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response_writer.h"
#include "server/media_api.h"

namespace lumadora::server {

// A name or search text lower-cased (Unicode lower-case mapping) and then brought to NFC, so
// that names stored decomposed match text typed composed.
std::string SearchFilename(std::string_view s);

// The bounds of one search; every one of them ends the search with "incomplete" set instead of
// failing it.
struct SearchLimits {
  size_t max_results = 200;
  // Far past any personal library: the time bound is what protects the server.
  int64_t max_visited = 10'000'000;
  std::chrono::steady_clock::duration max_duration = std::chrono::seconds(8);
};

inline constexpr size_t kSearchesPerClient = 2;

// The limits HandleSearch uses: the defaults above unless a test replaced them. Replacing them
// is not synchronised with running searches; tests set them before serving.
SearchLimits& SearchLimitsForTesting();

// GET /lm/search: video and image files whose names contain the search text, below the start
// folder (its sub-folders too when recursive=1), bounded by SearchLimits. One client address
// runs at most kSearchesPerClient searches at once; its further searches wait for one of them
// to end (or for their own client to leave, which writes nothing). The start folder is
// resolved like any client-named path and walked through its descriptor; links met on the way
// are never followed. Answers 400 "missing search term", 404 "unknown share" or "share root
// unavailable", and 404 "cannot read directory" for any other start folder that cannot be
// resolved or read.
void HandleSearch(MediaAPI& api, http::ResponseWriter& w, http::Request& r);

}  // namespace lumadora::server
