#pragma once

// Whether an MP4-family file can start playing before it has been read to the end: its index
// ("moov") comes before its media data ("mdat").

#include <string_view>

namespace lumadora::media {

// The most top-level boxes MP4FastStart looks at before it gives up.
inline constexpr int kFastStartMaxBoxes = 16;

// Walks the top-level boxes of the open file `fd` from offset 0 and answers "true" when a
// "moov" box comes before any "mdat" box, "false" when an "mdat" box comes first, and "n/a"
// when the file does not begin with an "ftyp" box, a header cannot be read in full, a box
// size cannot be walked (below the header size, or past what an offset can hold), or neither
// box turns up within kFastStartMaxBoxes boxes.
//
// Reads at most kFastStartMaxBoxes box headers (8 bytes each, 16 for the 64-bit size form)
// with positioned reads, so the file's read position is left where it was. Never fails; the
// answer is one of the three static words. Safe on any thread; `fd` is not closed.
std::string_view MP4FastStart(int fd);

}  // namespace lumadora::media
