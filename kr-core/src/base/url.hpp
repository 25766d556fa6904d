// A parser of the web's URL rules (the WHATWG URL Standard's basic URL parser) for the special schemes the
// program meets, with hosts through ICU's UTS #46 processing. Other schemes are parsed as opaque or
// hierarchical non-special URLs so that a relative link against an extension page still resolves.
//
// Traps: `port` is empty when the port equals the scheme's default (the parser drops it); `host` is the
// serialised host (lower-case ASCII, IPv6 in brackets); `path` is the serialised path, without the "/."
// that href() puts in front of a host-less path starting with "//". Input that is not valid UTF-8 is read
// with U+FFFD in place of each bad sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

struct Url {
  std::string scheme;    // without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;                     // serialised: "/a/b", or the opaque path
  bool opaque_path = false;             // "mailto:x" and the like: `path` is one opaque text
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;  // the URL serialiser
};

// Parses `input` against an optional base; none on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace kr
