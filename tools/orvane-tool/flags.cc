// Parsing of string flags in exit-on-error mode.
#include "tools/orvane-tool/flags.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "tembra/internal/common/verify.h"
#include "tools/orvane-tool/console.h"

namespace orvane {

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

std::string* FlagSet::String(const std::string& name, std::string defaultValue, std::string usage) {
  tembra::common::Assert(!name.empty() && name[0] != '-' && name[0] != '=', "bad flag name {}",
                         quote(name));
  tembra::common::Assert(!flags_.contains(name), "flag redefined: {}", name);
  Flag flag{std::move(usage), defaultValue, std::make_unique<std::string>(defaultValue)};
  std::string* storage = flag.value.get();
  flags_.emplace(name, std::move(flag));
  return storage;
}

FlagSet::Result FlagSet::TryParse(const std::vector<std::string>& args, std::string* message) {
  auto fail = [&](std::string text) {
    if (message != nullptr) *message = std::move(text);
    return Result::kError;
  };
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags.
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Result::kHelp;
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue && i < args.size()) {
      value = args[i];
      ++i;
      hasValue = true;
    }
    if (!hasValue) return fail(fmt::format("flag needs an argument: -{}", name));
    *it->second.value = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::kOk;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  std::string message;
  switch (TryParse(args, &message)) {
    case Result::kOk:
      return;
    case Result::kHelp:
      writeStderr(Usage());
      std::exit(0);
    case Result::kError:
      writeStderr(message + "\n" + Usage());
      std::exit(2);
  }
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, flag] : flags_) {
    out += fmt::format("  -{} string\n    \t{}", name, flag.usage);
    if (!flag.defaultValue.empty()) out += fmt::format(" (default {})", quote(flag.defaultValue));
    out += "\n";
  }
  return out;
}

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid.
size_t utf8SequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  size_t len;
  char32_t min;
  char32_t cp;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    size_t len = utf8SequenceLength(text);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      text.remove_prefix(1);
      continue;
    }
    if (len > 1) {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    text.remove_prefix(1);
  }
  out += "\"";
  return out;
}

}  // namespace orvane
