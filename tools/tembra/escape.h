// The one escaping of names, keys and values in the tembra command's output,
// arguments and dump text: bytes 0x20-0x7e other than '\' stand for
// themselves, '\' is written "\\", and every other byte "\xNN" (two lower-case
// hexadecimal digits). Escaped text therefore never holds a line break, a tab
// or any other control byte.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tembra::cli {

// The escaped form of `bytes`.
std::string Escape(std::string_view bytes);

// Appends the escaped form of `bytes` to `out`.
void AppendEscaped(std::string& out, std::string_view bytes);

// The names of a bucket path as typed on the command line: escaped, separated
// by blanks.
std::string EscapePath(const std::vector<std::string>& names);

// The bytes that `text` stands for. Upper-case hexadecimal digits are
// accepted too. Errors (a message naming the position): a '\' followed by
// anything but '\' or "xNN", and a byte outside 0x20-0x7e.
std::expected<std::string, std::string> Unescape(std::string_view text);

}  // namespace tembra::cli
