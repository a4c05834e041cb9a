// Domain and email checks of the cert command, and the client's file names.
#include "tools/orvane-tool/cert_names.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>

namespace orvane {

namespace {

// The white-space characters in UTF-8: the ASCII ones and the other Unicode
// characters with the White_Space property (NEL, no-break space, the
// typographic spaces, the line and paragraph separators, ideographic space).
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 253;

// Strips white space (see kSpaces) from both ends.
std::string_view trimSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        trimmed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        trimmed = true;
      }
    }
  }
  return s;
}

// True when `s` holds a C0 or C1 control character, DEL, or white space.
bool hasControlOrSpace(std::string_view s, bool spaceToo) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls U+0080..U+009F are 0xC2 0x80..0x9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
    if (spaceToo) {
      for (std::string_view sp : kSpaces) {
        if (s.substr(i).starts_with(sp)) return true;
      }
    }
  }
  return false;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One non-ASCII label in its IDNA 2008 ASCII form, appended to `out`;
// returns the library's result code.
int appendLabelASCII(std::string_view label, std::string& out) {
  const std::string in(label);
  char* ascii = nullptr;
  const int rc = ::idn2_to_ascii_8z(in.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_OK) out += ascii;
  std::free(ascii);
  return rc;
}

// domainToASCII with the library's result code of the first label that
// failed (IDN2_OK when none did).
int toASCII(std::string_view domain, std::string& out) {
  for (size_t pos = 0;;) {
    const size_t dot = domain.find('.', pos);
    const std::string_view label = domain.substr(pos, dot - pos);
    if (isASCII(label)) {
      out.append(label);
    } else if (int rc = appendLabelASCII(label, out); rc != IDN2_OK) {
      return rc;
    }
    if (dot == std::string_view::npos) return IDN2_OK;
    out += '.';
    pos = dot + 1;
  }
}

bool isLDH(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// True when `label` is an A-label ("xn--" in any letter case) that IDNA
// decodes, and that the decoded label encodes back to (letter case aside).
bool isDecodableALabel(std::string_view label) {
  const std::string in(label);
  char* unicode = nullptr;
  int rc = ::idn2_to_unicode_8z8z(in.c_str(), &unicode, 0);
  std::string decoded = rc == IDN2_OK && unicode != nullptr ? unicode : "";
  std::free(unicode);
  if (rc != IDN2_OK || decoded.empty() || isASCII(decoded)) return false;
  std::string again;
  if (appendLabelASCII(decoded, again) != IDN2_OK || again.size() != label.size()) return false;
  for (size_t i = 0; i < label.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(again[i]) != lower(label[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> parseDomains(std::string_view list) {
  std::vector<std::string> domains;
  for (size_t pos = 0;;) {
    const size_t comma = list.find(',', pos);
    domains.emplace_back(trimSpace(list.substr(pos, comma - pos)));
    if (comma == std::string_view::npos) return domains;
    pos = comma + 1;
  }
}

std::optional<std::string> domainToASCII(std::string_view domain) {
  std::string out;
  if (toASCII(domain, out) != IDN2_OK) return std::nullopt;
  return out;
}

std::optional<std::string> domainProblem(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  if (domain == "." || domain == ".." ||
      domain.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return "must not contain \"/\" or a NUL byte, nor be \".\" or \"..\"";
  }
  if (hasControlOrSpace(domain, true)) return "must not contain control characters or white space";
  if (domain.front() == '-') return "must not start with \"-\"";
  std::string ascii;
  if (const int rc = toASCII(domain, ascii); rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT) {
    return "label longer than 63 bytes";
  } else if (rc != IDN2_OK) {
    return "not a valid internationalised domain name";
  }
  for (size_t pos = 0;;) {
    const size_t dot = ascii.find('.', pos);
    const size_t len = (dot == std::string::npos ? ascii.size() : dot) - pos;
    const std::string_view label = std::string_view(ascii).substr(pos, len);
    if (len == 0) return "empty label";
    if (len > kMaxLabel) return "label longer than 63 bytes";
    if (label == "*") {
      if (pos != 0) return "\"*\" only as the whole first label";
      if (dot == std::string::npos) return "\"*\" needs a name after it";
    } else if (!std::ranges::all_of(label, isLDH) || label.front() == '-' ||
               label.back() == '-') {
      return "a label holds only letters, digits and hyphens, not at its start or end";
    } else if (len >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
               label[2] == '-' && label[3] == '-' && !isDecodableALabel(label)) {
      return "not a valid internationalised domain name";
    }
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (ascii.size() > kMaxName) return "longer than 253 bytes";
  return std::nullopt;
}

std::string clientFileBase(std::string_view ascii) {
  std::string base(ascii);
  for (char& c : base) {
    if (c == '*') c = '_';
  }
  return base;
}

bool emailIsValid(std::string_view email) {
  const size_t at = email.find('@');
  return at != std::string_view::npos && at > 0 && at + 1 < email.size() &&
         email.find('@', at + 1) == std::string_view::npos &&
         email.find('/') == std::string_view::npos && !hasControlOrSpace(email, true);
}

}  // namespace orvane
