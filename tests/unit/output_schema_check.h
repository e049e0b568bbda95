/*
 * Validates one line of program output: first its framing, then that it is compact JSON, then its
 * content against a schema. The walk follows the schema: valid() goes through the keywords,
 * keywordHolds() decides one of them and calls valid() again for nested schemas and for references
 * looked up in root_. Bad data comes back as a reason or as false, while a schema the code cannot
 * handle ends in an exception.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nimbel::testing {

// Checks output lines against docs/schema/output.schema.json in-process, fast enough for every
// line of a long unit test. It understands the keywords that schema uses and throws
// std::logic_error on any other, so that a schema that grows a keyword is not half-checked.
// Patterns are a small regular-expression subset (anchors, literals, bracket classes, `*` and
// `{m,n}`), matched without recursion per character, since audio data runs to 4268 characters.
class OutputSchemaCheck {
 public:
  // The repository's schema, in the source folder the build names (tests run from any build
  // folder).
  static const OutputSchemaCheck& repositorySchema() {
    // Parsed on the first call and shared afterwards. If the lambda throws, the static stays
    // uninitialised and the next call tries again.
    static const OutputSchemaCheck check = [] {
      std::ifstream file(std::string(NIMBEL_SOURCE_DIR) + "/docs/schema/output.schema.json");
      if (!file)
        throw std::runtime_error("docs/schema/output.schema.json not found");
      return OutputSchemaCheck(nlohmann::json::parse(file));
    }();
    return check;
  }

  explicit OutputSchemaCheck(nlohmann::json schema) : root_(std::move(schema)) {}

  // Nothing when `line` (one output line with its LF) is valid; otherwise what is wrong.
  std::optional<std::string> problemWithLine(std::string_view line) const {
    if (line.empty() || line.back() != '\n')
      return "no LF at the end";
    const std::string_view body = line.substr(0, line.size() - 1);
    // The limit counts the body, so 12000 bytes and their LF, 12001 in all, still pass.
    if (body.size() > 12000)
      return "longer than 12000 bytes";
    if (body.find('\n') != std::string_view::npos)
      return "an LF inside the line";
    // ordered_json keeps the keys as written, which the comparison with dump() needs; plain json
    // would sort them and make valid lines look changed.
    const auto value = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded())
      return "not JSON";
    // Writing the value out again must give the same bytes. A space after a colon is lost, a
    // repeated key comes back once, and 1e3 comes back as 1000.0, so all three are refused.
    if (value.dump() != body)
      return "not compact JSON, or a key given twice";
    if (!valid(root_, nlohmann::json(value)))
      return "does not match the output schema";
    return std::nullopt;
  }

  bool valid(const nlohmann::json& value) const { return valid(root_, value); }

 private:
  bool valid(const nlohmann::json& schema, const nlohmann::json& value) const {
    if (schema.is_boolean())
      return schema.get<bool>();
    for (const auto& [keyword, argument] : schema.items()) {
      if (!keywordHolds(schema, keyword, argument, value))
        return false;
    }
    return true;
  }

  // The whole schema is passed beside the one keyword because some depend on a neighbour: if reads
  // then and else, and additionalProperties reads properties.
  bool keywordHolds(const nlohmann::json& schema, const std::string& keyword,
                    const nlohmann::json& argument, const nlohmann::json& value) const {
    if (keyword == "$schema" || keyword == "$id" || keyword == "$defs" || keyword == "title" ||
        keyword == "description" || keyword == "then" || keyword == "else") {
      return true;  // annotations, or read together with "if"
    }
    if (keyword == "$ref")
      return valid(resolve(argument.get<std::string>()), value);
    if (keyword == "allOf" || keyword == "anyOf" || keyword == "oneOf") {
      // Every sub-schema is tried and counted. With 2 of 3 matching, allOf fails (2 is not 3),
      // anyOf holds, and oneOf fails because it needs exactly one.
      int matches = 0;
      for (const auto& sub : argument)
        matches += valid(sub, value) ? 1 : 0;
      if (keyword == "allOf")
        return matches == static_cast<int>(argument.size());
      return keyword == "anyOf" ? matches >= 1 : matches == 1;
    }
    if (keyword == "not")
      return !valid(argument, value);
    // A condition that does not match is no failure in itself; it selects else. A branch the
    // schema lacks counts as holding.
    if (keyword == "if") {
      const char* branch = valid(argument, value) ? "then" : "else";
      return !schema.contains(branch) || valid(schema[branch], value);
    }
    if (keyword == "type")
      return hasType(argument.get<std::string>(), value);
    if (keyword == "const")
      return value == argument;
    if (keyword == "enum")
      return std::find(argument.begin(), argument.end(), value) != argument.end();
    // Keywords tied to one kind of value hold for other kinds, here and below; rejecting a wrong
    // kind is left to type.
    if (keyword == "minimum")
      return !value.is_number() || value.get<double>() >= argument.get<double>();
    if (keyword == "minLength" || keyword == "maxLength") {
      if (!value.is_string())
        return true;
      const std::size_t length = codePoints(value.get_ref<const std::string&>());
      const auto bound = argument.get<std::size_t>();
      return keyword == "minLength" ? length >= bound : length <= bound;
    }
    if (keyword == "pattern")
      return !value.is_string() ||
             patternMatches(argument.get<std::string>(), value.get_ref<const std::string&>());
    if (!value.is_object() && (keyword == "required" || keyword == "properties" ||
                               keyword == "additionalProperties" || keyword == "maxProperties")) {
      return true;
    }
    if (keyword == "required") {
      for (const auto& name : argument) {
        if (!value.contains(name.get<std::string>()))
          return false;
      }
      return true;
    }
    if (keyword == "properties") {
      for (const auto& [name, sub] : argument.items()) {
        if (value.contains(name) && !valid(sub, value[name]))
          return false;
      }
      return true;
    }
    if (keyword == "additionalProperties") {
      // value() returns a temporary, kept alive by the const reference. An argument of false
      // refuses any undeclared name through the boolean case of valid().
      const nlohmann::json& declared = schema.value("properties", nlohmann::json::object());
      for (const auto& [name, member] : value.items()) {
        if (!declared.contains(name) && !valid(argument, member))
          return false;
      }
      return true;
    }
    if (keyword == "maxProperties")
      return value.size() <= argument.get<std::size_t>();
    throw std::logic_error("output schema keyword the check does not know: " + keyword);
  }

  // Turns #/$defs/x into the JSON pointer /$defs/x. at() throws when nothing is there, and the
  // result refers into root_, so it must not outlive this object.
  const nlohmann::json& resolve(const std::string& reference) const {
    if (reference.rfind("#/", 0) != 0)
      throw std::logic_error("only local references are supported: " + reference);
    return root_.at(nlohmann::json::json_pointer(reference.substr(1)));
  }

  static bool hasType(const std::string& type, const nlohmann::json& value) {
    if (type == "object")
      return value.is_object();
    if (type == "string")
      return value.is_string();
    if (type == "number")
      return value.is_number();
    if (type == "integer") {
      // A float with no fractional part is an integer too: 3.0 passes, 3.5 does not.
      return value.is_number_integer() ||
             (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
    }
    if (type == "boolean")
      return value.is_boolean();
    if (type == "array")
      return value.is_array();
    if (type == "null")
      return value.is_null();
    throw std::logic_error("unknown type in the output schema: " + type);
  }

  static std::size_t codePoints(const std::string& text) {
    std::size_t count = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a letter stored as C3 A9
    // counts once.
    for (const char c : text)
      count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return count;
  }

  // One piece of a pattern: a literal or a bracket class, repeated min..max times.
  struct Atom {
    bool isClass = false;
    std::string members;  // the literal, or the class's members with ranges expanded
    std::size_t min = 1;
    std::size_t max = 1;
  };

  // Parses the pattern into atoms on each call, then matches from the start of the text. For
  // ^[a-c]x{2,3}$ the atoms are one of abc and two or three x, so bxx matches and bx does not.
  static bool patternMatches(const std::string& pattern, const std::string& text) {
    std::size_t at = 0;
    if (pattern.empty() || pattern[0] != '^')
      throw std::logic_error("patterns are expected to be anchored: " + pattern);
    ++at;
    std::vector<Atom> atoms;
    bool anchoredEnd = false;
    while (at < pattern.size()) {
      const char c = pattern[at];
      if (c == '$' && at + 1 == pattern.size()) {
        anchoredEnd = true;
        ++at;
        continue;
      }
      Atom atom;
      if (c == '[') {
        atom.isClass = true;
        ++at;
        while (at < pattern.size() && pattern[at] != ']') {
          // A dash makes a range when a member stands on both sides of it. In [A-Z-] the last dash
          // is next to the bracket and stays a literal.
          if (at + 2 < pattern.size() && pattern[at + 1] == '-' && pattern[at + 2] != ']') {
            for (char m = pattern[at]; m <= pattern[at + 2]; ++m)
              atom.members.push_back(m);
            at += 3;
          } else {
            atom.members.push_back(pattern[at++]);
          }
        }
        ++at;  // the ']'
      } else if (std::string_view("().?+|\\$^").find(c) != std::string_view::npos) {
        throw std::logic_error("pattern syntax the check does not know: " + pattern);
      } else {
        atom.members = std::string(1, c);
        ++at;
      }
      if (at < pattern.size() && pattern[at] == '*') {
        atom.min = 0;
        atom.max = std::string::npos;
        ++at;
      } else if (at < pattern.size() && pattern[at] == '{') {
        const std::size_t close = pattern.find('}', at);
        // For {3} there is no comma, so both bounds become 3; for {2,4} they become 2 and 4.
        const std::string bounds = pattern.substr(at + 1, close - at - 1);
        const std::size_t comma = bounds.find(',');
        atom.min = std::stoul(bounds.substr(0, comma));
        atom.max = comma == std::string::npos ? atom.min : std::stoul(bounds.substr(comma + 1));
        at = close + 1;
      }
      atoms.push_back(std::move(atom));
    }
    return matchFrom(atoms, 0, text, 0, anchoredEnd);
  }

  // Greedy with backtracking over atoms only: the depth is the number of atoms.
  static bool matchFrom(const std::vector<Atom>& atoms, std::size_t index, const std::string& text,
                        std::size_t position, bool anchoredEnd) {
    if (index == atoms.size())
      return !anchoredEnd || position == text.size();
    const Atom& atom = atoms[index];
    std::size_t count = 0;
    std::size_t end = position;
    while (count < atom.max && end < text.size()) {
      const bool fits = atom.isClass ? atom.members.find(text[end]) != std::string::npos
                                     : text[end] == atom.members[0];
      if (!fits)
        break;
      ++end;
      ++count;
    }
    // Gives characters back one at a time until the remaining atoms match. For ^a*ab$ on aab, a*
    // first takes both a, the next atom fails on b, and with one given back the rest fits.
    // Stopping at 0 keeps the unsigned count from wrapping.
    for (;; --count, --end) {
      if (count >= atom.min && matchFrom(atoms, index + 1, text, end, anchoredEnd))
        return true;
      if (count == 0 || count <= atom.min)
        return false;
    }
  }

  nlohmann::json root_;
};

}  // namespace nimbel::testing
