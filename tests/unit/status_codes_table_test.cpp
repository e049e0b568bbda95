// docs/status-codes.json gives hosts (and the client libraries in clients/) a stable code for
// every status text. These tests keep it in step with the texts the process writes
// (src/output/status_text.h, read as source so that a new text cannot be missed, and each
// platform's wording of the texts that name its places) and with the output schema's list of
// texts per state.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/platform_wording.h"
#include "platform/pulse/pulse_wording.h"

namespace nimbel {
namespace {

// Throws on a file that cannot be opened, so a wrong path is not mistaken for an empty text.
std::string repositoryFile(const std::string& relative) {
  const std::string path = std::string(NIMBEL_SOURCE_DIR) + "/" + relative;
  std::ifstream file(path);
  if (!file)
    throw std::runtime_error(path + " not found");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void appendUtf8(std::string& out, unsigned code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The value of one C++ string literal's body: the escapes the header uses (\", \\, \uXXXX).
std::string unescapeLiteral(const std::string& body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
    } else if (body.at(i + 1) == 'u') {
      appendUtf8(out, static_cast<unsigned>(std::stoul(body.substr(i + 2, 4), nullptr, 16)));
      i += 5;
    } else if (body[i + 1] == '"' || body[i + 1] == '\\') {
      out += body[++i];
    } else {
      // An escape not handled above, such as \n, stops the test instead of giving a value that
      // differs from the compiled one.
      throw std::runtime_error("unexpected escape in status_text.h: " + body);
    }
  }
  return out;
}

// Every `k...` constant of `namespace text` in status_text.h with its (concatenated) value.
std::map<std::string, std::string> statusTextConstants() {
  const std::string header = repositoryFile("src/output/status_text.h");
  const auto begin = header.find("namespace text {");
  const auto end = header.find("}  // namespace text", begin);
  if (begin == std::string::npos || end == std::string::npos)
    throw std::runtime_error("namespace text not found in status_text.h");
  const std::string block = header.substr(begin, end - begin);
  // Group 1 is the name, group 2 the run of adjacent literals. A constant is collected only if it
  // is declared in exactly this form.
  const std::regex declaration(
      R"re(inline constexpr const char\* (k\w+) =((?:\s*"(?:[^"\\]|\\.)*")+)\s*;)re");
  const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
  std::map<std::string, std::string> constants;
  for (std::sregex_iterator it(block.begin(), block.end(), declaration), last; it != last; ++it) {
    // Needs to be a named copy: the inner iterator keeps pointing into it, and a temporary would
    // be gone after the loop's first statement.
    const std::string literals = (*it)[2];
    std::string value;
    for (std::sregex_iterator part(literals.begin(), literals.end(), literal); part != last;
         ++part) {
      value += unescapeLiteral((*part)[1]);
    }
    constants[(*it)[1]] = value;
  }
  return constants;
}

// The size comparison comes first because the subtraction after it would wrap around for a text
// shorter than the tail.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// (state, text) for exact texts; (state, "prefix|suffix") for texts that carry other words.
using Key = std::pair<std::string, std::string>;

// A text without a suffix gets a key ending in the bar. The schema test cuts keys at their first
// bar, so a prefix must not contain one.
std::string patternKey(const std::string& prefix, const std::string& suffix) {
  return prefix + "|" + suffix;
}

// The sets with states are compared with the schema, the one without them with the process's
// texts, whose constants carry no state.
struct Table {
  std::set<Key> exact;
  std::set<Key> patterns;
  std::set<std::string> texts;  // exact texts and prefix|suffix keys, whatever the state
};

// Failures found while reading are reported in the test that called this. It returns a value, so
// it can use EXPECT but not ASSERT, and reading goes on after a bad entry.
Table statusCodesTable() {
  const auto table = nlohmann::json::parse(repositoryFile("docs/status-codes.json"));
  Table result;
  std::map<std::string, std::pair<std::string, bool>> code_meaning;
  for (const auto& entry : table.at("statuses")) {
    const std::string state = entry.at("state");
    const std::string code = entry.at("code");
    const bool fatal = entry.at("fatal");
    EXPECT_TRUE(!fatal || state == "error") << code << ": only an error can end a capture";
    // emplace keeps an existing entry, so `known` is the meaning given by the code's first use,
    // and later uses are held against it.
    const auto [known, inserted] = code_meaning.emplace(code, std::make_pair(state, fatal));
    EXPECT_TRUE(inserted || known->second == std::make_pair(state, fatal))
        << code << ": entries sharing a code must share its state and fatal";
    if (entry.contains("text")) {
      // insert reports false for a pair already there, which makes a repeated state and text a
      // failure.
      EXPECT_TRUE(result.exact.insert({state, entry.at("text")}).second) << entry.dump();
      result.texts.insert(entry.at("text"));
    } else if (entry.contains("prefix")) {
      const auto key = patternKey(entry.at("prefix"), entry.value("suffix", ""));
      EXPECT_TRUE(result.patterns.insert({state, key}).second) << entry.dump();
      result.texts.insert(key);
    } else {
      // An entry with neither text nor prefix enters none of the sets, so neither test compares
      // it.
      EXPECT_NE(state, "error") << "an error always carries a message";
    }
  }
  return result;
}

// The status texts of one platform's wording, named as status_text.h would name them; the
// voice-processing and output-format reasons are left out, since they only follow the
// microphone lead-in.
std::map<std::string, std::string> wordingConstants(const PlatformWording& wording) {
  // 13 texts are listed below and two are left out, which makes 15 pointers. Adding a member
  // breaks the build until this list and the count are looked at again.
  static_assert(sizeof(PlatformWording) == 15 * sizeof(const char*),
                "a new text of the wording belongs in the list below");
  return {{"kRequestingMicrophone", wording.requestingMicrophone},
          {"kRequestingMicrophoneAndContent", wording.requestingMicrophoneAndContent},
          {"kMicrophoneAccessGranted", wording.microphoneAccessGranted},
          {"kSelectingWithoutPicker", wording.selectingWithoutPicker},
          {"kSelectedWithoutPicker", wording.selectedWithoutPicker},
          {"kOpeningPicker", wording.openingPicker},
          {"kPickerCancelled", wording.pickerCancelled},
          {"kPickerCouldNotStartPrefix", wording.pickerCouldNotStartPrefix},
          {"kSystemAudioDenied", wording.systemAudioDenied},
          {"kNoSystemSamples", wording.noSystemSamples},
          {"kMicrophoneAudioReaching", wording.microphoneAudioReaching},
          {"kMicrophoneNoBuffers", wording.microphoneNoBuffers},
          {"kVoiceProcessingNoAudio", wording.voiceProcessingNoAudio}};
}

TEST(StatusCodesTable, HoldsEveryTextOfTheProcessAndNoOther) {
  const auto core = statusTextConstants();
  // Without this, a pattern that matched no declaration would show up only as a long list of table
  // texts the process seems not to have.
  ASSERT_FALSE(core.empty());
  const Table table = statusCodesTable();
  std::set<std::string> process_texts;
  for (const PlatformWording* wording : {&kMacOSWording, &pulse::kLinuxWording}) {
    auto constants = wordingConstants(*wording);
    // Merged before the loop so that a platform's prefix can find a suffix kept in status_text.h.
    // insert does not overwrite, so the platform's wording wins where both have a name.
    constants.insert(core.begin(), core.end());
    for (const auto& [name, value] : constants) {
      if (endsWith(name, "Suffix"))
        continue;  // read with its prefix
      if (endsWith(name, "Prefix")) {
        // "Prefix" has six letters: kPickerCouldNotStartPrefix leads to
        // kPickerCouldNotStartSuffix, and a missing suffix counts as empty.
        const std::string base = name.substr(0, name.size() - 6);
        const auto suffix = constants.find(base + "Suffix");
        process_texts.insert(patternKey(value, suffix == constants.end() ? "" : suffix->second));
      } else {
        process_texts.insert(value);
      }
    }
  }
  // The two loops check both directions: a text the table lacks, then a table entry that neither
  // platform writes.
  for (const auto& text : process_texts)
    EXPECT_TRUE(table.texts.count(text)) << "missing from docs/status-codes.json: " << text;
  for (const auto& text : table.texts)
    EXPECT_TRUE(process_texts.count(text)) << "not a text of the process: " << text;
}

TEST(StatusCodesTable, AgreesWithTheOutputSchemaOnEveryStateAndText) {
  const auto schema = nlohmann::json::parse(repositoryFile("docs/schema/output.schema.json"));
  std::set<Key> schema_exact;
  std::set<Key> schema_prefixes;
  for (const auto& rule : schema.at("$defs").at("status").at("allOf")) {
    const auto& then = rule.at("then");
    // Skips rules that put no condition on the message. The checks must come first, since [] on a
    // const json object requires the key to exist.
    if (!then.contains("properties") || !then["properties"].contains("message"))
      continue;
    const std::string state = rule.at("if").at("properties").at("state").at("const");
    for (const auto& choice : then["properties"]["message"].at("anyOf")) {
      if (choice.contains("const")) {
        schema_exact.insert({state, choice["const"]});
      } else {
        const std::string pattern = choice.at("pattern");
        ASSERT_EQ(pattern.front(), '^') << pattern;
        // What follows the anchor is compared as plain text with the table's prefix, so a
        // character escaped in the schema's pattern would count as a difference.
        schema_prefixes.insert({state, pattern.substr(1)});
      }
    }
  }
  const Table table = statusCodesTable();
  EXPECT_EQ(table.exact, schema_exact);
  std::set<Key> table_prefixes;
  // The schema side holds only the beginnings of such texts, so suffixes are cut off here; table
  // entries differing only in their suffix become one.
  for (const auto& [state, key] : table.patterns)
    table_prefixes.insert({state, key.substr(0, key.find('|'))});
  EXPECT_EQ(table_prefixes, schema_prefixes);
}

}  // namespace
}  // namespace nimbel
