#pragma once

// Request identifiers, per-request notes and opaque labels.
//
// Every media request gets a short identifier and a notes list carried in its Context; any code
// working for the request (also on other threads) may add notes, which end up in the request's
// one log line. Opaque turns sensitive values such as file paths into stable, unguessable labels
// so that log lines correlate within one run without naming files.

#include <string>
#include <string_view>

#include "base/context.h"

namespace lumadora::trace {

// The next request identifier of this process: "r" and a counter in base 36 ("r1", ..., "rz",
// "r10"). Thread-safe; identifiers restart with each run.
std::string NewRequestID();

// Writes n in base 36 with the digits 0-9 then a-z, lower case, no padding.
std::string Base36(uint64_t n);

// Returns ctx carrying id as its request identifier.
base::Context WithRequestID(const base::Context& ctx, std::string id);

// The identifier carried by ctx, or empty when there is none.
std::string RequestID(const base::Context& ctx);

// Returns ctx carrying a fresh, empty notes list.
base::Context WithNotes(const base::Context& ctx);

// Appends text to the notes list carried by ctx; does nothing when there is none.
// Safe from any thread.
void Note(const base::Context& ctx, std::string text);

// The notes joined with single spaces; empty when there are none or no list is carried.
std::string Notes(const base::Context& ctx);

// A label of 16 lowercase hex characters: the first 8 bytes of HMAC-SHA256 over
// purpose + NUL + value, keyed with 32 random bytes drawn once per process. Stable for one
// purpose and value within a run; unrelated across purposes and runs. Ends the process with
// "operating system random source unavailable" when no key can be drawn.
std::string Opaque(std::string_view purpose, std::string_view value);

}  // namespace lumadora::trace
