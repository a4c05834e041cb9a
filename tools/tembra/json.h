// The JSON output of the subcommands (--json): one document on standard
// output. Keys, names and messages are strings holding their escaped form
// (escape.h), so any byte string round-trips and every string is ASCII.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tembra::cli {

// Writes `doc` indented by two blanks, with a line feed, to standard output.
void PrintJson(const nlohmann::ordered_json& doc);

// The JSON string of the escaped form of `bytes`.
nlohmann::ordered_json EscapedString(std::string_view bytes);

// Writes a JSON array to standard output one element at a time, so that a
// listing of any length is never held whole: "[", the elements one per line,
// "]". Only Finish closes the array: a listing that fails part way leaves a
// document that no parser takes for a whole one.
class JsonArrayWriter {
 public:
  JsonArrayWriter();
  JsonArrayWriter(const JsonArrayWriter&) = delete;
  JsonArrayWriter& operator=(const JsonArrayWriter&) = delete;

  void Add(const nlohmann::ordered_json& element);
  void Finish();

 private:
  bool empty_ = true;
  std::string line_;
};

}  // namespace tembra::cli
