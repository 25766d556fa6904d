// JSON values as every stored record, request and reply travels: Boost.JSON's value model (objects keep
// insertion order), an exact whole-text reader, our own compact writer, and the loose coercions by which
// members written by the extension are read.
//
// Traps: an absent member reads as null (use `member`, never `object::at`); numbers keep their form
// (uint64, int64 or double) and only finite doubles ever enter a value; removing a member moves the last
// member into its place (boost::json::object::erase does exactly that).
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

using Json = boost::json::value;
using JsonObject = boost::json::object;
using JsonArray = boost::json::array;

// Errors are values: a French text saying what went wrong.
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kMaxJsonDepth = 127;

// Outside values that are stored unchanged may nest at most this deep. A storage answer brings a stored
// value back several levels down inside its frame, where the reader's own limit above still has to hold.
inline constexpr std::size_t kMaxStoredDepth = 64;
// The reason given when such a value is refused, after the caller's own "... non enregistrée : ".
inline constexpr std::string_view kNestedTooDeep = "valeur trop imbriquée (64 niveaux au plus)";

// Whether arrays and objects nest more than `levels` deep in `value` ([] and {} are one level, a scalar
// none). Walks without recursion and stops at the first level too many.
bool nested_deeper_than(const Json& value, std::size_t levels);

// Reads the whole text as one JSON value (JSON white space may surround it). Numbers are taken exactly from
// their text; non-finite numbers, nesting deeper than kMaxJsonDepth, invalid UTF-8 and trailing data are
// refused. The error is the reader's own message (English, for diagnostics). A key given twice in one object
// loses nothing a later copy does not replace: two objects are merged member by member (a later member in
// an earlier one's place, new ones after), any other later copy takes the earlier one's place.
Result<Json> read_json(std::string_view text);

// Compact JSON text: no white space; escapes only '"', '\' and controls below U+0020; doubles in the
// shortest form that reads back exactly, whole doubles keeping ".0", exponent without "+".
std::string write_json(const Json& value);
void append_json(std::string& out, const Json& value);

// The member `key` of `value`, or a shared null when `value` is not an object or has no such member.
const Json& member(const Json& value, std::string_view key);
// The same on an object, without converting it to a temporary value first.
const Json& member(const JsonObject& object, std::string_view key);

bool json_truthy(const Json& value);
// The strict tests, where a flag or a state must be exactly that and not merely truthy: the JSON value true
// itself; a JSON text equal, byte for byte, to `text`.
bool is_true(const Json& value);
bool is_text(const Json& value, std::string_view text);
double json_to_number(const Json& value);
// The text rule of json_to_number on its own: trimmed; empty gives 0; a whole decimal literal or NaN.
double text_to_number(std::string_view text);
std::string json_text(const Json& value);
std::string number_text(double value);
bool json_loose_equal(const Json& a, const Json& b);
std::optional<std::int64_t> json_integer(const Json& value);
Json number_value(double value);
std::optional<double> finite_number(const Json& value);
std::optional<double> positive_number(const Json& value);
std::string decimal_comma_to_point(std::string_view text);
std::string text_or_question_mark(const std::optional<std::string>& text);
JsonObject object_or_empty(const Json& value);
JsonObject insert_key(JsonObject object, std::string_view key, Json value);
JsonArray json_string_array(std::span<const std::string> texts);
// read_json with the error "réponse illisible (<reader message>)".
Result<Json> parse_json_reply(std::string_view text);

namespace json_detail {
// read_json fed to the reader in pieces of chunk_size bytes, as a stream arrives; lets tests split numbers
// and texts across writes.
Result<Json> read_json_in_chunks(std::string_view text, std::size_t chunk_size);
// read_json with long literals decoded ahead of Boost's reader (json_long_literals.hpp), whatever the text's
// size; lets tests and fuzzing reach that path with small texts. Values and errors equal Boost's own.
Result<Json> read_json_with_long_literals(std::string_view text, std::size_t min_length);
}  // namespace json_detail

}  // namespace kr
