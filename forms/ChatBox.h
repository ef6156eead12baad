// What the chat window's edit box does with the line typed or pasted into it, the same for
// every toolkit the window is built with: how much the box holds, how a text of several lines
// becomes the one line it shows and sends, whether a line fits one chat line, and the notes the
// window gives about a line. Texts are UTF-8 in memory (the box's text as the toolkit gives it),
// code page 932 on the wire.
#pragma once

#include <cstddef>
#include <string>

#include "chat/ChatLines.h"

namespace chatclient {

// The most UTF-16 code units the edit box holds. Every character takes at least one byte in code
// page 932 (one without a code page 932 form goes as the one byte '?', even a pair of surrogates),
// so a text of more units than twice kMaxLineBytes never fits one chat line: a box of this many
// holds every text that fits whole, and a paste it cuts is still too long, so it is reported and
// never sent cut.
constexpr int kMaxBoxUnits = 2 * static_cast<int>(kMaxLineBytes) + 1;

// The one line a text of several lines becomes, as the box shows it and as it is sent: each line
// break between two lines (CR LF, CR, LF, NEL, LS, PS) becomes one space; line breaks at the start
// and at the end are dropped (the line end copied with a whole line). Any other text is given back
// unchanged. In UTF-8, and in UTF-16 as a toolkit's box may hold it.
std::string AsOneLine(const std::string& utf8);
std::u16string AsOneLine(const std::u16string& utf16);

struct LineCheck {
  std::string cp932;              // what is sent
  bool fits = true;               // at most kMaxLineBytes bytes: one chat line carries it
  std::size_t unconvertible = 0;  // characters without a code page 932 form, sent as '?'
};

// The line as it goes on the wire, and whether it can.
LineCheck CheckLine(const std::string& utf8);
// The same for a line already converted to code page 932 (lossless as TextCodec.h's conversions
// tell it), of which typed_marks '?' were the line's own.
LineCheck CheckedLine(std::string cp932, bool lossless, std::size_t typed_marks);

// The note for a line that is not sent because it is longer than one chat line carries
// (cp932_bytes: its length in code page 932). UTF-8.
std::string TooLongNote(std::size_t cp932_bytes);
// The note for a line that went out with characters replaced by '?'. UTF-8.
std::string UnconvertibleNote(std::size_t count);

}  // namespace chatclient
