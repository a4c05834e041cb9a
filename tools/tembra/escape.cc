// The escaping of names, keys and values (see escape.h).
#include "tools/tembra/escape.h"

#include <fmt/format.h>

namespace tembra::cli {
namespace {

// Maps bytes to printable ASCII and back without loss. AppendEscaped does the writing for Escape
// and EscapePath; Unescape scans the text once, using hexDigit, whose -1 marks a character that is
// no digit, and stops at the first malformed position.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : bytes) {
    // A plain char may be signed; without the cast, byte 0xc3 would be negative and give a bad
    // index into kHex. As unsigned it splits into 12 and 3, written "\xc3".
    auto u = static_cast<unsigned char>(c);
    if (u == '\\') {
      out += "\\\\";
    } else if (u >= 0x20 && u <= 0x7e) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
}

std::string Escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  AppendEscaped(out, bytes);
  return out;
}

std::string EscapePath(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ' ';
    AppendEscaped(out, name);
  }
  return out;
}

std::expected<std::string, std::string> Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto u = static_cast<unsigned char>(text[i]);
    // Raw control or high bytes are refused, so each byte has one accepted spelling apart from the
    // case of its hexadecimal digits and "\x" forms of printable bytes.
    if (u < 0x20 || u > 0x7e) {
      return std::unexpected(fmt::format("byte 0x{:02x} at offset {} must be written \\x{:02x}", u,
                                         i, u));
    }
    if (u != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out += '\\';
      ++i;
      continue;
    }
    // All four characters must be there: "\x4" has size 3, so 0 + 3 < 3 fails and it is refused.
    // "\xC3" gives 12 * 16 + 3 = 195.
    if (i + 3 < text.size() && text[i + 1] == 'x' && hexDigit(text[i + 2]) >= 0 &&
        hexDigit(text[i + 3]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 2]) * 16 + hexDigit(text[i + 3]));
      i += 3;
      continue;
    }
    return std::unexpected(
        fmt::format("bad escape at offset {}: use \\\\ or \\xNN", i));
  }
  return out;
}

}  // namespace tembra::cli
