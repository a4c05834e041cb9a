// Names the cert command accepts: the domain list, the checks that keep a
// domain or an email address from steering files or log lines, and the
// ASCII form under which the ACME client stores a domain's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Splits a --domains value at every ",", strips white space around each
// piece (ASCII and Unicode white space, such as a no-break space), and keeps
// empty pieces: "alpha, beta" is {alpha, beta}, "a,,b" is {a, "", b}.
std::vector<std::string> parseDomains(std::string_view list);

// The ASCII form of a domain: every label that is not pure ASCII converted
// by IDNA 2008 (NFC first, then Punycode, "xn--..."); pure ASCII labels stay
// as given, letter case included. Nothing when a label cannot be converted.
// "*.bücher.test" is "*.xn--bcher-kva.test".
std::optional<std::string> domainToASCII(std::string_view domain);

// Why `domain` is refused, or nothing when it is acceptable. The reason is
// the text after "Invalid domain %q: ". Refused: "/" or a NUL byte, "." and
// "..", control characters or white space anywhere, a name starting with
// "-", an empty label, a label that IDNA cannot convert, and, on the ASCII
// form: a label of anything but letters, digits and hyphens or with a
// hyphen at its start or end (a whole "*" first label before at least one
// more label is allowed for wildcards), an "xn--" label that IDNA does not
// decode (and encode back to), a label over 63 bytes, a name over 253
// bytes. The empty string is not refused here; the command skips empty
// pieces of its list.
std::optional<std::string> domainProblem(std::string_view domain);

// The base name of the ACME client's files for a domain whose ASCII form is
// `ascii`: "*" becomes "_" ("*.example.com" is "_.example.com").
std::string clientFileBase(std::string_view ascii);

// True when `email` has exactly one "@" with a non-empty part on each side,
// no "/", no control character and no white space (a no-break space
// included).
bool emailIsValid(std::string_view email);

}  // namespace orvane
