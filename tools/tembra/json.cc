// The JSON output of the subcommands (see json.h).
#include "tools/tembra/json.h"

#include "tools/tembra/escape.h"

namespace tembra::cli {

void PrintJson(const nlohmann::ordered_json& doc) {
  std::string text = doc.dump(2);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

nlohmann::ordered_json EscapedString(std::string_view bytes) { return Escape(bytes); }

JsonArrayWriter::JsonArrayWriter() { std::fputs("[", stdout); }

void JsonArrayWriter::Add(const nlohmann::ordered_json& element) {
  line_.assign(empty_ ? "\n  " : ",\n  ");
  // Nested arrays and objects stay on the element's line.
  line_ += element.dump();
  std::fwrite(line_.data(), 1, line_.size(), stdout);
  empty_ = false;
}

void JsonArrayWriter::Finish() { std::fputs(empty_ ? "]\n" : "\n]\n", stdout); }

}  // namespace tembra::cli
