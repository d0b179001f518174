#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumadora::base {

// Path helpers that behave as Go's path/filepath does on Unix; lexical only, no I/O.

// The shortest equivalent path: repeated separators folded, "." elements removed, ".."
// elements removed with the element before them where possible, ".." at the start of a
// rooted path dropped, trailing separators removed. "" becomes ".".
std::string CleanPath(std::string_view path);
// The last element, trailing separators ignored; "." for "", "/" for only separators.
std::string BaseName(std::string_view path);
// All but the last element, cleaned; "." when there is no separator.
std::string Dir(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// True for a path starting with "/".
bool IsAbs(std::string_view path);
// The path of `target` relative to `base` (both cleaned lexically), or "" with
// *ok=false when one is absolute and the other is not or the result would need to
// know the working directory.
std::string RelPath(std::string_view base, std::string_view target, bool* ok);
// The "/"-separated elements of `path`, empty ones left out; no other cleaning.
std::vector<std::string> PathElements(std::string_view path);
// True when `path` is `dir` or lies below it, lexically (both are cleaned first).
bool IsWithin(std::string_view dir, std::string_view path);

}  // namespace lumadora::base
